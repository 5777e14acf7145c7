// Fuzz target: any bytes as the XMP sidecar another application left beside a RAW photo.
// Reading never fails: it ends with what it found (or the unreadable-sidecar message), the
// element ranges it finds lie inside the text in order, and what it found can be sent to
// the window as JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "base/fuzz/scratch_dir.hpp"
#include "desktop/xmp_sidecar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const auto& d : find_rdf_descriptions(text)) {
        if (d.tag_begin >= d.tag_end || d.tag_end > d.content_begin ||
            d.content_begin > d.content_end || d.content_end > size)
            std::abort();
    }
    (void)parse_xmp_gps_coordinate(text, 'S');
    (void)parse_xmp_rational(text);
    if (xml_unescape(text).size() > size) std::abort();

    const auto dir = tavo::base::fuzz::scratch_dir();
    {
        std::ofstream out(dir / "IMG_1.xmp", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    PhotoItemMetadata photo;
    photo.id = "IMG_1.CR3";
    photo.file_name = "IMG_1.CR3";
    photo.stem = "IMG_1";
    photo.ext = "CR3";
    photo.file_path = (dir / "IMG_1.CR3").string();
    photo.is_raw = true;
    const auto read = read_xmp_sidecar(photo, photo.id);
    if (!read.found && !read.error) std::abort();
    if (read.stars && *read.stars > 5) std::abort();
    // Throws (and so fails the run) on text that is not UTF-8.
    (void)to_json(read).dump();
    return 0;
}
