/*
 * Converts between a crop and its XMP properties. Reading checks the two flags before it touches
 * the numbers, and writing sets both flags around them, so a crop written here passes the checks
 * when it is read back.
 */
#include "xmp/crop.hpp"

#include "xmp/toolkit.hpp"

namespace tavo::xmp {

base::Result<Crop> read_crop_from_xmp(const XmpPacket& packet) {
    auto has_crop = packet.get_bool(ns::crs, "HasCrop");
    // A missing flag and a false flag are separate errors, so callers can tell unknown from
    // uncropped.
    if (!has_crop) return base::Error("Failed to read has crop from XMP");
    if (!*has_crop) return base::Error("This file is not cropped");
    // A missing AlreadyApplied counts as false, and the crop is used.
    if (packet.get_bool(ns::crs, "AlreadyApplied").value_or(false))
        return base::Error(
            "This file is cropped, but the crop is already applied, so the crop info should be "
            "ignored");
    Crop crop;
    struct Field {
        const char* property;
        const char* name;
        float* out;
    };
    const Field fields[] = {{"CropLeft", "left", &crop.left},
                            {"CropRight", "right", &crop.right},
                            {"CropTop", "top", &crop.top},
                            {"CropBottom", "bottom", &crop.bottom},
                            {"CropAngle", "angle", &crop.angle}};
    for (const auto& f : fields) {
        auto v = packet.get_f64(ns::crs, f.property);
        // All five numbers are required; one missing value fails the read, so a partly filled crop
        // is never returned.
        if (!v) return base::Error::format("Failed to read crop {} from XMP", f.name);
        *f.out = static_cast<float>(*v);
    }
    return crop;
}

base::Result<void> write_crop_to_xmp(XmpPacket& packet, const std::optional<Crop>& crop) {
    auto has_crop = packet.set_bool(ns::crs, "HasCrop", crop.has_value());
    if (!has_crop.ok())
        return base::Error::format("cannot write HasCrop XMP property: {}",
                                   has_crop.error().message());
    // The order must match that of values below, since both are indexed together.
    const char* names[] = {"CropLeft", "CropRight", "CropTop", "CropBottom", "CropAngle"};
    if (crop) {
        const float values[] = {crop->left, crop->right, crop->top, crop->bottom, crop->angle};
        for (int i = 0; i < 5; ++i) {
            auto r = packet.set_f64(ns::crs, names[i], values[i]);
            if (!r.ok())
                return base::Error::format("cannot write {} XMP property: {}", names[i],
                                           r.error().message());
        }
    } else {
        // Results are discarded, so a failed delete does not fail the write.
        for (const char* name : names) (void)packet.delete_property(ns::crs, name);
    }
    // Written in both cases; a true flag left from before would make the reader reject a newly
    // written crop.
    auto applied = packet.set_bool(ns::crs, "AlreadyApplied", false);
    if (!applied.ok())
        return base::Error::format("cannot write AlreadyApplied XMP property: {}",
                                   applied.error().message());
    return {};
}

}  // namespace tavo::xmp
