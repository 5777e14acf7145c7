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

// A sidecar's text parsed as the toolkit parses it, except that every alternative keeps
// its items as they stood: the toolkit alone would give the one language beside an
// x-default text the default's value and move the default text first. (The five language
// alternatives the toolkit knows by name, dc:title among them, still get the default text
// first.) Text past the bounds below fails with the bound it passes, before the toolkit
// builds anything of it.
base::Result<XmpPacket> parse_sidecar_text(std::string_view text);

// XMP text from outside read as XmpPacket::try_from_str reads it, with the two failures
// apart: the error when the text passes a bound (the caller reads its photo without it and
// says why), absent when the toolkit does not parse it.
base::Result<std::optional<XmpPacket>> parse_within_bounds(std::string_view text,
                                                           std::string_view what);

// The bounds of one sidecar, read or written: its bytes, and the properties it names (every
// element and attribute that names a value or a namespace: properties, structure fields,
// qualifiers and namespace declarations, not RDF's own syntax, array items or xml:lang).
// The toolkit's
// work grows with the square of the properties of one schema or structure and its memory
// with the items of its arrays; within both bounds the largest sidecar is read and
// rewritten within a second of CPU and 128 MB. Real sidecars name a few hundred properties
// in a few hundred kilobytes.
inline constexpr std::size_t kMaxSidecarBytes = std::size_t{2} << 20;
inline constexpr std::size_t kMaxSidecarProperties = 4000;

// Whether `text` is within both bounds; otherwise the bound it passes ("XMP sidecar is
// larger than 2 MiB", "XMP sidecar names more than 4000 properties"). A sidecar is
// checked before it is written, so that the engine never writes one it would refuse.
base::Result<void> check_sidecar_bounds(std::string_view text);
// The same bounds for any XMP text, `what` naming it in the error ("XMP packet").
base::Result<void> check_xmp_bounds(std::string_view text, std::string_view what);
// The properties `text` names as check_sidecar_bounds counts them, up to one past the bound.
std::size_t count_sidecar_properties(std::string_view text);

// The sidecar form of a packet: the declaration, then the packet without wrapper,
// tab-indented.
base::Result<std::string> sidecar_text(const XmpPacket& packet);

// Writes the packet's sidecar form to `sidecar` atomically; a form past the bounds is not
// written.
base::Result<void> write_sidecar(const std::filesystem::path& sidecar, const XmpPacket& packet);

// A sidecar's whole text, or nothing when no file is at the path. The file is opened
// without blocking and without following a link, and read only when it is a regular
// file within kMaxSidecarBytes: a FIFO, a device, a folder or a link at the path fails
// at once ("{path} is not a regular file", "{path} is a symbolic link"), a larger file
// with "{path} is larger than 2 MiB", text that is not UTF-8 with "stream did not
// contain valid UTF-8", any other failure with the system's error.
base::Result<std::optional<std::string>> read_sidecar_text(const std::filesystem::path& path);

// The same read, with a missing file the system's "No such file or directory".
base::Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Valid UTF-8 text without the Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Writes `content` to a temporary file in the same folder, syncs it, and renames it over
// `path`. On failure the temporary file is removed and `path` is left as it was. An
// existing file's permission bits and extended attributes are kept, and its owner and
// group where this process may set them.
base::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         std::string_view content);
// The same, running `before_rename` once the new content is safely on disk and before it
// takes the path (to move the old file aside only when nothing can fail any more but the
// rename). Its failure removes the temporary file and is returned as it stands.
base::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         std::string_view content,
                                         const std::function<base::Result<void>()>& before_rename);

}  // namespace tavo::xmp
