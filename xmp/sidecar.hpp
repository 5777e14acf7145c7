#pragma once
// XMP sidecar files: reading an existing sidecar before changing it, and writing one
// without ever leaving a half-written file behind.

#include <filesystem>
#include <functional>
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
// application's settings, is left as it was.
base::Result<XmpPacket> read_sidecar_for_update(const std::filesystem::path& sidecar);

// The sidecar form of a packet: the declaration, then the packet without wrapper,
// tab-indented.
base::Result<std::string> sidecar_text(const XmpPacket& packet);

// Writes the packet's sidecar form to `sidecar` atomically.
base::Result<void> write_sidecar(const std::filesystem::path& sidecar, const XmpPacket& packet);

// The whole file as UTF-8 text: the system's error when it cannot be read, "stream did
// not contain valid UTF-8" when it is not UTF-8.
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
