#pragma once
// Reading and replacing the XMP packet embedded in a photo file (DNG, JPEG and the
// other formats the XMP Toolkit can update in place). Sidecars are not written here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "xmp/packet.hpp"

struct _XmpFile;

namespace tavo::xmp::file_io {

// One file open for update. Releasing a handle that was never written leaves the file
// as it was.
class XmpFileHandle {
  public:
    XmpFileHandle(XmpFileHandle&& other) noexcept;
    XmpFileHandle& operator=(XmpFileHandle&& other) noexcept;
    XmpFileHandle(const XmpFileHandle&) = delete;
    XmpFileHandle& operator=(const XmpFileHandle&) = delete;
    ~XmpFileHandle();

    const std::filesystem::path& path() const { return path_; }

  private:
    friend base::Result<XmpFileHandle> open(const std::filesystem::path& path,
                                            std::uint32_t open_flags);
    friend std::optional<XmpPacket> read_xmp(XmpFileHandle& handle);
    friend std::optional<XmpPacket> read_xmp_with_photo_data(XmpFileHandle& handle);
    friend base::Result<void> write_xmp(XmpFileHandle handle, const XmpPacket& packet);
    XmpFileHandle(_XmpFile* file, std::filesystem::path path)
        : file_(file), path_(std::move(path)) {}
    void release();

    _XmpFile* file_ = nullptr;
    std::filesystem::path path_;
};

// Open flags for update: with only the XMP wanted (0x2|0x4), and with the file's other
// metadata (EXIF, IPTC) taken into the packet too (0x2).
inline constexpr std::uint32_t kForUpdateOnlyXmp = 0x2 | 0x4;
inline constexpr std::uint32_t kForUpdate = 0x2;

// Whether the XMP of the file at `path` is within the bounds of one packet (xmp/sidecar.hpp),
// read without any toolkit: a JPEG's standard and extended packets together
// (jpeg::read_scan_xmp), a TIFF's (DNG, most RAW formats) XMP tag, and in any other file
// every packet its bytes hold. The bound it passes otherwise. A toolkit's file reader (the
// handles below, another program's metadata library) parses the packet only after this.
base::Result<void> check_file_xmp_bounds(const std::filesystem::path& path);

// Opens the file for update. A path that is not valid UTF-8 or holds a NUL fails with
// "Could not convert path to C string".
base::Result<XmpFileHandle> open(const std::filesystem::path& path,
                                 std::uint32_t open_flags = kForUpdateOnlyXmp);

// The file's packet, or absent when the file holds none. Never fails.
std::optional<XmpPacket> read_xmp(XmpFileHandle& handle);

// The packet the toolkit holds for the file, with what it took from the file's EXIF and
// IPTC when the file was opened without only-XMP; also for a file without a packet of its
// own. Absent only when the toolkit gives none.
std::optional<XmpPacket> read_xmp_with_photo_data(XmpFileHandle& handle);

// Reading a file's packet without opening it for update.
struct FileXmp {
    // Whether the toolkit's file object could be made at all; when not, `packet` holds
    // that failure.
    bool created = false;
    // The packet, absent when the file holds none; or the failure to open the file ("Could
    // not convert path to C string" for a path that is not UTF-8 or holds a NUL byte).
    base::Result<std::optional<XmpPacket>> packet = std::optional<XmpPacket>();
    // The XMP the file holds that was left out because it passes the bounds of one packet
    // (xmp/sidecar.hpp), and why; the photo is read without it.
    std::optional<std::string> not_read;
};

// Open flags for reading: read-only with only the XMP wanted (0x1|0x4), and the same
// without read-only but with limited packet scanning (0x4|0x80).
inline constexpr std::uint32_t kReadOnlyXmp = 0x1 | 0x4;
inline constexpr std::uint32_t kOnlyXmpLimitedScanning = 0x4 | 0x80;

// The packet of a JPEG or HEIF file, read through the one bounded reader: a JPEG's segments
// (its standard packet with the extended packet it names, jpeg::read_scan_xmp), a HEIF
// container's XMP metadata item (the toolkit cannot read HEIF; a container that cannot be
// read fails with the HEIF reader's error); a file of another format (a DNG, a TIFF) through
// the toolkit's file handler opened with `open_flags`, once check_file_xmp_bounds let it.
FileXmp read_file_xmp(const std::filesystem::path& path, std::uint32_t open_flags);

// Replaces the file's packet and closes the file, releasing the handle whatever the
// outcome. The toolkit writes the update into a temporary file beside the original and
// swaps it in, so a failure leaves the original untouched. A format whose handler
// cannot take XMP fails with "Can't write XMP into RAW file".
base::Result<void> write_xmp(XmpFileHandle handle, const XmpPacket& packet);

}  // namespace tavo::xmp::file_io
