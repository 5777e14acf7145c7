/*
 * Writes a shell script that plays the disk-image tool, along with the package folders and image
 * files it works on. The script is a new process for each call, so what it must remember lives in
 * files beside it: argv logs the calls, state has one line per attached image, and counter has the
 * last disk number. The C++ methods read argv and state back, so a test can ask what was called
 * and what is still attached.
 */
#include "engine/package/tests/fake_hdiutil.hpp"

#include <fstream>
#include <sstream>

namespace tavo::engine::package::testing {
namespace {

namespace fs = std::filesystem;

// Arguments are read by position: $8 is the mounts folder and ${10} the image, so another order of
// options breaks attach. A missing counter counts as 3, which makes the first disk 4 and its mount
// dmg.4. A state line has the device, the mount point ("-" without a volume) and the image, which
// comes last so that read keeps spaces in its path. Detach accepts the disk, its s1 slice or the
// mount point.
constexpr std::string_view kScript = R"SH(#!/bin/sh
here='@DIR@'
for a in "$@"; do printf '%s|' "$a"; done >> "$here/argv"
echo >> "$here/argv"
touch "$here/state"
head='<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">'
next_disk() {
  n=$(( $(cat "$here/counter" 2>/dev/null || echo 3) + 1 ))
  echo $n > "$here/counter"
}
case "$1" in
attach)
  mounts="$8"; image="${10}"
  if [ ! -f "$image" ]; then echo "hdiutil: attach failed - No such file or directory" >&2; exit 1; fi
  image=$(realpath "$image")
  if grep -q " $image\$" "$here/state"; then
    echo "hdiutil: attach failed - Resource temporarily unavailable" >&2; exit 1
  fi
  kind=$(sed -n 1p "$image")
  case "$kind" in
    busy) echo "hdiutil: attach failed - Resource busy" >&2; exit 1 ;;
    damaged) echo "hdiutil: attach failed - image not recognized" >&2; exit 1 ;;
    nofs) echo "hdiutil: attach failed - no mountable file systems" >&2; exit 1 ;;
    vanish) rm -f "$image"; echo "hdiutil: attach failed - Device not configured" >&2; exit 1 ;;
    other) printf '  hdiutil: attach failed - Device not configured \n\n' >&2; exit 1 ;;
    garbage) echo "this is not a property list"; exit 0 ;;
    novolume)
      next_disk
      echo "/dev/disk$n - $image" >> "$here/state"
      echo "$head<dict><key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/disk$n</string></dict></array></dict></plist>"
      exit 0 ;;
    dir:*) backing="${kind#dir:}" ;;
    *) echo "hdiutil: attach failed - image not recognized" >&2; exit 1 ;;
  esac
  next_disk
  mp="$mounts/dmg.$n"
  ln -s "$backing" "$mp" || exit 1
  echo "/dev/disk$n $mp $image" >> "$here/state"
  echo "$head<dict><key>system-entities</key><array>"
  echo "<dict><key>content-hint</key><string>GUID_partition_scheme</string><key>dev-entry</key><string>/dev/disk$n</string></dict>"
  echo "<dict><key>dev-entry</key><string>/dev/disk${n}s1</string><key>mount-point</key><string>$mp</string></dict>"
  echo "</array></dict></plist>"
  ;;
info)
  echo "$head<dict><key>images</key><array>"
  while read -r dev mp image; do
    printf '<dict><key>image-path</key><string>%s</string><key>system-entities</key><array><dict><key>dev-entry</key><string>%s</string>' "$image" "$dev"
    if [ "$mp" != "-" ]; then printf '<key>mount-point</key><string>%s</string>' "$mp"; fi
    printf '</dict></array></dict>\n'
  done < "$here/state"
  echo "</array></dict></plist>"
  ;;
detach)
  target="$2"; found=""
  : > "$here/state.new"
  while read -r dev mp image; do
    if [ -z "$found" ] && { [ "$target" = "$dev" ] || [ "$target" = "${dev}s1" ] || [ "$target" = "$mp" ]; }; then
      found=1
      if [ "$mp" != "-" ]; then rm -f "$mp"; fi
    else
      echo "$dev $mp $image" >> "$here/state.new"
    fi
  done < "$here/state"
  mv "$here/state.new" "$here/state"
  if [ -n "$found" ]; then exit 0; fi
  echo "hdiutil: detach failed - No such file or directory" >&2; exit 1
  ;;
*) echo "unknown command" >&2; exit 2 ;;
esac
)SH";

// A file that does not exist yet yields an empty list, so asking before the first call is fine.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

FakeHdiutil::FakeHdiutil(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    std::string script(kScript);
    // The folder lands between single quotes in the script, so its path must not contain one.
    script.replace(script.find("@DIR@"), 5, dir_.string());
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it can be run.
    std::ofstream(program()) << script;
    fs::permissions(program(), fs::perms::owner_all);
}

std::vector<std::string> FakeHdiutil::calls() const { return lines_of(dir_ / "argv"); }

std::vector<std::string> FakeHdiutil::calls_of(std::string_view command) const {
    std::vector<std::string> out;
    // The bar ends the command word, so a command does not match a longer one that starts with it.
    const std::string prefix = std::string(command) + "|";
    for (auto& line : calls())
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

std::size_t FakeHdiutil::attached() const { return lines_of(dir_ / "state").size(); }

fs::path write_package(const fs::path& dir, const std::string& manifest,
                       const std::vector<std::string>& uploads) {
    fs::create_directories(dir / "photos");
    std::ofstream(dir / "manifest.json") << manifest;
    for (const auto& name : uploads) std::ofstream(dir / name) << "upload";
    return dir;
}

fs::path write_image(const fs::path& path, const std::string& kind) {
    fs::create_directories(path.parent_path());
    // Attach reads only this first line to choose its answer.
    std::ofstream(path) << kind << "\n";
    return path;
}

}  // namespace tavo::engine::package::testing
