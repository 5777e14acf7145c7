/*
 * Copies a JPEG without the EXIF segments that precede its scan, and decodes no image data.
 * `exif_free_runs` walks the segments up to the start of scan and lists the byte ranges to keep,
 * in ascending order and within the input; `strip_exif_from_jpeg` joins them into a new buffer. A
 * file whose structure breaks before the scan gives an error and no partial output.
 */
#include "engine/meta/strip_exif.hpp"

#include <algorithm>
#include <array>

namespace tavo::engine::meta {
namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;
constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::array<std::uint8_t, 6> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};

// Markers that stand alone, without a length: TEM and the restart markers.
bool stands_alone(std::uint8_t marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

}  // namespace

base::Result<std::vector<ByteRun>> exif_free_runs(std::span<const std::uint8_t> jpeg) {
    if (jpeg.size() < 2 || jpeg[0] != kMarker || jpeg[1] != 0xD8) {
        return base::Error("Not a JPEG: no start-of-image marker");
    }
    std::vector<ByteRun> runs;
    // Extends the last run when the new range touches it, so a JPEG with nothing to leave out ends
    // as one run.
    const auto keep = [&runs](std::size_t offset, std::size_t length) {
        if (!runs.empty() && runs.back().offset + runs.back().length == offset) {
            runs.back().length += length;
        } else {
            runs.push_back(ByteRun{offset, length});
        }
    };
    keep(0, 2);
    std::size_t pos = 2;
    while (true) {
        if (pos >= jpeg.size()) return base::Error("JPEG ends before its image data");
        if (jpeg[pos] != kMarker) {
            return base::Error(fmt::format("JPEG segment expected at offset {}", pos));
        }
        // Fill bytes before a marker.
        while (pos + 1 < jpeg.size() && jpeg[pos + 1] == kMarker) ++pos;
        // The skipped fill bytes belong to no run and are missing from the output.
        if (pos + 1 >= jpeg.size()) return base::Error("JPEG ends before its image data");
        const std::uint8_t marker = jpeg[pos + 1];
        if (marker == kEndOfImage) return base::Error("JPEG ends before its image data");
        if (stands_alone(marker)) {
            keep(pos, 2);
            pos += 2;
            continue;
        }
        if (pos + 4 > jpeg.size()) return base::Error("JPEG segment length cut off");
        // Big-endian, and it counts its own two bytes: a length of 16 means 14 payload bytes and
        // the next marker at `pos + 18`.
        const std::size_t length = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
        if (length < 2 || pos + 2 + length > jpeg.size()) {
            return base::Error(fmt::format("JPEG segment at offset {} runs past the end", pos));
        }
        if (marker == kStartOfScan) {
            // The scan header and everything after it (entropy-coded data, further scans,
            // the end marker) stay as they are.
            keep(pos, jpeg.size() - pos);
            return runs;
        }
        const auto payload = jpeg.subspan(pos + 4, length - 2);
        // APP1 also carries XMP, so the marker alone does not decide; the payload has to begin
        // with the six header bytes.
        const bool exif = marker == kApp1 && payload.size() >= kExifHeader.size() &&
                          std::equal(kExifHeader.begin(), kExifHeader.end(), payload.begin());
        // If the only EXIF segment sits at offset 2 with length 100, the runs are {0, 2} and one
        // from offset 104 to the end.
        if (!exif) keep(pos, 2 + length);
        pos += 2 + length;
    }
}

base::Result<std::vector<std::uint8_t>> strip_exif_from_jpeg(std::span<const std::uint8_t> jpeg) {
    TAVO_TRY(const auto runs, exif_free_runs(jpeg));
    std::size_t size = 0;
    // Summed first so that the copy needs one allocation.
    for (const auto& run : runs) size += run.length;
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (const auto& run : runs) {
        const auto begin = jpeg.begin() + static_cast<std::ptrdiff_t>(run.offset);
        out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(run.length));
    }
    return out;
}

}  // namespace tavo::engine::meta
