#pragma once
// Filling the metadata record from a photo's parsed EXIF block.

#include "engine/meta/metadata_codes.hpp"
#include "exif/exif.hpp"

namespace tavo::engine::meta {

// Writes every value the EXIF block yields into `record`, field by field: capture time,
// orientation, model, body serial, lens, ISO, aperture, shutter speed, focal length,
// position, firmware and the exposure settings. A field the block does not yield, or
// yields with a code the record does not know, keeps its earlier value. Never fails.
void apply_exif_metadata(AssetMetadata& record, const exif::ExifData& exif);

}  // namespace tavo::engine::meta
