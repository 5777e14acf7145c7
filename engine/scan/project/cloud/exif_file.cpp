/*
 * Reads EXIF through one BufferedFileReader whose position is shared by all steps, so each step
 * seeks to where it needs to be. read_exif_from_file reads 16 bytes to choose a path: read_raf
 * locates the embedded JPEG, loads it whole and parses it from memory, while other content is
 * parsed from the file after a rewind. The first failing step ends the read.
 */
#include "engine/scan/project/cloud/exif_file.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "exif/bytes.hpp"
#include "exif/io.hpp"

namespace tavo::engine::scan::project::cloud {

namespace {

using exif::BufferedFileReader;
using exif::IoError;

base::Error over(const IoError& cause, std::string message) {
    return cause.to_error().context(std::move(message));
}

// Reads the big-endian 32-bit field at `offset` of a RAF header.
base::Result<std::uint32_t> raf_field(BufferedFileReader& file, std::uint64_t offset,
                                      const std::string& shown) {
    if (auto r = file.seek(offset); !r.ok()) {
        return over(r.error(), fmt::format("seeking to offset {} in {}", offset, shown));
    }
    std::array<std::uint8_t, 4> bytes{};
    if (auto r = file.read_exact(bytes); !r.ok()) {
        return over(r.error(), fmt::format("reading 4 bytes at offset {} in {}", offset, shown));
    }
    // The first byte is the most significant: 00 00 00 94 gives 148.
    return exif::load_be32(bytes.data());
}

base::Result<exif::ExifData> read_raf(BufferedFileReader& file, const std::string& shown) {
    TAVO_TRY(const std::uint32_t offset, raf_field(file, 84, shown));
    TAVO_TRY(const std::uint32_t length, raf_field(file, 88, shown));
    auto size = file.length();
    if (!size.ok()) return over(size.error(), fmt::format("stat-ing {}", shown));
    // Checked before the buffer is allocated, so a corrupt length cannot request more than the
    // limit. The offset is widened first because a 32-bit sum could wrap: 4294967295 + 2 would
    // become 1 and seem to fit.
    if (length == 0 || length > kMaxRafJpegLength || *size < std::uint64_t{offset} + length) {
        return base::Error::format(
            "{} declares an embedded JPEG at {}+{} that does not fit in {} bytes", shown, offset,
            length, *size);
    }
    if (auto r = file.seek(offset); !r.ok()) {
        return over(r.error(), fmt::format("seeking to the embedded JPEG in {}", shown));
    }
    std::vector<std::uint8_t> jpeg(length);
    if (auto r = file.read_exact(jpeg); !r.ok()) {
        return over(r.error(), fmt::format("reading the embedded JPEG from {}", shown));
    }
    return exif::read_exif_from_buffer(jpeg).context(
        fmt::format("parsing EXIF from the JPEG embedded in {}", shown));
}

}  // namespace

base::Result<exif::ExifData> read_exif_from_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    auto opened = BufferedFileReader::open(path);
    if (!opened.ok()) return over(opened.error(), fmt::format("opening {} for EXIF read", shown));
    BufferedFileReader& file = *opened;

    std::array<std::uint8_t, 16> header{};
    bool full_header = true;
    // Running out of bytes is not a failure here: a file under 16 bytes still goes to the
    // container reader, which gives the verdict. Other read errors end the call.
    if (auto r = file.read_exact(header); !r.ok()) {
        if (!r.error().is_unexpected_eof())
            return over(r.error(), fmt::format("reading the header of {}", shown));
        full_header = false;  // a short file is no RAF file
    }
    // Both halves must match, including the trailing space that fills the second one to eight
    // bytes.
    if (full_header && std::memcmp(header.data(), "FUJIFILM", 8) == 0 &&
        std::memcmp(header.data() + 8, "CCD-RAW ", 8) == 0) {
        return read_raf(file, shown);
    }

    // The sniff has moved the position, after a short read as well, and the container reader must
    // see the file from its first byte.
    if (auto r = file.seek(0); !r.ok()) {
        return over(r.error(), fmt::format("rewinding {} after container sniff", shown));
    }
    return exif::read_exif_from_container(file).context(fmt::format("parsing EXIF from {}", shown));
}

}  // namespace tavo::engine::scan::project::cloud
