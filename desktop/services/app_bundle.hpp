#pragma once
// Where the running copy of the application is installed, and whether the folder that
// holds it can take a new copy. An installed copy is a folder of its own, its root:
// `bin/tavo-raw` is the executable, `share/tavo-raw/bundle.json` marks the folder as an
// installation (a build tree or a system package has no marker, so it never updates
// itself), and `lib/tavo-raw/revera-engine` holds the engine. Both questions are answered
// afresh at every call; nothing is cached.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavo::desktop {

inline constexpr std::string_view kBundleExecutable = "bin/tavo-raw";
inline constexpr std::string_view kBundleMarker = "share/tavo-raw/bundle.json";
inline constexpr std::string_view kBundleEngineFolder = "lib/tavo-raw/revera-engine";
inline constexpr std::string_view kReadOnlyVolume = "read_only_volume";

[[nodiscard]] inline std::filesystem::path bundle_engine_folder(
    const std::filesystem::path& bundle) {
    return bundle / kBundleEngineFolder;
}

// The installation holding `executable` (none: the running executable). The executable's
// real location (links followed) must be `<root>/bin/<name>` and `<root>` must hold the
// marker as a regular file; otherwise there is none.
std::optional<std::filesystem::path> find_app_bundle(
    const std::optional<std::filesystem::path>& executable = std::nullopt);

// "read_only_volume" when a new copy cannot be put beside `bundle`: it has no parent
// folder, the parent lies on a file system mounted read-only (an AppImage or squashfs
// mount), or no file can be created there. The probe file is removed again.
std::optional<std::string_view> probe_install_location(const std::filesystem::path& bundle);

// Removes the working folders that earlier installs left beside `bundle`: after a
// successful swap each keeps the previous installation and the package, which nothing
// needs once the new copy runs. A folder of a process that still runs is left alone.
void remove_stale_update_folders(const std::filesystem::path& bundle);

}  // namespace tavo::desktop
