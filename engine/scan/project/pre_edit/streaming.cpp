/*
 * Streams tentative renders from one coordinating coroutine, which waits for a free slot, picks a
 * photo and spawns a render coroutine for it. Each render checks the disk, claims its (photo,
 * style) pair, renders, and reports one result through a channel. The coordinator alone changes
 * the remaining photos, the counts and the stop flag, as it drains that channel, so these need no
 * lock. It returns once nothing more may start and the spawned renders have reported. The small
 * setting helpers turn environment text and the lane width into its limits.
 */
#include "engine/scan/project/pre_edit/streaming.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/log.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/scan/project/pre_edit/final_pass.hpp"
#include "engine/scan/project/pre_edit/render_jpeg.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/scan/project/pre_edit/tentative.hpp"
#include "features/active_asset_priority.hpp"

namespace tavo::engine::scan::project::pre_edit {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kStreaming = 1;
constexpr std::uint8_t kStreamingAhead = 2;
// An answer of claim_pre_edit rather than a kind the stream stores, so it must differ from the
// kinds a claim can hold.
constexpr std::uint8_t kNewlyClaimed = 4;
// Bounds the counts read from the environment; the defaults worked out from the lane width do not
// use it.
constexpr std::size_t kMaxStreams = 16;
constexpr std::uint64_t kStopAfterFailures = 20;

// Requeue puts the photo back among the remaining ones, and Stop ends the starting of new renders.
// Failed counts towards the failure streak, and Rendered resets it.
enum class StreamOutcome : std::uint8_t {
    Rendered,
    OnDisk,
    ClaimedElsewhere,
    Requeue,
    Stop,
    Failed
};

struct Finished {
    base::Uuid asset_id;
    StreamOutcome outcome = StreamOutcome::Failed;
    bool ahead = false;
};

std::int64_t stream_ms(std::chrono::nanoseconds d) {
    // Negative durations become 0 and fractions are cut off: 1,999,999 ns gives 1 ms.
    return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Claims the pair for the stream: 4 when it is the caller's now, else the kind holding it.
std::uint8_t claim_pre_edit(ClaimRegistry& claims, const base::Uuid& asset, const base::Uuid& style,
                            std::uint8_t kind) {
    if (claims.try_claim(asset, style, kind)) return kNewlyClaimed;
    return claims.kind(asset, style).value_or(kNewlyClaimed);
}

// A streaming claim goes when its render did not come to a JPEG; an on-demand or
// final-pass claim is never the stream's to drop.
void release_stream_claim(ClaimRegistry& claims, const base::Uuid& asset, const base::Uuid& style) {
    const auto kind = claims.kind(asset, style);
    if (kind && (*kind == kStreaming || *kind == kStreamingAhead)) claims.release(asset, style);
}

// Parameters are taken by value because this coroutine outlives the loop round that spawned it.
// The permit travels in its frame, which is what keeps the slot taken during the render.
asio::awaitable<Finished> stream_one(std::shared_ptr<PreEditRunContext> run, base::Uuid asset_id,
                                     std::optional<xmp::XmpPacket> common_xmp,
                                     std::shared_ptr<ml::OnnxModelSlot> post_processor, bool ahead,
                                     base::AsyncSemaphore::Permit permit) {
    const auto& state = run->state();
    const auto style_id = state->style_id();
    Finished done{asset_id, StreamOutcome::Failed, ahead};
    const auto jpeg =
        styled_jpeg_path(state->edit_workspace_dir(), state->project_id, style_id, asset_id);
    auto exists = [jpeg] {
        std::error_code ec;
        return std::filesystem::exists(jpeg, ec);
    };
    auto on_disk = co_await base::run_blocking(*state->jpeg->blocking, std::move(exists),
                                               "streaming::jpeg_exists");
    // A check that itself failed counts as not on disk, so the photo goes on to be claimed and
    // rendered.
    if (on_disk.ok() && *on_disk) {
        done.outcome = StreamOutcome::OnDisk;
        co_return done;
    }
    if (claim_pre_edit(state->claims, asset_id, style_id, ahead ? kStreamingAhead : kStreaming) !=
        kNewlyClaimed) {
        done.outcome = StreamOutcome::ClaimedElsewhere;
        co_return done;
    }
    // Taken after the disk check and the claim, so the logged total covers the render call without
    // them.
    const auto start = Clock::now();
    TentativeInputs inputs{std::move(common_xmp), std::move(post_processor)};
    TentativeOptions options;
    options.skip_yield_checks = ahead;
    options.bulk_lane_requested = true;
    options.jpeg_ahead = true;
    auto out = co_await render_tentative_pre_edit(state, run->service()->live_lane_queries(),
                                                  asset_id, std::move(inputs), options);
    switch (out.kind) {
        // The claim is kept after a finished render, so a later try_claim on this pair fails until
        // somebody releases it.
        case TentativeOutcomeKind::Rendered: {
            done.outcome = StreamOutcome::Rendered;
            if (ahead) {
                const auto& t = out.timings;
                TAVO_INFO(kPreEditTarget,
                          "tentative pre-edit ready: asset={} style={} lane=streaming total_ms={} "
                          "intermediate_dng_ms={} inference_ms={} session_wait_ms={} xmp_ms={} "
                          "render_ms={} kind=ahead",
                          asset_id.to_hyphenated(), style_id.to_hyphenated(),
                          stream_ms(Clock::now() - start), stream_ms(t.intermediate_dng),
                          stream_ms(t.inference), stream_ms(t.session_wait), stream_ms(t.xmp),
                          stream_ms(t.render));
            }
            break;
        }
        case TentativeOutcomeKind::Yielded:
            done.outcome = StreamOutcome::Requeue;
            // Without this release the requeued photo would meet its own old claim on the next try
            // and end as ClaimedElsewhere.
            release_stream_claim(state->claims, asset_id, style_id);
            break;
        case TentativeOutcomeKind::Deferred:
            done.outcome = StreamOutcome::Stop;
            // Giving the pair back lets another path claim the photo after the stream has stopped.
            release_stream_claim(state->claims, asset_id, style_id);
            break;
        case TentativeOutcomeKind::Failed:
            done.outcome = StreamOutcome::Failed;
            release_stream_claim(state->claims, asset_id, style_id);
            TAVO_WARN(kStreamingTarget, "Streaming pre-edit failed for asset {} style {}: {}",
                      asset_id.to_hyphenated(), style_id.to_hyphenated(),
                      out.error ? out.error->chain() : std::string("unknown error"));
            if (ahead) run->service()->queue().record_render_failure(asset_id, style_id);
            break;
    }
    (void)permit;  // given back as the render ends
    co_return done;
}

}  // namespace

std::optional<std::uint64_t> parse_count_setting(std::string_view text) {
    // Strips one sign at most: "+12" gives 12, "+" is empty afterwards, and "++1" fails on its
    // second sign in the digit loop.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. At
        // 1844674407370955161 a next digit of 5 still fits the maximum 18446744073709551615, while
        // 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::size_t streaming_concurrency(const char* env_value, std::size_t lane_width) {
    if (env_value != nullptr) {
        // A valid "0" is returned as 0 and "40" as 16; text that does not parse falls through to
        // the default, which is 4 for a lane width of 2.
        if (auto n = parse_count_setting(env_value))
            return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxStreams));
    }
    return 2 * lane_width;
}

std::size_t fast_stream_parallelism(const char* env_value, std::size_t lane_width, bool throttled) {
    if (env_value != nullptr) {
        if (auto n = parse_count_setting(env_value))
            return *n == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxStreams));
    }
    const std::size_t base = throttled ? 5 : 10;
    // Multiplies before the integer division: width 1 gives 1 * 5 / 2 = 2 when throttled, where
    // halving the width first would give 0. Width 3 gives 15 unthrottled, cut to 10, and width 0
    // is raised to 1.
    const std::size_t x = lane_width * base / 2;
    return x == 0 ? 1 : std::min(x, base);
}

bool fast_commit_enabled(const char* env_value) {
    if (env_value == nullptr) return false;
    const std::string_view v(env_value);
    return v == "true" || v == "1";
}

asio::awaitable<void> wait_until_styled_service_idle(std::shared_ptr<StyledRenderService> service) {
    auto live = service->queue().subscribe_live_count();
    while (live.borrow() > 0) {
        // Awaited before the test: some optimising compilers mishandle a co_await inside a
        // condition.
        const auto changed = co_await base::async_changed(live);
        // A closed channel brings no further change, so the wait ends even if the last count seen
        // was above zero.
        if (changed == base::RecvStatus::Closed) co_return;
    }
}

asio::awaitable<StreamingCounts> run_streaming_pre_edit(StreamingInputs in) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto& run = in.run;
    const auto& state = run->state();
    const auto service = run->service();
    const auto& active = service->request_services().active_asset;
    const auto executor = co_await asio::this_coro::executor;
    const char* fast_env = std::getenv("TAVO_AI_PREEDIT_FAST_STREAM_PARALLEL");
    const bool fast_commit = fast_commit_enabled(std::getenv("TAVO_AI_PREEDIT_FAST_COMMIT"));

    std::unordered_set<base::Uuid> remaining;
    for (const auto& [asset_id, record] : state->raw_files) remaining.insert(asset_id);
    // Sized for the widest mode, as the semaphore lasts for the whole run while the limit is
    // worked out again in each round. With a concurrency of 4, lane width 2 and no override that
    // is max(4, 10) = 10 permits, even when the current limit is 1.
    auto permits = base::AsyncSemaphore::make(
        std::max(in.concurrency, fast_stream_parallelism(fast_env, in.lane_width, false)));
    // Unbounded, so a completion handler, which cannot await, can send without finding the channel
    // full.
    auto finished_channel = base::mpsc::unbounded<Finished>();
    auto finished_tx = std::move(finished_channel.first);
    auto finished_rx = std::move(finished_channel.second);
    // Renders spawned but not yet recorded, which includes those whose result still sits in the
    // channel.
    std::size_t in_flight = 0;
    StreamingCounts counts;
    std::uint64_t consecutive_failures = 0;
    bool stop = false;

    const auto record = [&](const Finished& f) {
        --in_flight;
        switch (f.outcome) {
            case StreamOutcome::Rendered:
                ++counts.rendered;
                if (f.ahead) ++counts.rendered_ahead;
                // A finished render alone breaks the streak. After 19 failures, a photo found on
                // disk leaves the count at 19, and the next failure stops the stream.
                consecutive_failures = 0;
                break;
            case StreamOutcome::OnDisk:
                ++counts.on_disk;
                break;
            case StreamOutcome::ClaimedElsewhere:
                ++counts.claimed_elsewhere;
                break;
            case StreamOutcome::Requeue:
                remaining.insert(f.asset_id);
                break;
            case StreamOutcome::Stop:
                stop = true;
                break;
            case StreamOutcome::Failed:
                ++counts.failed;
                // Equality logs the warning at the twentieth failure and not again for a
                // twenty-first from a render still in flight.
                if (++consecutive_failures == kStopAfterFailures) {
                    TAVO_WARN(kStreamingTarget,
                              "Streaming pre-edit stopping after {} consecutive failures; the "
                              "final pass covers the remaining assets",
                              consecutive_failures);
                    stop = true;
                }
                break;
        }
    };

    for (;;) {
        // Read again in each round, so the stream changes mode as the client's window crosses 12
        // photos or the scan starts or ends.
        const bool fast = service->queue().window_snapshot().size() >= 12;
        const bool scanning = service->project_is_scanning(state->project_id);
        const std::size_t limit = fast ? fast_stream_parallelism(fast_env, in.lane_width, scanning)
                                       : (scanning ? 1 : in.concurrency);
        const bool may_start =
            !remaining.empty() && !stop && !in.cancel.stop_requested() && in_flight < limit;
        // Stopping and cancelling block new starts but do not interrupt running renders; the loop
        // stays until their results are recorded.
        if (!may_start && in_flight == 0) break;

        std::optional<base::AsyncSemaphore::Permit> permit;
        if (may_start) {
            // The coroutine uses the closure's references after it suspends, so the closure has to
            // outlive the co_await below; as a local of this block it does.
            auto next_slot = [&]() -> asio::awaitable<std::optional<base::AsyncSemaphore::Permit>> {
                if (in.models_ready && !in.models_ready->load()) {
                    const auto waited_from = Clock::now();
                    asio::steady_timer look(executor);
                    while (!in.models_ready->load() &&
                           Clock::now() - waited_from < std::chrono::seconds(300)) {
                        look.expires_after(std::chrono::milliseconds(250));
                        co_await look.async_wait(asio::use_awaitable);
                    }
                }
                // A large window skips this wait and renders beside the live requests. The permit
                // is acquired last, so none is held while waiting for the models or for the
                // service to become idle.
                if (!fast) co_await wait_until_styled_service_idle(service);
                co_return co_await permits->acquire();
            };
            if (in_flight > 0) {
                // The first branch to finish cancels the others; index 0 is cancellation, 1 a slot
                // and 2 a finished render. Waking on a result matters because it may set the stop
                // flag or return a photo, so the conditions are tested anew before a start.
                auto woke = co_await (base::async_wait(in.cancel) || next_slot() ||
                                      base::async_wait_ready(finished_rx));
                if (woke.index() == 1) permit = std::get<1>(std::move(woke));
            } else {
                // With nothing in flight no result can arrive, so the channel is left out of the
                // wait.
                auto woke = co_await (base::async_wait(in.cancel) || next_slot());
                if (woke.index() == 1) permit = std::get<1>(std::move(woke));
            }
        } else {
            // At least one render is in flight here, otherwise the loop would have ended above, so
            // a result is sure to come.
            co_await base::async_wait_ready(finished_rx);
        }
        // Empties the channel without waiting, so that photos requeued by finished renders can
        // take part in the pick below.
        for (;;) {
            auto f = finished_rx.try_recv();
            if (f.status() != base::RecvStatus::Value) break;
            record(f.value());
        }
        if (!permit) continue;

        // Fetched afresh, because the wait for a slot may have been long and the user may have
        // moved on since the mode was chosen.
        const auto window = service->queue().window_snapshot();
        std::optional<base::Uuid> focus;
        std::vector<base::Uuid> reported;
        if (active) {
            focus = co_await active->active_asset();
            reported = co_await active->window();
        }
        auto next = pick_next_photo(remaining, run->raw_files_order(), focus, window, reported);
        // Leaving the round destroys the unused permit, which frees its slot.
        if (!next) continue;
        std::optional<xmp::XmpPacket> xmp;
        if (in.common_xmp) {
            // If cloning fails, the packet stays empty and the render goes ahead without the
            // common settings.
            if (auto copy = in.common_xmp->clone(); copy.ok()) xmp = std::move(copy).value();
        }
        // Raised before the spawn rather than inside the render, so the next round's limit counts
        // this render even if it has not begun to run.
        ++in_flight;
        asio::co_spawn(
            executor,
            stream_one(run, *next, std::move(xmp), in.post_processor, fast && fast_commit,
                       std::move(*permit)),
            [tx = finished_tx, asset = *next](std::exception_ptr failure, Finished done) mutable {
                // An exception leaves no usable result, so one is built from the captured id.
                // Without it, in_flight would never return to zero and the loop would wait
                // forever.
                if (failure) done = Finished{asset, StreamOutcome::Failed, false};
                (void)tx.try_send(std::move(done));
            });
    }
    // Photos still in the set when the loop ends, including those that yielded and were not picked
    // again.
    counts.unstreamed = remaining.size();
    TAVO_INFO(kStreamingTarget,
              "Streaming pre-edit finished for project {} style {}: rendered={} "
              "rendered_ahead={} on_disk={} claimed_elsewhere={} failed={} unstreamed={}",
              state->project_id.to_hyphenated(), state->style_id().to_hyphenated(), counts.rendered,
              counts.rendered_ahead, counts.on_disk, counts.claimed_elsewhere, counts.failed,
              counts.unstreamed);
    co_return counts;
}

}  // namespace tavo::engine::scan::project::pre_edit
