#pragma once
// What the correction scan reads from a catalog: the photos exported or published since a
// cut-off that carry the system's image and style ids in the XMP the catalog keeps for them,
// each marked corrected when the photographer edited it after that cut-off; and the
// catalog's compressed XMP blobs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;

inline constexpr const char* kEditCorrectionTarget = "rurerizivo::lrcat_query::edit_correction";

struct LrcatPostEditExport {
    std::int64_t lrcat_image_id = 0;
    base::Uuid tavo_core_image_id;
    base::Uuid tavo_core_style_id;
    // An edit step was created after the cut-off.
    bool was_corrected = false;

    bool operator==(const LrcatPostEditExport&) const = default;
};
// "LrcatPostEditExport { lrcat_image_id: 7, tavo_core_image_id: …, … }", for log lines.
std::string debug_text(const LrcatPostEditExport& record);

// A catalog blob: a 4-byte big-endian length, then a zlib stream inflated into exactly that
// many bytes (what follows is ignored). "Compressed blobs in .lrcat must be larger than 4
// bytes", "failed to fill whole buffer", "corrupt deflate stream".
base::Result<std::vector<std::uint8_t>> decompress_lrcat_blob(std::span<const std::uint8_t> blob);

// The own-namespace ImageId and StyleId of a compressed XMP blob; an absent or unparsable id
// is nothing, a blob that is not compressed UTF-8 XMP an error.
base::Result<std::pair<std::optional<base::Uuid>, std::optional<base::Uuid>>>
get_tavo_core_ids_from_compressed_xmp(std::span<const std::uint8_t> blob);

// One record per photo whose history has an export or publish step created after `cutoff`
// (seconds since 2001-01-01 UTC) and whose XMP names both ids. A photo with two or more of
// the system's snapshots, or whose XMP cannot be read, is logged and left out; a row whose
// values cannot be read fails the whole query.
base::Result<std::vector<LrcatPostEditExport>> collect_corrections(LrcatConnection& catalog,
                                                                   double cutoff);

}  // namespace tavo::rurerizivo::lrcat_query
