/*
 * Builds one clustering record from generated develop settings. The generator's packet is read in
 * two passes, first the scalar values and then the tone curves, each stored at the index its name
 * has in the matching name table. Only a generator failure ends the reading; curve failures are
 * collected and logged in a single warning.
 */
#include "xmp/clustering.hpp"

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {

namespace {

constexpr const char* kTarget = "tavo_ai_xmp";

std::optional<float> read_number(const XmpPacket& packet, std::string_view name) {
    auto v = packet.get_f64(ns::crs, name);
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

}  // namespace

// Relies on numbers and the name table sharing indexes. An unknown name and a value missing from
// the packet both give an empty result.
std::optional<float> ClusteringRecord::number(std::string_view name) const {
    for (std::size_t i = 0; i < kClusteringNumberNames.size(); ++i)
        if (kClusteringNumberNames[i] == name) return numbers[i];
    return std::nullopt;
}

base::Result<ClusteringRecord> read_clustering_fields(const ClusteringXmpGenerator& generate) {
    auto generated = generate();
    if (!generated.ok())
        return std::move(generated).error().context(
            "Failed to generate clustering XMP from develop settings");
    const XmpPacket packet = std::move(generated).value();

    ClusteringRecord record;
    record.id = base::Uuid::new_v4().to_hyphenated();
    for (std::size_t i = 0; i < kClusteringNumberNames.size(); ++i)
        record.numbers[i] = read_number(packet, kClusteringNumberNames[i]);
    record.camera_profile = packet.get_text(ns::crs, "CameraProfile");

    std::vector<std::string> failures;
    for (std::size_t c = 0; c < kClusteringCurvePaths.size(); ++c) {
        std::vector<std::string> items;
        // XMP array items count from 1, and the first index without an item ends the curve.
        for (std::int32_t index = 1;; ++index) {
            auto item = packet.get_array_item(ns::crs, kClusteringCurvePaths[c], index);
            if (!item) break;
            items.push_back(quoted_curve_item(*item));
        }
        auto points = parse_tone_curve_points(items);
        if (points.ok()) {
            record.curves[c] = std::move(points).value();
        } else {
            // The curve's slot stays empty and the remaining curves are still read.
            failures.push_back(points.error().chain());
        }
    }
    if (!failures.empty()) {
        std::string list = "[";
        // The {:?} format quotes and escapes each message, and the closing bracket comes from the
        // log format below.
        for (std::size_t i = 0; i < failures.size(); ++i)
            list += fmt::format("{}{:?}", i ? ", " : "", failures[i]);
        TAVO_WARN(kTarget, "One or more tone curves failed to parse: {}]", list);
    }
    return record;
}

}  // namespace tavo::xmp
