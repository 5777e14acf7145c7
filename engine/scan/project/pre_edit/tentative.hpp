#pragma once
// The tentative pre-edit of one photo: its intermediate DNG, the style's edit model run on
// it, the predicted settings written as the photo's pre-edit XMP and the styled JPEG
// rendered from that XMP. Tentative, because the style's final pass later edits all the
// project's photos together and then owns the pre-edit XMPs: while it writes them a
// tentative render defers, or, for a photo the user is looking at, renders from a detached
// "<asset>.live.xmp" that it removes again; once they exist the JPEG is rendered from the
// final XMP without running the model.
//
// A render running ahead of the user gives way to a styled request the user waits for, at
// three points: before the intermediate DNG, before the inference and before the XMP write.
//
// Names used elsewhere for the same things: tentative_edit_inference = infer_single_image,
// live_lane_covers = should_yield, has_live_request = is_wanted_nearby.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/scan/project/pre_edit/state.hpp"
#include "xmp/packet.hpp"

namespace tavo::ml {
class OnnxModelSlot;
}

namespace tavo::engine::scan::project::pre_edit {

// What a background render asks of the styled-request queue; each answer may be out of
// date by the time it is used.
class LiveLaneQueries {
  public:
    virtual ~LiveLaneQueries() = default;
    // A client waits for a styled render this render must give way to.
    [[nodiscard]] virtual bool should_yield(const base::Uuid& asset_id,
                                            const base::Uuid& style_id) const = 0;
    // The photo is still wanted near the photo the user is viewing.
    [[nodiscard]] virtual bool is_wanted_nearby(const base::Uuid& asset_id,
                                                const base::Uuid& style_id) const = 0;
};

// The five stage times of a render, zero for a stage it did not run.
struct TentativeTimings {
    std::chrono::nanoseconds intermediate_dng{0};
    std::chrono::nanoseconds inference{0};  // preparation + prediction + after the prediction
    std::chrono::nanoseconds session_wait{0};
    std::chrono::nanoseconds xmp{0};
    std::chrono::nanoseconds render{0};
};

enum class TentativeOutcomeKind : std::uint8_t {
    Rendered = 0,  // a styled JPEG was written
    Yielded = 1,   // a live request covers the photo: its own render does it
    Deferred = 2,  // the final pass writes the XMPs and nobody near wants the photo
    Failed = 3,
};

struct TentativeOutcome {
    TentativeOutcomeKind kind = TentativeOutcomeKind::Failed;
    TentativeTimings timings;          // Rendered
    std::optional<base::Error> error;  // Failed; its outermost context names the step
};

// A tentative inference of one photo, with its step counters in whole milliseconds.
struct TentativeInference {
    TentativeInferenceResult result;
    std::uint64_t preparation_ms = 0;
    std::uint64_t prediction_ms = 0;
    std::uint64_t post_prediction_ms = 0;
    std::uint64_t session_wait_ms = 0;
};

// The edit model of the state's style on the photo's intermediate DNG: inference images of
// 400 pixels in the lane decided for the pair, the prediction, the clustering features
// through `post_processor` (the cluster-embedding model) and the straightening unless the
// photo's sidecar holds a crop. A common XMP of the style that does not parse fails it.
boost::asio::awaitable<base::Result<TentativeInference>> tentative_edit_inference(
    std::shared_ptr<ProjectPreEditState> state, std::shared_ptr<ml::OnnxModelSlot> post_processor,
    base::Uuid asset_id, std::filesystem::path raw_path, std::filesystem::path dng_path,
    bool bulk_lane_requested);

struct TentativeInputs {
    // The base of the written XMP (the style's parsed common XMP); none: an empty one.
    std::optional<xmp::XmpPacket> common_xmp;
    std::shared_ptr<ml::OnnxModelSlot> post_processor;
};

struct TentativeOptions {
    bool skip_yield_checks = false;    // running ahead of the user: never give way
    bool bulk_lane_requested = false;  // the converter's background lane, unless a user waits
    bool jpeg_ahead = false;           // the styled JPEG's own lane choice
};

// The four outcomes and their stage times; every failure is an outcome. `queries` none:
// nothing is live, so nothing yields and a render during the final pass defers. Dropped at
// a suspension point, it gives back every lock and hold it took.
boost::asio::awaitable<TentativeOutcome> render_tentative_pre_edit(
    std::shared_ptr<ProjectPreEditState> state, std::shared_ptr<const LiveLaneQueries> queries,
    base::Uuid asset_id, TentativeInputs inputs, TentativeOptions options);

// "<asset id>.xmp" becomes "<asset id>.live.xmp".
std::filesystem::path detached_xmp_path(const std::filesystem::path& xmp_path);

}  // namespace tavo::engine::scan::project::pre_edit
