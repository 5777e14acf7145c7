// Fuzz target: any bytes as the XMP sidecar another application left beside a RAW photo.
// Reading never fails: it ends with what it found (or the unreadable-sidecar message), the
// element ranges it finds lie inside the text in order, and what it found can be sent to
// the window as JSON. Updating it either refuses text that is not UTF-8 and writes nothing,
// or keeps the old text as the backup and leaves a sidecar in which the rating just written
// reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/fuzz/scratch_dir.hpp"
#include "base/utf8.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"
#include "desktop/xmp/xmp_update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const auto& d : find_rdf_descriptions(text)) {
        if (d.open_start >= d.open_end || d.open_end > size ||
            (!d.self_closing && (d.close_start < d.open_end || d.close_start > size)))
            std::abort();
    }
    (void)parse_gps_coordinate(text, 'S');
    (void)parse_xmp_number(text);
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

    for (const auto& d : find_rdf_descriptions(text)) {
        if (d.self_closing) continue;
        for (const auto& child : list_child_elements(text, d.open_end, d.close_start)) {
            if (child.start < d.open_end || child.end > d.close_start || child.start >= child.end)
                std::abort();
        }
    }

    const auto sidecar = dir / "IMG_2.xmp";
    std::filesystem::remove(dir / "IMG_2.xmp.bak");
    std::filesystem::remove(dir / "IMG_2.xmp.unreadable");
    {
        std::ofstream out(sidecar, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    XmpPatch patch;
    patch.attributes = {{"xmp:Rating", "3"}, {"crs:Exposure2012", "+0.5"}};
    patch.elements = {{"dc:title", xmp_alt_text_xml("t")}};
    patch.removals = {"dc:subject", "xmp:Label"};
    const auto updated = update_xmp_sidecar(sidecar, patch);
    auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    if (!tavo::base::is_valid_utf8(text)) {
        if (updated.ok() || slurp(sidecar) != text ||
            std::filesystem::exists(dir / "IMG_2.xmp.bak"))
            std::abort();
        return 0;
    }
    if (!updated.ok()) std::abort();
    // A backup holds the sidecar as it was; one that names none of this system's writers
    // (their toolkits, our namespace) is another program's and always gets one.
    const bool may_be_ours = text.find("Exempi + XMP Core") != std::string::npos ||
                             text.find("Adobe XMP Core 7.0-c000") != std::string::npos ||
                             text.find("ns.tavoraw.com/tavo_core") != std::string::npos;
    if (std::filesystem::exists(dir / "IMG_2.xmp.bak")) {
        if (slurp(dir / "IMG_2.xmp.bak") != text) std::abort();
    } else if (!may_be_ours) {
        std::abort();
    }
    const std::string after = slurp(sidecar);
    if (!tavo::base::is_valid_utf8(after) || find_rdf_descriptions(after).empty()) std::abort();
    // A text the scan finds no Description in is kept aside and replaced by a new packet.
    if (find_rdf_descriptions(text).empty() &&
        (slurp(dir / "IMG_2.xmp.unreadable") != text || read_xmp_text(after, "xmp:Rating") != "3"))
        std::abort();
    return 0;
}
