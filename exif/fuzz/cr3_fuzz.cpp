// Fuzz target: any bytes as a CR3 file. The box walk to the THMB thumbnail must end with
// the thumbnail or an error, and a thumbnail is never larger than the limit or the file.
// The walk to the CMT1 block must end with its main image directory or an error, and the
// text fields read from that directory are what the vision tool and the catalog show.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "exif/cr3.hpp"
#include "exif/exif_fields.hpp"
#include "exif/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::exif;
    const std::span<const std::uint8_t> bytes(data, size);
    MemoryReader reader(bytes);
    auto thumbnail = extract_cr3_thumbnail(reader);
    if (thumbnail.ok() && (thumbnail->size() > kMaxCr3ThumbnailLength || thumbnail->size() > size))
        std::abort();

    MemoryReader again(bytes);
    auto exif = read_cr3_main_exif(again);
    if (!exif.ok()) {
        if (exif.error().message().empty()) std::abort();
        return 0;
    }
    // The block is read whole from the file, never beyond it.
    if (exif->tiff.size() > size || exif->tiff.size() > kMaxCr3ExifBlockLength) std::abort();
    constexpr std::uint16_t kMake = 271;
    (void)exif_ascii_field(*exif, kMake, ExifGroup::Tiff);
    (void)exif_ascii_field(*exif, exif_tag::kModel, ExifGroup::Tiff);
    (void)exif_orientation(*exif);
    (void)exif_capture_time(*exif);
    return 0;
}
