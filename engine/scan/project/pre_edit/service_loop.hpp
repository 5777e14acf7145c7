#pragma once
// The styled-render service's loop and its serving of claimed styled requests: the render of one
// claimed (photo, style) target with its result line, and the serve task's handling of the outcome,
// which settles the request, leaves it queued, or asks for it again after 2, 4, 8 and 16 s when a
// client still waits for a render that failed.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/concurrency/semaphore.hpp"
#include "base/concurrency/stop.hpp"
#include "base/uuid.hpp"
#include "engine/scan/project/pre_edit/render_jpeg.hpp"
#include "engine/scan/project/pre_edit/styled_queue.hpp"
#include "engine/scan/project/pre_edit/tentative.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::scan::project::pre_edit {

class StyledRenderService;

// What one serve came to: finished, gave way (the request stays queued), or failed while a
// client waits (asked again after a back-off).
enum class ServeOutcome : std::uint8_t { Done = 0, Yielded = 1, Failed = 2 };

// The serve's figures for the result line.
struct StyledServeStats {
    std::string_view model_source;  // "pass", "cache" or "loaded"
    QueueInstant claimed_at;
    std::string_view kind;
    std::size_t queued_live = 0;
    std::size_t queued_spec = 0;
    std::size_t queued_demoted = 0;
    std::chrono::nanoseconds spec_oldest{0};
    std::chrono::nanoseconds setup{0};
    std::chrono::nanoseconds model_load{0};
};

// Each style's parsed common XMP for the model it was parsed from.
class CommonXmpCache {
  public:
    // A copy of the style's document when it was parsed from `model_id`'s text; else the
    // text parsed (and kept for the model). None: the text does not parse (logged).
    std::optional<xmp::XmpPacket> common_xmp(const base::Uuid& style_id, const base::Uuid& model_id,
                                             const std::string& text);
    [[nodiscard]] std::size_t size() const;

  private:
    struct Entry {
        base::Uuid model_id;
        std::shared_ptr<const xmp::XmpPacket> document;
    };
    mutable std::mutex m_mu;
    std::unordered_map<base::Uuid, Entry> m_entries;
};

// Renders a claimed target of `context` through its tentative pre-edit on the interactive
// lane, logs its result line, removes the served queue entry (unless the render gave way)
// and releases the claim unless it rendered. Failed only when a client asked for the
// request; every failure is counted for the pair.
boost::asio::awaitable<ServeOutcome> render_claimed_target(
    std::shared_ptr<StyledQueue> queue, std::shared_ptr<ProjectPreEditState> context,
    base::Uuid asset_id, base::Uuid style_id, std::shared_ptr<CommonXmpCache> common_xmps,
    std::shared_ptr<ml::OnnxModelSlot> post_processor, std::optional<StyledServeStats> stats);

// What an on-demand serve renders with beyond the service: the styled-JPEG context of the
// engine (its project is set per serve), where inference DNGs are cached, the parsed
// common XMPs and the edit-inference post-processor (none: the render goes without it).
struct StyledServeResources {
    std::shared_ptr<const PreEditJpegContext> jpeg;
    std::filesystem::path derived_data_dir;
    std::shared_ptr<CommonXmpCache> common_xmps = std::make_shared<CommonXmpCache>();
    std::shared_ptr<ml::OnnxModelSlot> post_processor;
    // The service loop builds the post-processor with it on its first claim (a failure
    // drops that claim, and the next claim tries again); unset: `post_processor` as given.
    std::function<base::Result<std::shared_ptr<ml::OnnxModelSlot>>()> build_post_processor;
    // Whether a RAW file embeds a large JPEG preview; unset: the image library's check.
    std::function<base::Result<bool>(const std::filesystem::path&)> has_large_jpeg_preview;
    // How long the styled preview the user has open waits for the photo's full-size JPEG
    // when its RAW embeds no large preview.
    std::chrono::milliseconds full_size_wait{4000};
};

// Prepares the photo's intermediate DNG in the interactive lane ahead of its styled
// render; nothing when the photo is unknown, has its styled file of the style on disk
// already or has no readable RAW file. Failures are logged.
boost::asio::awaitable<void> prefetch_intermediate_dng(std::shared_ptr<StyledRenderService> service,
                                                       base::Uuid asset_id,
                                                       data::PreEditStyle style);

// Serves one claimed request: nothing to do when the photo is unknown or its styled file
// is on disk; the project's running pass renders it when that pass holds the photo in
// the style; otherwise the style's model is had and the photo rendered through a context
// of its own. Yielded when a live request should go first.
boost::asio::awaitable<ServeOutcome> serve_styled_request(
    std::shared_ptr<StyledRenderService> service, StyledServeResources resources,
    ClaimedStyledRequest claim);

// The service's loop until `shutdown`: serves the queued requests, the most urgent first
// and one photo at a time, and warms the styles of each requested project (their models
// loaded or downloaded in the background). One loop per service; a second one returns at
// once. Warm requests sent after it ended are dropped.
boost::asio::awaitable<void> run_styled_service(std::shared_ptr<StyledRenderService> service,
                                                base::StopToken shutdown);

// How a serve task serves its claim, and how it waits before asking again.
struct ServeTaskEnvironment {
    std::function<boost::asio::awaitable<ServeOutcome>(ClaimedStyledRequest)> serve;
    std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;  // none: a timer
    // The photo in focus when a failed request is asked again.
    std::function<boost::asio::awaitable<std::optional<base::Uuid>>()> active_asset;
};

// The serve task of one claim: serves it (an escaping exception is logged and settles the
// claim), then settles, releases or re-asks, and gives the slot back. A re-ask runs in a
// task of its own and outlives the serve.
boost::asio::awaitable<void> serve_claim(std::shared_ptr<StyledQueue> queue,
                                         ServeTaskEnvironment environment,
                                         ClaimedStyledRequest claim,
                                         base::AsyncSemaphore::Permit permit);

// Asks for the request again after `delay`, live or speculative by the focus of that moment.
boost::asio::awaitable<void> requeue_after(std::shared_ptr<StyledQueue> queue,
                                           ServeTaskEnvironment environment,
                                           std::chrono::seconds delay, base::Uuid asset_id,
                                           data::PreEditStyle style, StyledRequestKind kind);

// The queue as the tentative render asks it.
class QueueLiveLane final : public LiveLaneQueries {
  public:
    explicit QueueLiveLane(std::shared_ptr<const StyledQueue> queue) : m_queue(std::move(queue)) {}
    [[nodiscard]] bool should_yield(const base::Uuid& asset_id,
                                    const base::Uuid& style_id) const override {
        return m_queue->should_yield(asset_id, style_id);
    }
    [[nodiscard]] bool is_wanted_nearby(const base::Uuid& asset_id,
                                        const base::Uuid& style_id) const override {
        return m_queue->is_wanted_nearby(asset_id, style_id);
    }

  private:
    std::shared_ptr<const StyledQueue> m_queue;
};

}  // namespace tavo::engine::scan::project::pre_edit
