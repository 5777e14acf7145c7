/*
 * Turns one photo's inference result into XMP, either as the current settings of a packet or as a
 * new snapshot inside an existing sidecar. Both routes share write_edit_settings for the develop
 * values and auto_level_crop for the rotation, so the same result gives the same numbers in each.
 * The direct route writes into the caller's packet, while the snapshot route fills a clone of the
 * template, has it converted, and only then replaces the destination's snapshot array. The
 * straightening geometry works on plain floats and touches no packet. Errors travel back as
 * base::Result, and settings written before a failure are not rolled back.
 */
#include "engine/edit_inference/inference_xmp.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "xmp/snapshots.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::edit_inference {

namespace {

using xmp::Crop;
using xmp::XmpPacket;
namespace ns = xmp::ns;

// The opening bracket is part of the prefix, so "crss:SavedSettings[1]" and the fields below it
// match, while the bare array path "crss:SavedSettings" does not.
constexpr std::string_view kSavedSettingsPrefix = "crss:SavedSettings[";

// The eight settings, in the order Camera Raw lists them.
base::Result<void> write_edit_settings(XmpPacket& packet, const EditInferenceOutput& out) {
    // The first error returns at once: if Contrast2012 fails, Temperature, Tint and Exposure2012
    // are already in the packet and the four tone settings are not.
    TAVO_TRY_VOID(packet.set_i64(ns::crs, "Temperature", out.color_temp));
    TAVO_TRY_VOID(packet.set_i64(ns::crs, "Tint", out.tint));
    TAVO_TRY_VOID(packet.set_f64(ns::crs, "Exposure2012", static_cast<double>(out.exposure)));
    TAVO_TRY_VOID(packet.set_i64(ns::crs, "Contrast2012", out.contrast));
    TAVO_TRY_VOID(set_crs_highlights(packet, out.highlights));
    TAVO_TRY_VOID(set_crs_shadows(packet, out.shadows));
    TAVO_TRY_VOID(set_crs_whites(packet, out.whites));
    TAVO_TRY_VOID(set_crs_blacks(packet, out.blacks));
    return {};
}

// The crop that undoes the predicted tilt: rotated by minus the predicted degree.
Crop auto_level_crop(const PhotoInferenceResult& result) {
    // Callers must check that auto_level holds a value, as it is dereferenced here without a test.
    // A predicted degree of 3 becomes a crop angle of -3.
    return compute_straightening_crop(static_cast<float>(result.width),
                                      static_cast<float>(result.height),
                                      -result.auto_level->degree);
}

// A point or an offset in image pixels, with the origin at the top left and y growing downwards.
struct Vec {
    float x = 0;
    float y = 0;
};

}  // namespace

base::Result<void> set_image_id(XmpPacket& packet, std::string_view image_id) {
    return packet.set_text(ns::tavo_core, "ImageId", image_id);
}

base::Result<void> set_style_id(XmpPacket& packet, std::string_view style_id) {
    return packet.set_text(ns::tavo_core, "StyleId", style_id);
}

std::optional<std::int32_t> read_style_year(const XmpPacket& packet) {
    return packet.get_i32(ns::tavo_core, "StyleYear");
}

base::Result<void> set_crs_highlights(XmpPacket& packet, std::int64_t value) {
    return packet.set_i64(ns::crs, "Highlights2012", value);
}
base::Result<void> set_crs_shadows(XmpPacket& packet, std::int64_t value) {
    return packet.set_i64(ns::crs, "Shadows2012", value);
}
base::Result<void> set_crs_whites(XmpPacket& packet, std::int64_t value) {
    return packet.set_i64(ns::crs, "Whites2012", value);
}
base::Result<void> set_crs_blacks(XmpPacket& packet, std::int64_t value) {
    return packet.set_i64(ns::crs, "Blacks2012", value);
}
base::Result<void> set_crs_lens_profile_disabled(XmpPacket& packet) {
    return packet.set_i64(ns::crs, "LensProfileEnable", 0);
}

base::Result<void> strip_crop_and_orientation(XmpPacket& packet) {
    // The crop goes first, so an error here returns with the orientation still in place.
    TAVO_TRY_VOID(xmp::write_crop_to_xmp(packet, std::nullopt));
    auto removed = packet.delete_property(ns::tiff, "Orientation");
    if (!removed.ok())
        return base::Error::format("Error while removing orientation XMP property: {}",
                                   removed.error().message());
    return {};
}

std::optional<Crop> read_crop_if_any(const XmpPacket& packet) {
    auto crop = xmp::read_crop_from_xmp(packet);
    if (!crop.ok()) return std::nullopt;
    return *crop;
}

std::string crop_text(const std::optional<Crop>& crop) {
    if (!crop) return "None";
    return fmt::format("Crop {{ left: {}, top: {}, right: {}, bottom: {}, angle: {} }}", crop->left,
                       crop->top, crop->right, crop->bottom, crop->angle);
}

// Shoots a ray from the centre along each rotated diagonal, takes the shortest one that reaches
// the border as the half diagonal, and turns it back to get the half sides. For 300 x 200 at -3
// degrees the shortest ray has about 0.928 of the full half diagonal, so the half sides are about
// 139.3 and 92.8, and the crop is about left 0.020, top 0.073, right 0.980, bottom 0.927. The test
// on the sides is written negated so that NaN is caught as well.
Crop compute_straightening_crop(float width, float height, float angle_degrees) {
    // Not a photo: keep the whole frame rather than divide by a zero side.
    if (!(width > 0) || !(height > 0)) return Crop{0, 0, 1, 1, angle_degrees};

    constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
    const Vec centre{width / 2, height / 2};
    const float theta = angle_degrees * 3.1415927F / 180.0F;
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    auto rotate = [&](Vec v) { return Vec{v.x * c - v.y * s, v.x * s + v.y * c}; };

    const Vec corners[4] = {{0, 0}, {width, 0}, {width, height}, {0, height}};

    // The nearest point where the ray from the centre along `d` meets the boundary's
    // edge lines.
    auto ray_hit = [&](Vec d) -> std::optional<Vec> {
        const float d_len = std::sqrt(d.x * d.x + d.y * d.y);
        float best = std::numeric_limits<float>::infinity();
        std::optional<Vec> hit;
        for (int i = 0; i < 4; ++i) {
            const Vec p = corners[i];
            const Vec next = corners[(i + 1) % 4];
            const Vec e{next.x - p.x, next.y - p.y};
            const float k = e.x * d.y - e.y * d.x;
            if (k * k <= kEpsilon) continue;  // parallel to the ray
            const Vec w{centre.x - p.x, centre.y - p.y};
            // Solves p + t * e = centre + u * d for t. t is not limited to 0..1, so hits on the
            // extension of an edge count too; they lie farther out than the real border crossing,
            // and keeping the nearest hit drops them.
            const float t = (w.x * d.y - w.y * d.x) / k;
            const Vec q{p.x + t * e.x, p.y + t * e.y};
            const Vec qc{q.x - centre.x, q.y - centre.y};
            if (qc.x * d.x + qc.y * d.y < 0) continue;  // behind the centre
            const float distance = std::sqrt(qc.x * qc.x + qc.y * qc.y) / d_len;
            if (distance > kEpsilon && distance < best) {
                best = distance;
                hit = q;
            }
        }
        return hit;
    };

    std::optional<Vec> nearest;
    float nearest_distance = std::numeric_limits<float>::infinity();
    // The rotated rectangle grows evenly from the centre with its corners on these four rays, so
    // the first corner to touch the border limits the size. Both sides are positive here, so len
    // is never zero.
    for (const Vec corner : corners) {
        Vec towards{corner.x - centre.x, corner.y - centre.y};
        const float len = std::sqrt(towards.x * towards.x + towards.y * towards.y);
        towards = {towards.x / len, towards.y / len};
        auto hit = ray_hit(rotate(towards));
        if (!hit) continue;
        const float dx = hit->x - centre.x;
        const float dy = hit->y - centre.y;
        const float distance = std::sqrt(dx * dx + dy * dy);
        if (distance < nearest_distance) {
            nearest_distance = distance;
            nearest = hit;
        }
    }
    const float dx = nearest ? nearest->x - centre.x : 0;
    const float dy = nearest ? nearest->y - centre.y : 0;

    const float det = c * c + s * s;
    // Applies the inverse rotation to the hit, which gives the corner's offset in the rectangle's
    // own axes. The hit may belong to any of the four corners, so the signs are dropped to leave
    // half the width and half the height.
    const float hx = std::fabs((c * dx + s * dy) / det);
    const float hy = std::fabs((-s * dx + c * dy) / det);

    Crop crop;
    // Left and top are the rotated top-left corner, right and bottom the rotated bottom-right one,
    // each as a fraction of the photo. They are not the bounding box of the tilted rectangle. At
    // angle 0 the half sides are 150 and 100 for a 300 x 200 photo, which gives 0, 0, 1, 1.
    crop.left = (centre.x - (c * hx - s * hy)) / width;
    crop.top = (centre.y - (s * hx + c * hy)) / height;
    crop.right = (centre.x + c * hx - s * hy) / width;
    crop.bottom = (centre.y + s * hx + c * hy) / height;
    crop.angle = angle_degrees;
    return crop;
}

base::Result<void> apply_inference_settings(XmpPacket& packet, const PhotoInferenceResult& result) {
    TAVO_TRY_VOID(write_edit_settings(packet, result.output));
    // An absent prediction is a success: the settings above stay written, and the crop is read
    // only for the log.
    if (!result.auto_level) {
        TAVO_DEBUG(kInferenceTarget, "auto-level: skipping image - has an existing crop: {}",
                   crop_text(read_crop_if_any(packet)));
        return {};
    }
    const auto& level = *result.auto_level;
    TAVO_DEBUG(kInferenceTarget, "edit has no existing crop, and has auto-level");
    if (level.apply) {
        TAVO_INFO(kInferenceTarget, "auto-level: applying rotation (via crop) of {} to image",
                  level.degree);
        return xmp::write_crop_to_xmp(packet, auto_level_crop(result));
    }
    TAVO_INFO(kInferenceTarget,
              "auto-level: confidence {} is below the threshold:", level.confidence);
    TAVO_INFO(kInferenceTarget, "auto-level: degree '{}'", level.degree);
    return {};
}

base::Result<void> write_inference_snapshot(XmpPacket& destination, const XmpPacket* template_xmp,
                                            const PhotoInferenceResult& result,
                                            std::string_view snapshot_name) {
    // A template without a toolkit object leaves the working copy unusable, so the first
    // write below fails with the toolkit-unavailable error.
    XmpPacket working = XmpPacket::adopt(nullptr);
    // Works on a clone, so the caller's template keeps its own settings and can serve again.
    if (template_xmp != nullptr && template_xmp->raw() != nullptr) {
        TAVO_TRY(working, template_xmp->clone());
    }
    TAVO_TRY_VOID(write_edit_settings(working, result.output));
    // The presence test must come first, because auto_level_crop reads the prediction without
    // checking it.
    if (result.auto_level && result.auto_level->apply)
        TAVO_TRY_VOID(xmp::write_crop_to_xmp(working, auto_level_crop(result)));

    // The destination's identity, marks, crop and snapshots travel into the snapshot
    // source so that its existing snapshots are renumbered behind the new one.
    const auto summary = xmp::read_xmp_summary(destination);
    // With no earlier snapshots there is nothing to renumber, and the working copy keeps what the
    // template gave it.
    if (!summary.snapshot_properties.empty())
        TAVO_TRY_VOID(xmp::set_image_and_style_ids(summary, working));

    auto migrated = xmp::migrate_saved_settings(working, snapshot_name);
    if (!migrated.ok())
        return std::move(migrated).error().context(
            "Couldn't convert edit inference output to XMP snapshot");

    TAVO_TRY(auto items, migrated->iterate());
    xmp::XmpSummary snapshots;
    for (auto& item : items) {
        // Keeps just the array items and what lies below them; other properties of the converted
        // packet do not reach the destination through this list.
        if (item.schema != ns::crss || item.path.size() < kSavedSettingsPrefix.size() ||
            !item.path.starts_with(kSavedSettingsPrefix))
            continue;
        // The options go along with path and value, since they carry the node's form (struct,
        // array, qualifier) that a rebuild needs. Moving the strings out is fine because items is
        // local and not read again.
        snapshots.snapshot_properties.push_back(
            {std::move(item.path), std::move(item.value), item.options});
    }
    // The rebuilt list holds every earlier snapshot that stays; writing it over the old
    // array would leave fields of the old item n inside the new item n.
    TAVO_TRY_VOID(destination.delete_property(ns::crss, "SavedSettings"));
    // The destination is first changed by the delete above, so an error in cloning, writing
    // settings or converting leaves it as it was. This summary is filled with snapshot properties
    // alone.
    return xmp::set_image_and_style_ids(snapshots, destination);
}

}  // namespace tavo::engine::edit_inference
