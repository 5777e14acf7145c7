#pragma once
// The Camera Raw crop of a packet: read for the metadata record, written when a user
// changes the crop.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "xmp/packet.hpp"

namespace tavo::xmp {

struct Crop {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    float angle = 0;
    friend bool operator==(const Crop&, const Crop&) = default;
};

// The crop of crs:CropLeft/Top/Right/Bottom/Angle, or an error: "This file is not
// cropped" (crs:HasCrop false), "Failed to read has crop from XMP" (absent), "This file
// is cropped, but the crop is already applied, so the crop info should be ignored"
// (crs:AlreadyApplied true), "Failed to read crop {left|right|top|bottom|angle} from XMP".
base::Result<Crop> read_crop_from_xmp(const XmpPacket& packet);

// With a crop: crs:HasCrop true and the five values; without: crs:HasCrop false and the
// five values deleted (deletion failures ignored). Then crs:AlreadyApplied false.
base::Result<void> write_crop_to_xmp(XmpPacket& packet, const std::optional<Crop>& crop);

}  // namespace tavo::xmp
