#pragma once
// A catalog image's develop settings as a new XMP packet: its develop and modification
// times, its orientation, the settings themselves (stored whole in tavo_core:DevelopSettings
// and written out as Camera Raw properties), the build that wrote them, and the catalog's
// big tables the settings refer to. Writing the packet anywhere is the caller's business.

#include <cstdint>

#include "base/error.hpp"
#include "xmp/packet.hpp"

namespace tavo::rurerizivo::lrcat_query {
class LrcatConnection;
}

namespace tavo::edit::corrections {

// Blocking catalog reads on the caller's thread. Each failure names its step ("Failed to get
// edit parameters for image", "Failed to set edit metadata", "Failed to set orientation",
// "Failed to apply edit parameters") over its cause; no partial packet is returned.
base::Result<xmp::XmpPacket> generate_xmp_for_lrcat_image(
    rurerizivo::lrcat_query::LrcatConnection& catalog, std::int64_t lrcat_image_id);

}  // namespace tavo::edit::corrections
