/*
 * Feeds assessed photos into a scene accumulator and flushes the scenes at the end. The coroutine
 * picks one of two clustering algorithms from the flags, the capabilities and the system check,
 * then builds the accumulator with a metadata prefetch already requested. Photos ready at the
 * start go in as one update; later ones arrive on the scene feed and are taken in batches until it
 * closes. A photo the accumulator refuses is sent back once for another assessment, and a second
 * refusal counts it as done without a scene. The sets of counted and retried ids span both phases.
 */
#include "engine/scan/project/scenes_task.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "capabilities/capabilities.hpp"
#include "feature-flags/settings.hpp"
#include "ml/program_hosts.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using data::AssetStatus;

constexpr const char* kTarget = "tavo_revera_engin::scan::project";

// The most feed messages one accumulator update takes: a fast assessments task is met
// with large batches, a slow one with single photos.
constexpr std::size_t kMaxBatch = 256;

// Doubled braces are fmt's escape for a literal one, so two flags logged as a and b give:
// FeatureFlags { inner: [a, b] }.
std::string flags_debug_form(const feature_flags::FeatureFlags& flags) {
    std::vector<std::string> members;
    for (const auto& flag : flags.snapshot()) members.push_back(flag.log_form());
    return fmt::format("FeatureFlags {{ inner: [{}] }}", fmt::join(members, ", "));
}

// The scenes stage's progress: the photos counted as done (accumulated, or never to reach
// a scene) against the work list.
struct SceneProgress {
    ProjectProgressCounter counter;
    std::unordered_set<base::Uuid> counted;

    // Counting is by id, so a photo that comes through the feed twice moves the progress once.
    void count(const base::Uuid& id) { counted.insert(id); }
    // Capped at the total fixed from the work list: with a total of 10 and 11 distinct ids
    // counted, 10 is reported.
    void report() { counter.update(std::min<std::uint64_t>(counter.total, counted.size())); }
};

// A photo gets one more assessment per scan; false when it already had one or the
// assessments task is gone, and the photo is then skipped.
bool request_retry(std::unordered_set<base::Uuid>& retried, base::mpsc::Sender<base::Uuid>& retries,
                   const base::Uuid& id, const base::Error& error) {
    // The second failure of a photo stops here; otherwise one that keeps failing could circle
    // between this task and the assessments.
    if (!retried.insert(id).second) {
        TAVO_WARN(kTarget, "Asset {} has already been retried once, not retrying again", id);
        return false;
    }
    TAVO_WARN(kTarget, "Requesting retry for asset {} due to error: {}", id, error.chain());
    // The send does not wait. When it fails, the caller must count the photo itself, since no
    // second assessment will bring it back through the feed.
    if (retries.try_send(id) != base::SendStatus::Sent) {
        TAVO_ERROR(kTarget, "Failed to send retry request for asset {}: {}", id,
                   "the assessments task has ended (retry channel closed)");
        return false;
    }
    return true;
}

// Photos that will never reach a scene still count for the duplicates stage, which
// otherwise counts the photos of finished scenes. Nothing waits for the answer.
void request_duplicates_count(const ScanContext& context, const base::Uuid& project_id,
                              bool enabled, const std::vector<base::Uuid>& ids) {
    // With no skipped photos no message is sent, so callers can pass their list unchecked.
    if (!enabled || ids.empty()) return;
    if (context.duplicate_requests.try_send(
            DuplicateDetectionRequest::count(context, project_id, ids)) != base::SendStatus::Sent) {
        TAVO_WARN(kTarget,
                  "Failed to enqueue {} skipped asset(s) for the duplicates count of project {}: "
                  "{}",
                  ids.size(), project_id, "the duplicate-detection task has stopped");
    }
}

bool dodid_chosen(const ScanContext& context, const feature_flags::FlagSet& snapshot,
                  bool os_floor_met) {
    // All four conditions must hold, and one miss means Reroze++. The null test on the
    // capabilities has to stay before the call through them, so a context without any also ends up
    // with Reroze++.
    return snapshot.first_config<feature_flags::ScenePlusPlus26Config>() != nullptr &&
           context.capabilities &&
           context.capabilities->has(capabilities::capability::kSceneSemanticTagging) &&
           os_floor_met;
}

}  // namespace

std::unique_ptr<scene::SceneAccumulator> build_scene_accumulator(SceneAccumulatorChoice choice) {
    if (choice.algorithm == SceneAlgorithm::DodidPlusPlus26) {
        // Read before the call below moves choice.common away, because the order in which function
        // arguments are evaluated is not fixed.
        const bool learn2rank = choice.common.learn2rank.enabled;
        // A choice without Dodid++26 parameters gets those built from default settings instead of
        // failing.
        auto parameters =
            choice.dodid ? std::move(*choice.dodid) : scene::scene_plus_plus_26_parameters({});
        return std::make_unique<scene::ScenePlusPlus26Accumulator>(
            std::move(parameters), std::move(choice.common), std::move(choice.context),
            choice.project_id, learn2rank, choice.per_scene_duplicates, std::move(choice.prefetch));
    }
    return std::make_unique<scene::ScenesPlusPlusAccumulator>(
        std::move(choice.common), std::move(choice.context), choice.project_id,
        choice.per_scene_duplicates, std::move(choice.prefetch));
}

asio::awaitable<base::Result<ProjectProgressCounter>> scenes_task(ScenesTaskInputs in) {
    // Named: some optimising compilers destroy a temporary written inside co_await twice.
    ScenesTaskServices services;
    co_return co_await scenes_task(std::move(in), std::move(services));
}

asio::awaitable<base::Result<ProjectProgressCounter>> scenes_task(ScenesTaskInputs in,
                                                                  ScenesTaskServices services) {
    const std::shared_ptr<const ScanContext> context_ref = in.context;
    // Stays valid across suspensions because context_ref, kept in the coroutine frame, shares
    // ownership of the context.
    const ScanContext& context = *context_ref;
    const base::Uuid project_id = in.project_id;

    // Spans belong to a thread, so they cover only the stretches between suspensions.
    auto span = [] {
        return std::make_unique<base::log::Span>(Level::Info, kTarget, "scenes_task");
    };
    auto updates_span = [] {
        return std::make_unique<base::log::Span>(Level::Info, kTarget, "scenes_task_updates");
    };

    const std::optional<asio::any_io_executor> executor = co_await asio::this_coro::executor;

    // The algorithm, and its accumulator.
    const bool os_floor_met = services.os_floor_met.value_or(ml::program::os_floor_met_by_system());
    SceneAccumulatorChoice choice;
    {
        const auto open = span();
        TAVO_INFO(kTarget, "feature_flags: {}", flags_debug_form(context.flags));
        // One snapshot serves both the decision and the Dodid++26 parameters, so the two cannot
        // disagree if a flag changes in between.
        const feature_flags::FlagSet snapshot = context.flags.snapshot();
        feature_flags::ScenesPlusPlusSettings reroze;
        if (dodid_chosen(context, snapshot, os_floor_met)) {
            TAVO_INFO(kTarget, "Using Dodid++26 clustering algorithm");
            choice.algorithm = SceneAlgorithm::DodidPlusPlus26;
            choice.dodid = scene::scene_plus_plus_26_parameters(
                feature_flags::scene_plus_plus_26_settings(snapshot));
        } else {
            TAVO_INFO(kTarget, "Using Reroze++ clustering algorithm");
            reroze = feature_flags::scenes_plus_plus_settings(context.flags.snapshot());
        }
        // Reads config.yml: blocking, inline, like the scan's other short database steps.
        const auto learn2rank = scene::load_learn2rank_scene_settings(context.flags);
        // Requested before the sort and the accumulator's construction; the handle travels in the
        // choice to whichever accumulator is built.
        choice.prefetch = services.prefetch(executor, context_ref, in.assets);
        std::vector<scene::SceneAssetRef> view;
        view.reserve(in.assets.size());
        for (const auto& asset : in.assets) view.push_back({asset.id, asset.path});
        // Photos with equal paths keep their work list order, which makes the result the same on
        // each run over the same list.
        std::stable_sort(view.begin(), view.end(),
                         [](const scene::SceneAssetRef& a, const scene::SceneAssetRef& b) {
                             return a.path < b.path;  // byte order
                         });
        choice.common = scene::build_accumulator_common(std::move(view), reroze, learn2rank);
    }
    choice.context = context_ref;
    choice.project_id = project_id;
    choice.per_scene_duplicates = in.per_scene_duplicates;
    // The choice is moved from here on, so whatever the rest of the task needs comes from in,
    // context or project_id.
    std::unique_ptr<scene::SceneAccumulator> accumulator =
        services.make_accumulator(std::move(choice));

    std::unordered_set<base::Uuid> retried;
    SceneProgress progress{
        scan_stage_counter(context, project_id, ProgressStage::Scenes, in.assets.size()), {}};

    // The photos already ready for scenes when the scan started, in one update.
    {
        // Pointers into in.assets, which lives in the coroutine frame and is not changed while the
        // update is suspended.
        std::vector<const data::Asset*> ready;
        for (const auto& asset : in.assets) {
            if (asset.status.contains(AssetStatus::METADATA_AND_FACES_FOUND))
                ready.push_back(&asset);
        }
        const scene::SceneUpdateFailures failures = co_await accumulator->update(ready);
        const auto open = span();
        for (const data::Asset* asset : ready) {
            // A failed photo is not counted yet. With 5 ready and 1 sent for reassessment, 4 are
            // reported now, and the fifth is added when the feed brings it back.
            if (!failures.contains(asset->id)) progress.count(asset->id);
        }
        std::vector<base::Uuid> skipped;
        for (const auto& [id, error] : failures) {
            TAVO_WARN(kTarget,
                      "Initial scene accumulation for asset {} failed: {}, requesting "
                      "reassessment",
                      id, error.chain());
            if (!request_retry(retried, in.retries, id, error)) skipped.push_back(id);
        }
        // Only photos with no retry pending are in this list; leaving them out would keep the
        // stage short of its total.
        for (const auto& id : skipped) progress.count(id);
        progress.report();
        request_duplicates_count(context, project_id, in.per_scene_duplicates, skipped);
        TAVO_INFO(kTarget,
                  "Existing assets initialised in scene accumulator, streaming further asset "
                  "updates");
    }

    // The photos the assessments task finishes, in batches of what has queued up.
    for (;;) {
        // Suspends until there is at least one message, so a batch is never empty.
        auto first = co_await base::async_recv(in.scene_feed);
        if (!first.ok()) break;  // closed and drained
        std::vector<assessments::SceneFeedMessage> batch;
        batch.push_back(std::move(first).value());
        // Takes only what is already queued, without waiting for more. With 300 messages waiting,
        // this batch takes 256 and the next one the other 44.
        while (batch.size() < kMaxBatch) {
            auto next = in.scene_feed.try_recv();
            if (!next.ok()) break;
            batch.push_back(std::move(next).value());
        }

        // These pointers lead into batch, so it must be full before the first is taken: a later
        // push_back could reallocate and leave them dangling.
        std::vector<const data::Asset*> updated;
        std::vector<base::Uuid> skipped;
        for (const auto& message : batch) {
            // A message marked Completed but carrying no asset is treated like a skipped photo, as
            // there is nothing to accumulate.
            if (message.kind == assessments::SceneFeedMessage::Kind::Completed && message.asset) {
                updated.push_back(&*message.asset);
            } else {
                skipped.push_back(message.asset_id);
            }
        }
        // A batch of nothing but skipped photos still makes this call, with an empty list.
        const scene::SceneUpdateFailures failures = co_await accumulator->update(updated);
        const auto open = updates_span();
        for (const data::Asset* asset : updated) {
            if (!failures.contains(asset->id)) progress.count(asset->id);
        }
        // Reports the accumulated photos first; the second report below adds those given up on in
        // this batch.
        progress.report();
        for (const auto& [id, error] : failures) {
            TAVO_WARN(kTarget, "Failed to run scene update for asset {}: {}", id, error.chain());
            // A photo that failed in the initial update is already in retried, so failing again
            // here puts it straight into skipped.
            if (!request_retry(retried, in.retries, id, error)) skipped.push_back(id);
        }
        for (const auto& id : skipped) progress.count(id);
        progress.report();
        request_duplicates_count(context, project_id, in.per_scene_duplicates, skipped);
    }

    // Reached only once the feed is closed and drained, so no further photo can join a scene after
    // the flush.
    auto flushed = co_await accumulator->flush();
    const auto open = span();
    // A failed flush is the one error this task returns itself; failures of single photos are
    // logged and end in a retry or a skip.
    if (!flushed.ok()) co_return std::move(flushed).error().context("final scene flush failed");
    TAVO_INFO(kTarget, "scenes task is finished");
    co_return std::move(progress.counter);
}

}  // namespace tavo::engine::scan::project
