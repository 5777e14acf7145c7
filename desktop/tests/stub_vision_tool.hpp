#pragma once
// A stand-in for `tavo-vision-cull`: a shell script whose behaviour is picked by the
// environment variable TAVO_STUB_MODE: "jpeg" (a small JPEG on standard output), "png",
// "empty", "fail" (exit 1), "sleep" (never finishes), "noisy" (much on standard error,
// then a JPEG), "env" (prints TAVO_CACHE_DIR and its arguments), "bypath" (never finishes
// for a path ending in slow.NEF, else a PNG header followed by the path), "stdin" (names
// its standard input), "nice" (prints its niceness), "progress" (PROGRESS lines and a note on
// standard error, CR LF once), "badline" (a line that is not UTF-8 between two PROGRESS lines),
// "steady" (a PROGRESS line every 0.25 s for 2 s), "silent" (3 s of silence, then output), "daemon"
// (leaves a process holding standard error open, its id in $TAVO_CACHE_DIR/daemon.pid),
// "scripted" (appends its arguments to $TAVO_CACHE_DIR/argv.log; `analyze` prints
// analyze.progress to standard error, sleeps analyze.sleep seconds, prints analyze.json and
// exits with analyze.exit, each when present; `rgb <path>` prints rgb/<file name>.rgb or
// fails; `export src dst …` fails for a source whose path holds "fail", never finishes for
// "slow", exits 0 without output for "nooutput", else copies src to dst; `retag` exits with
// retag.exit, 0 without it).

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop::testing {

class StubVisionTool {
  public:
    StubVisionTool();
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  private:
    TempDir m_dir;
    std::filesystem::path m_path;
};

// The argument lines the "scripted" mode appended to argv.log in `cache_dir`, oldest first;
// none before its first call.
std::vector<std::string> scripted_calls(const std::filesystem::path& cache_dir);

}  // namespace tavo::desktop::testing
