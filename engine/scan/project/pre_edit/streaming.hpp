#pragma once
// The streaming tentative pre-edit: while a project is still scanned, a tentative styled
// JPEG of each RAW photo in the project's primary style, in the order of the user's
// attention, a bounded number at a time, giving way to the scan and to the styled requests
// the user waits for, and stopping after 20 failures in a row. What it leaves undone the
// final pass does; the claim registry keeps the two from rendering one photo at once.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/concurrency/stop.hpp"
#include "engine/scan/project/pre_edit/run_context.hpp"
#include "xmp/packet.hpp"

namespace tavo::ml {
class OnnxModelSlot;
}

namespace tavo::engine::scan::project::pre_edit {

class StyledRenderService;

inline constexpr const char* kStreamingTarget =
    "tavo_revera_engin::scan::project::pre_edit::streaming";

// An unsigned decimal setting: digits only, one leading "+" allowed before more digits, no
// overflow. None for anything else.
std::optional<std::uint64_t> parse_count_setting(std::string_view text);

// The streaming concurrency: TAVO_AI_PREEDIT_STREAM_PARALLEL when valid (at most 16; 0
// turns streaming off), else 2 x the styled lane width.
std::size_t streaming_concurrency(const char* env_value, std::size_t lane_width);

// How many renders may run while the client shows a large window:
// TAVO_AI_PREEDIT_FAST_STREAM_PARALLEL when valid (0 gives 1, at most 16), else from the
// lane width: 10 (5 while the project is scanned) from a width of 2, 5 (2) at 1.
std::size_t fast_stream_parallelism(const char* env_value, std::size_t lane_width, bool throttled);

// TAVO_AI_PREEDIT_FAST_COMMIT is exactly "true" or "1".
bool fast_commit_enabled(const char* env_value);

// Completes as soon as the styled-render service has no live work.
boost::asio::awaitable<void> wait_until_styled_service_idle(
    std::shared_ptr<StyledRenderService> service);

struct StreamingInputs {
    std::shared_ptr<PreEditRunContext> run;
    std::optional<xmp::XmpPacket> common_xmp;  // cloned into every render
    std::shared_ptr<ml::OnnxModelSlot> post_processor;
    base::StopToken cancel;
    std::size_t concurrency = 1;
    std::size_t lane_width = 1;
    // Set once the scan models have settled; each new render waits for it (looking every
    // 250 ms, for at most 300 s) so that the scan's own models load first. None: settled.
    std::shared_ptr<const std::atomic<bool>> models_ready;
};

struct StreamingCounts {
    std::uint64_t rendered = 0;
    std::uint64_t rendered_ahead = 0;
    std::uint64_t on_disk = 0;
    std::uint64_t claimed_elsewhere = 0;
    std::uint64_t failed = 0;
    std::uint64_t unstreamed = 0;
};

// The task, until every photo is streamed, it stops, or `cancel` fires and what runs has
// drained; ends with its summary line.
boost::asio::awaitable<StreamingCounts> run_streaming_pre_edit(StreamingInputs inputs);

}  // namespace tavo::engine::scan::project::pre_edit
