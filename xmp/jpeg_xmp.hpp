#pragma once
// Writing XMP into a JPEG file segment by segment. Only the XMP APP1 segment (and the
// extended-XMP segments a packet too large for one segment needs) is replaced; EXIF,
// IPTC, ICC profiles, every other segment and the image data are copied byte for byte.
// The toolkit's own JPEG writer is not used because it rewrites EXIF and IPTC from the
// packet and drops extended XMP.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmp/packet.hpp"

namespace tavo::xmp::jpeg {

// One marker segment before the first scan: `offset` is where its 0xFF marker byte is,
// `size` the bytes from there to the next marker (fill bytes included); `payload` and
// `payload_size` the bytes after the length field (empty for markers without one).
struct Segment {
    std::uint8_t marker = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t payload = 0;
    std::size_t payload_size = 0;
};

struct Layout {
    std::vector<Segment> segments;
    // Where the first start-of-scan marker (or the end-of-image marker) begins; from here
    // to the end the file is copied as it is.
    std::size_t scan_start = 0;
};

// Walks the marker segments of a JPEG from its start-of-image marker up to its first scan.
// Errors: "Not a JPEG file", "JPEG segment at offset {} is cut off", "Bad JPEG marker at
// offset {}", "JPEG file has no image scan".
base::Result<Layout> walk_segments(std::string_view bytes);

// Signatures that open the payload of the XMP APP1 segments.
inline constexpr std::string_view kStandardSignature{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view kExtendedSignature{"http://ns.adobe.com/xmp/extension/\0", 35};
// The largest packet one standard XMP segment can carry, and the largest portion of an
// extended packet per segment.
inline constexpr std::size_t kMaxStandardPacket = 65502;
inline constexpr std::size_t kMaxExtendedPortion = 65458;

// The file's standard packet text (the first standard XMP segment), empty when it has none.
std::string_view standard_packet(std::string_view bytes, const Layout& layout);

// The extended packet with the given 32-character id, put together from its portions;
// empty when a portion is missing, overlaps or runs past the declared length.
std::string extended_packet(std::string_view bytes, const Layout& layout, std::string_view guid);

// Why a photo's own file does not take a change of its packet.
enum class KeptBecause {
    NoRoom,     // its packet's padding does not hold it, and growing would move offsets
    HardLinks,  // it has other names a rename would leave unchanged
    ReadOnly,   // it is marked read-only, or this process may not write it
};

// A JPEG file's bytes with a new standard packet, or why the file keeps its bytes.
struct Rewrite {
    std::string bytes;                        // empty when kept
    std::optional<std::string> kept_because;  // set when kept
};

// What write_xmp answers when the file keeps its bytes.
struct Kept {
    KeptBecause why = KeptBecause::NoRoom;
    std::string reason;  // in words, for the log
};

// The file's bytes with `packet` as its standard XMP, or an error when the file's segments
// cannot be walked or the packet cannot be serialised. The new packet takes the old one's
// bytes when it fits them (its padding shrinks or grows; no other byte moves). Otherwise the
// segments grow only where nothing after them holds an offset that would then be wrong: not
// after an MPF index (its offsets count from itself), nor in a file with bytes after its
// image that an MPF index after the packet does not account for (a trailer that may count
// from the file's start); there the file is kept and `kept_because` says why. Extended XMP
// already in the file is kept untouched; a packet larger than one segment is split into a
// standard and an extended packet, unless the file already has extended XMP ("XMP packet is
// too large for a JPEG file with extended XMP").
base::Result<Rewrite> replace_xmp(std::string_view bytes, const XmpPacket& packet);

// The standard packet of the JPEG file at `path`, parsed; absent when it has none. Errors:
// the file cannot be read or walked, or its packet does not parse.
base::Result<std::optional<XmpPacket>> read_standard_xmp(const std::filesystem::path& path);

// What a scan reads of a JPEG's XMP: its standard packet with the extended packet it names
// taken in (properties the standard packet lacks), both read within the bounds of one
// packet together (xmp/sidecar.hpp). Only the file's segments before its first scan are
// read. A standard packet past the bounds is not read; an extended packet that would pass
// them is left out and the standard packet read alone. `not_read` then says what was left
// and why.
struct ScannedXmp {
    std::optional<XmpPacket> packet;
    std::optional<std::string> not_read;
};
// Errors: the file cannot be opened or read, or its standard packet does not parse; a file
// whose segments cannot be walked (within 64 MiB) holds no packet.
base::Result<ScannedXmp> read_scan_xmp(const std::filesystem::path& path);

// Replaces the XMP of the JPEG file at `path` with `packet` as replace_xmp lays it out,
// writing the whole file to a temporary file beside it (with the photo's mode, owner, group
// and extended attributes) and renaming it into place; on failure the file is unchanged. A
// symbolic link stays a link: the file it names is rewritten. The photo is kept as it is,
// and the reason answered, when replace_xmp keeps it, when it has other hard links (a
// rename would leave them unrated) or when it is read-only (no write bit, or not writable
// by this process). Only its modification time and the packet's bytes change otherwise.
base::Result<std::optional<Kept>> write_xmp(const std::filesystem::path& path,
                                            const XmpPacket& packet);

}  // namespace tavo::xmp::jpeg
