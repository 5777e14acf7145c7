/*
 * Pairs photos with styles, infers one pair per coroutine, and drives many such coroutines under a
 * limit. The driver spawns a task per item; the task awaits the inference and sends its outcome
 * into an unbounded channel, and the driver receives from that channel and calls the callback. The
 * counters that bound the work belong to the driver's frame alone, so the tasks touch none of them
 * and need no lock.
 */
#include "engine/edit_inference/items.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/log.hpp"
#include "engine/edit_inference/support.hpp"

namespace tavo::engine::edit_inference {

namespace fs = std::filesystem;

namespace {

// The native strings are compared first, and the normalised copies are built only when those
// differ. "a/./b" and "a/b" match through the second test. The comparison is purely lexical: the
// disk is not asked, so a link and its target stay two photos.
bool same_photo(const fs::path& a, const fs::path& b) {
    return a.native() == b.native() || a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::vector<InferenceWorkItem> build_work_list(std::span<const fs::path> files,
                                               std::span<const ResolvedStyle> styles,
                                               std::span<const PrecomputedKey> precomputed) {
    std::vector<InferenceWorkItem> work;
    work.reserve(files.size() * styles.size());
    for (const auto& file : files) {
        for (const auto& style : styles) {
            // The style id is compared before the paths because it is the cheaper test. With
            // nothing precomputed any_of is false and the pair is kept.
            const bool done =
                std::any_of(precomputed.begin(), precomputed.end(), [&](const auto& k) {
                    return k.style_id == style.style_id && same_photo(k.file, file);
                });
            if (!done) work.push_back({file, style});
        }
    }
    return work;
}

boost::asio::awaitable<ItemOutput> perform_edit_inference(
    std::shared_ptr<const InferenceServices> services, InferenceWorkItem item,
    std::optional<std::uint32_t> image_size, bool auto_rotation, ImageSourceResolver resolver) {
    const auto start = std::chrono::steady_clock::now();
    InferenceTimings timings;
    // The item moves into the output here, so the code below must read out.item and no longer the
    // parameter. The placeholder error is replaced on each path below.
    ItemOutput out{base::Error("not run"), std::move(item), {}};

    std::optional<fs::path> source;
    bool resolved = true;
    if (resolver) {
        auto answer = co_await resolver(out.item.file);
        if (answer.ok()) {
            // A resolver may succeed with no path; the source then stays empty and the pipeline
            // renders the photo itself.
            source = std::move(answer).value();
        } else {
            out.result =
                std::move(answer).error().context("Failed to resolve inference image source");
            resolved = false;
        }
    }
    if (resolved) {
        const ImageInferenceItem request{.image_size = image_size,
                                         .style = out.item.style,
                                         .image_source = source,
                                         .auto_rotation = auto_rotation};
        std::optional<base::log::Span> span(std::in_place, base::log::Level::Info, kInferenceTarget,
                                            "perform_edit_inference");
        auto result = co_await infer_image_edit(*services, request, out.item.file, timings);
        span.reset();
        if (result.ok()) {
            out.result = std::move(result).value();
        } else {
            out.result = std::move(result).error().context("Failed to infer edit parameters");
        }
    }
    // One entry per item, pushed for failures too and covering the resolver's time. The pipeline
    // itself adds nothing to item_times.
    timings.item_times.push_back(elapsed_millis(start));
    out.timings = std::move(timings);
    co_return out;
}

boost::asio::awaitable<void> run_items(std::shared_ptr<const InferenceServices> services,
                                       std::vector<InferenceWorkItem> work, std::size_t parallelism,
                                       base::StopToken cancelled,
                                       std::optional<std::uint32_t> image_size, bool auto_rotation,
                                       ImageSourceResolver resolver,
                                       std::function<void(ItemOutput)> on_finished) {
    // With a limit of zero no item would ever be taken, and the loop would end at once with the
    // whole list undone.
    parallelism = std::max<std::size_t>(parallelism, 1);
    auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = base::mpsc::unbounded<ItemOutput>();
    std::size_t next = 0;
    std::size_t in_flight = 0;
    bool taking = true;
    for (;;) {
        while (taking && in_flight < parallelism) {
            // Tested before each take, so a stop request is noticed when the driver next tries to
            // fill a slot.
            if (cancelled.stop_requested() || next == work.size()) {
                taking = false;  // the rest of the list is dropped
                break;
            }
            InferenceWorkItem item = std::move(work[next++]);
            TAVO_DEBUG(kInferenceTarget, "inferring item {}", item.file.string());
            ++in_flight;
            // The task owns what it needs by value, and the lambda is mutable so that the item can
            // be moved on. With a limit of 2 and three items, items 0 and 1 start, the first to
            // finish frees a slot for item 2, and then the list is used up.
            auto body = [services, item = std::move(item), image_size, auto_rotation, resolver,
                         sender = tx]() mutable -> boost::asio::awaitable<void> {
                auto done = co_await perform_edit_inference(services, std::move(item), image_size,
                                                            auto_rotation, resolver);
                (void)sender.send(std::move(done));
            };
            (void)base::spawn_task(executor, std::move(body), "perform_edit_inference");
        }
        // Leaving only at zero in flight lets the started items be received after taking has
        // stopped.
        if (in_flight == 0) break;
        // A finished item, or a cancellation that stops the taking.
        auto got = co_await base::async_recv(rx);
        if (!got.ok()) break;
        --in_flight;
        // Runs before the next item is taken, so a slow callback delays the refill of the free
        // slot.
        on_finished(std::move(got).value());
    }
}

}  // namespace tavo::engine::edit_inference
