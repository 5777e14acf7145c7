#pragma once
// XMP sidecar files: reading an existing sidecar before changing it, and writing one
// without ever leaving a half-written file behind.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmp/packet.hpp"

namespace tavo::xmp {

// The XML declaration line that starts every sidecar the engine writes (56 bytes).
inline constexpr std::string_view kSidecarDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// The packet a sidecar update starts from: a new empty packet when the sidecar does not
// exist. A sidecar that exists but cannot be read, is not UTF-8 or does not parse is an
// error: the caller fails that target and the file, which may hold another
// application's settings, is left as it was. Read as read_sidecar_text reads.
base::Result<XmpPacket> read_sidecar_for_update(const std::filesystem::path& sidecar);

// A sidecar's text parsed as the toolkit parses it, except that every language
// alternative keeps each of its texts: the toolkit alone would give the one language beside
// an x-default text the default's value. (It still puts the x-default text first.)
base::Result<XmpPacket> parse_sidecar_text(std::string_view text);

// The sidecar form of a packet: the declaration, then the packet without wrapper,
// tab-indented.
base::Result<std::string> sidecar_text(const XmpPacket& packet);

// Writes the packet's sidecar form to `sidecar` atomically.
base::Result<void> write_sidecar(const std::filesystem::path& sidecar, const XmpPacket& packet);

// The most a sidecar may hold: a real one is a few kilobytes, one with every keyword of a
// large archive a few megabytes.
inline constexpr std::size_t kMaxSidecarBytes = std::size_t{64} << 20;

// A sidecar's whole text, or nothing when no file is at the path. The file is opened
// without blocking and without following a link, and read only when it is a regular
// file within kMaxSidecarBytes: a FIFO, a device, a folder or a link at the path fails
// at once ("{path} is not a regular file", "{path} is a symbolic link"), a larger file
// with "{path} is larger than 64 MiB", text that is not UTF-8 with "stream did not
// contain valid UTF-8", any other failure with the system's error.
base::Result<std::optional<std::string>> read_sidecar_text(const std::filesystem::path& path);

// The same read, with a missing file the system's "No such file or directory".
base::Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Valid UTF-8 text without the Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Writes `content` to a temporary file in the same folder, syncs it, and renames it over
// `path`. On failure the temporary file is removed and `path` is left as it was. An
// existing file's permission bits are kept.
base::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         std::string_view content);
// The same, running `before_rename` once the new content is safely on disk and before it
// takes the path (to move the old file aside only when nothing can fail any more but the
// rename). Its failure removes the temporary file and is returned as it stands.
base::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         std::string_view content,
                                         const std::function<base::Result<void>()>& before_rename);

}  // namespace tavo::xmp
