#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::vision_cull {

// Who may read a file written.
enum class Readers {
    AsNewFiles,  // as any new file of the user's (the umask decides): exports, sidecars
    UserAlone,   // the user only (0600): the tool's caches and its results in a shoot
};

// Writes the bytes to a temporary file in the target's folder, syncs it and renames it over
// the target, so a reader never sees half a file. On failure the target is untouched and no
// temporary file is left behind.
base::Result<void> write_file_atomically(const std::filesystem::path& target,
                                         std::string_view bytes,
                                         Readers readers = Readers::AsNewFiles);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Creates the folder and its missing parents; each folder created gets `mode`.
base::Result<void> create_directories_with_mode(const std::filesystem::path& path, unsigned mode);

// The size attribute of a file; 0 when its attributes cannot be read.
std::uint64_t file_size_of(const std::filesystem::path& path);

// Seconds since 1970 of the last content modification, when the attributes can be read.
std::optional<double> modification_seconds_of(const std::filesystem::path& path);

}  // namespace tavo::vision_cull
