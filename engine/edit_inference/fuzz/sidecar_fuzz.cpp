// A sidecar found beside a photo is outside input: whatever it holds, carrying it into an
// inference XMP (summary, crop, snapshots renumbered behind a new one, every property the
// inference does not set) must not crash, and what is written must parse again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/edit_inference/inference_xmp.hpp"
#include "engine/edit_inference/sidecar_output.hpp"
#include "xmp/packet.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

using namespace tavo;

namespace {

// The nodes of a packet outside what a camera-raw rewrite sets: (schema, path, value).
std::vector<std::tuple<std::string, std::string, std::string>> untouched_nodes(
    const xmp::XmpPacket& packet) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    auto nodes = packet.iterate();
    if (!nodes.ok()) return out;
    for (const auto& node : *nodes) {
        if (node.schema == xmp::ns::crs || node.schema == xmp::ns::crss ||
            node.schema == xmp::ns::tavo_core || node.path.empty())
            continue;
        out.emplace_back(node.schema, node.path, node.value);
    }
    // A property the rewrite sets again with the value it had moves to the end of its
    // schema; what matters is that each node is there.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Read as the engine reads a sidecar it rewrites: every language alternative kept.
    auto existing = xmp::parse_sidecar_text(text);
    if (!existing.ok()) return 0;
    const auto summary = xmp::read_xmp_summary(*existing);

    xmp::XmpPacket doc;
    if (!xmp::set_image_and_style_ids(summary, doc).ok()) return 0;
    const engine::edit_inference::PhotoInferenceResult result{
        .output = {.color_temp = 5600, .exposure = 0.25F, .contrast = -10},
        .auto_level = engine::edit_inference::AutoLevelPrediction{.degree = 3, .apply = true},
        .width = 300,
        .height = 200};
    if (!engine::edit_inference::apply_inference_settings(doc, result).ok()) return 0;
    // A camera-raw write keeps everything of the file it does not set; what it makes must
    // parse again too.
    {
        auto kept = doc.clone();
        auto again = xmp::parse_sidecar_text(text);
        if (!again.ok()) std::abort();  // the same text parses the same way twice
        if (kept.ok() &&
            engine::edit_inference::keep_unset_properties(std::move(*again), *kept).ok()) {
            auto text_kept = kept->to_string();
            // What the engine writes it reads again, within its bounds, with every node of
            // the file it did not set as the first read gave it.
            if (text_kept.ok() && xmp::check_sidecar_bounds(*text_kept).ok()) {
                auto reread = xmp::parse_sidecar_text(*text_kept);
                if (!reread.ok()) std::abort();
                if (untouched_nodes(*existing) != untouched_nodes(*reread)) std::abort();
            }
        }
    }
    // The snapshot goes into the parsed file itself, as a snapshot-only write does.
    (void)engine::edit_inference::write_inference_snapshot(*existing, &doc, result,
                                                           xmp::append_via_suffix("Fuzz"));
    auto written = existing->to_string();
    if (written.ok() && !xmp::try_from_str(*written).ok()) std::abort();
    return 0;
}
