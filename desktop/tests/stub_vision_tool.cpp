/*
 * Writes an executable shell script into a temporary folder and reads back the call log that
 * script leaves. The constructor does all the setup, so path() can be run as soon as the object
 * exists. The script and scripted_calls share only argv.log, in the folder that TAVO_CACHE_DIR
 * names for the script and `cache_dir` names for the reader.
 */
#include "desktop/tests/stub_vision_tool.hpp"

#include <sys/stat.h>

namespace tavo::desktop::testing {

// m_dir is declared before m_path in the class, so the folder already exists when the path is
// built from it.
StubVisionTool::StubVisionTool() : m_path(m_dir / "tavo-vision-cull") {
    // The raw string leaves the backslashes alone, so the shell's printf expands the escapes.
    write_file(m_path, std::string_view(R"SH(#!/bin/sh
case "$TAVO_STUB_MODE" in
  jpeg) printf '\377\330\377\340stub-cover\377\331' ;;
  png) printf '\211PNG\r\n\032\n' ;;
  empty) ;;
  fail) printf '\377\330\377\340' ; exit 1 ;;
  sleep) exec sleep 600 ;;
  noisy) i=0; while [ $i -lt 2000 ]; do echo "progress line $i of the analysis" >&2; i=$((i+1)); done
         printf '\377\330\377\340noisy' ;;
  env) printf '%s|' "$TAVO_CACHE_DIR" "$@" ;;
  bypath) case "$2" in *slow.NEF) exec sleep 600 ;; esac
          printf '\211PNG\r\n\032\n%s' "$2" ;;
  stdin) readlink /proc/self/fd/0 ;;
  nice) nice ;;
  progress) echo "PROGRESS 1 3" >&2; printf 'PROGRESS 2 3\r\n' >&2; echo "note" >&2
            echo "PROGRESS 3 3" >&2; printf 'result' ;;
  badline) printf 'PROGRESS 1 2\n\377\376 bad\nPROGRESS 2 2\n' >&2; printf 'after' ;;
  steady) i=0; while [ $i -lt 8 ]; do echo "PROGRESS $i 8" >&2; sleep 0.25; i=$((i+1)); done
          printf 'kept' ;;
  silent) sleep 3; printf 'late' ;;
  daemon) sleep 600 >/dev/null & echo $! > "$TAVO_CACHE_DIR/daemon.pid"
          echo "PROGRESS 1 1" >&2; printf 'done' ;;
  scripted) printf '%s\n' "$*" >> "$TAVO_CACHE_DIR/argv.log"
    case "$1" in
      analyze) [ -f "$TAVO_CACHE_DIR/analyze.progress" ] && cat "$TAVO_CACHE_DIR/analyze.progress" >&2
               [ -f "$TAVO_CACHE_DIR/analyze.sleep" ] && sleep "$(cat "$TAVO_CACHE_DIR/analyze.sleep")"
               [ -f "$TAVO_CACHE_DIR/analyze.json" ] && cat "$TAVO_CACHE_DIR/analyze.json"
               exit "$(cat "$TAVO_CACHE_DIR/analyze.exit" 2>/dev/null || echo 0)" ;;
      rgb) f="$TAVO_CACHE_DIR/rgb/$(basename "$2").rgb"
           [ -f "$f" ] || exit 1
           cat "$f" ;;
      export) case "$2" in *fail*) exit 1 ;; *slow*) exec sleep 600 ;; *nooutput*) exit 0 ;; esac
              cp "$2" "$3" ;;
      retag) exit "$(cat "$TAVO_CACHE_DIR/retag.exit" 2>/dev/null || echo 0)" ;;
      *) exit 2 ;;
    esac ;;
  *) exit 2 ;;
esac
)SH"));
    ::chmod(m_path.c_str(), 0755);
}

std::vector<std::string> scripted_calls(const std::filesystem::path& cache_dir) {
    const auto log = cache_dir / "argv.log";
    std::vector<std::string> lines;
    if (!std::filesystem::exists(log)) return lines;
    const std::string all = read_file(log);
    std::size_t i = 0;
    while (i < all.size()) {
        // For "a\nb\n" this yields "a" and "b", with no empty line at the end. If the last newline
        // is missing, `end` is npos; substr then cuts the oversized count at the end of the text,
        // and `i` is set to the size so that the loop stops.
        const std::size_t end = all.find('\n', i);
        lines.push_back(all.substr(i, end - i));
        i = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
}

}  // namespace tavo::desktop::testing
