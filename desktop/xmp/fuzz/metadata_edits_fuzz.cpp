// Fuzz target: any bytes as one photo's metadata edits, as the front-end or a folder's
// stored edits hand them in. Reading either refuses the record or gives one whose written
// form reads back, and reads back to the same written form again; the edits then map to
// sidecar changes without failing (no date offset can reach a photo file here).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/xmp/folder_metadata_edits.hpp"
#include "desktop/xmp/metadata_edits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The same bytes as a folder's edits file: a map read back must write the same file.
    if (const auto folder = parse_folder_metadata_edits(text); folder.ok()) {
        const std::string file = serialize_folder_metadata_edits(*folder);
        const auto reread = parse_folder_metadata_edits(file);
        if (!reread.ok() || serialize_folder_metadata_edits(*reread) != file) std::abort();
    }
    const auto edits = parse_photo_metadata_edits(text);
    if (!edits.ok()) return 0;
    const std::string written = to_json(*edits).dump();
    const auto again = parse_photo_metadata_edits(written);
    if (!again.ok()) std::abort();
    if (to_json(*again).dump() != written) std::abort();

    PhotoMetadataEdits no_offset = *edits;
    no_offset.date_offset.reset();
    PhotoItemMetadata photo;
    photo.file_name = "IMG_1.JPG";
    photo.file_path = "/nonexistent/IMG_1.JPG";
    if (!apply_metadata_edits_to_xmp(photo, no_offset).ok()) std::abort();
    return 0;
}
