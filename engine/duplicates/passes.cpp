/*
 * Runs the duplicate cascade over a set of photos and passes the outcome on to be grouped and
 * stored, either for the photos of one scene or for the scenes around a single photo. Both passes
 * take a connection, work out the thresholds, sort the photos by capture time, fill the lookups,
 * run the cascade on ModelStages and end in finish_pass. ModelStages binds the cascade's steps to
 * that connection and to one shared store of decoded photos, so it must not outlive the pass. The
 * per-scene pass carries a memo between calls, valid only while the thresholds stay equal; the
 * incremental pass uses none. A stop seen after the cascade ends either pass with an error before
 * finish_pass.
 */
#include "engine/duplicates/passes.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "config/app_support.hpp"
#include "config/overlays.hpp"
#include "engine/duplicates/face_loading.hpp"
#include "engine/duplicates/gaze.hpp"
#include "engine/duplicates/groups.hpp"
#include "engine/duplicates/pose.hpp"
#include "engine/duplicates/segmentation.hpp"
#include "engine/duplicates/shared_decodes.hpp"
#include "engine/duplicates/stage_context.hpp"
#include "engine/duplicates/storage.hpp"
#include "ml/duplicate_models.hpp"
#include "query/assets.hpp"
#include "query/scenes.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::duplicates {
namespace {

using base::Result;
using base::Uuid;

// The file name that orders photos of equal capture time.
std::string_view file_name(const data::Asset& asset) {
    // The returned view points into asset.path, so it is good only while the asset lives
    // unchanged. "trip/day1/b.jpg" gives "b.jpg", and a path without a slash is returned whole.
    const std::string_view path = asset.path;
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The stages of the cascade on the loaded models, all on the pass's one connection.
class ModelStages final : public CascadeStages {
  public:
    ModelStages(DuplicateStageContext stage, SegmentationContext segmentation)
        : stage_(stage), segmentation_(std::move(segmentation)) {
        // The members' default initialisers have run by now, so the pointers are set. Both
        // contexts get the same decode store, which is how a photo decoded for one stage serves
        // the next. The store sits on the heap, so its address does not depend on where this
        // object lies.
        stage_.decodes = decodes_.get();
        stage_.pose_ahead = pose_ahead_.get();
        segmentation_.decodes = decodes_.get();
    }

    void load_faces(std::span<const data::Asset> assets, FaceTable& faces) override {
        // The namespace qualifier is needed: inside the class the bare name finds this member,
        // which hides the free function.
        duplicates::load_faces(*stage_.conn, assets, faces);
    }
    void populate_gaze(const AssetIdSet& ids, FaceTable& faces) override {
        duplicates::populate_gaze(stage_, ids, faces);
    }
    void populate_pose(const AssetIdSet& ids, FaceTable& faces) override {
        duplicates::populate_pose(stage_, ids, faces);
    }
    bool ensure_foreground_masks(const AssetIdSet& ids, ForegroundTable& masks) override {
        // The exchange empties ahead_ whatever finish returns, so masks begun early are used for
        // one request at most. If finish returns false, the object is destroyed at the end of this
        // if statement, before the direct computation below starts.
        if (auto ahead = std::exchange(ahead_, nullptr); ahead && ahead->finish(ids, masks)) {
            return true;
        }
        return duplicates::ensure_foreground_masks(segmentation_, ids, masks);
    }
    void foresee_foreground_masks(const AssetIdSet& candidates) override {
        // The first call starts work on the candidates, and later calls narrow that same work to
        // the pairs' remaining photos. Once ensure_foreground_masks has taken the object, the next
        // call starts afresh.
        if (ahead_) {
            ahead_->narrow(candidates);
        } else {
            ahead_ = std::make_unique<ForegroundMasksAhead>(segmentation_, candidates);
        }
    }

  private:
    // Both contexts hold plain pointers to the connection, which the pass owns and must keep until
    // this object is gone.
    DuplicateStageContext stage_;
    SegmentationContext segmentation_;
    // Gaze, pose and segmentation decode the same photos whole: each photo once.
    std::unique_ptr<SharedDecodes> decodes_ = std::make_unique<SharedDecodes>();
    // The poses gaze infers while each photo's decode is at hand, for pose to take.
    std::unique_ptr<PoseAhead> pose_ahead_ = std::make_unique<PoseAhead>();
    // The masks begun beside gaze and pose; it reads segmentation_, so it goes first.
    std::unique_ptr<ForegroundMasksAhead> ahead_;
};

ModelStages stages_for(db::Connection& conn, const PassEnvironment& environment,
                       const features::DuplicateThresholds& thresholds) {
    // Without loaded models each model pointer is null, while the connection, thresholds, stop and
    // workers are still filled in.
    const auto* models = environment.models;
    // The values are matched to fields by position, so a change in the field order of
    // DuplicateStageContext must be repeated here. The decode store and the early poses are left
    // out because the ModelStages constructor sets them.
    DuplicateStageContext stage{&conn,
                                models ? models->gaze() : nullptr,
                                models ? models->body_detection() : nullptr,
                                models ? models->pose_estimation() : nullptr,
                                thresholds.pose.phantom_keypoint_entropy_max,
                                thresholds.faces.face_mssv_min,
                                environment.stop,
                                environment.workers};
    const bool birefnet =
        environment.flags != nullptr && features::uses_birefnet_foreground(*environment.flags);
    SegmentationContext segmentation{&conn,
                                     models ? models->foreground_segmenter() : nullptr,
                                     birefnet,
                                     {},
                                     environment.workers,
                                     environment.stop};
    // The braces build the result directly in the caller's variable, so no ModelStages is moved
    // after its constructor has run.
    return {stage, std::move(segmentation)};
}

void fill_isos(CascadeLookups& lookups, std::span<const data::Asset> assets) {
    for (const auto& asset : assets) {
        // A photo without an ISO gets no entry, which keeps "unknown" distinct from a value of 0.
        if (asset.iso) lookups.isos[asset.id] = *asset.iso;
    }
}

// Keeps the order of the assets, so ids taken after sort_for_pass are in capture order.
std::vector<Uuid> ids_of(std::span<const data::Asset> assets) {
    std::vector<Uuid> ids;
    ids.reserve(assets.size());
    for (const auto& asset : assets) ids.push_back(asset.id);
    return ids;
}

Result<std::vector<data::Scene>> read_scene_rows(db::Connection& conn, std::span<const Uuid> ids) {
    // The read runs inside a transaction, and a failure comes back to the caller as the Result's
    // error.
    return query::with_transaction(conn,
                                   [&] { return query::scenes::scenes_for_assets(conn, ids); });
}

// Groups the surviving pairs, then reads, compares, stores and announces.
Result<void> finish_pass(db::Connection& conn, const Uuid& project_id,
                         std::span<const Uuid> pass_ids,
                         std::span<const std::pair<Uuid, Uuid>> surviving,
                         const AssessmentTable& assessments, const CascadeLookups& lookups,
                         base::mpsc::Sender<GroupChange>& changes,
                         std::optional<std::int32_t> scene = std::nullopt) {
    // Groups are formed from the surviving pairs alone, whereas the assessments are handed on for
    // the whole table. The scene is set by the per-scene pass and left empty by the incremental
    // one.
    const auto groups = form_duplicate_groups(surviving, lookups);
    return finish_duplicate_pass(conn, project_id, pass_ids, assessment_rows(assessments), groups,
                                 changes, scene);
}

// Adds field by field, so a new field in CascadeTimings needs a line here or the caller's running
// totals will lack it.
void add_timings(CascadeTimings& into, const CascadeTimings& t) {
    into.metadata_pairs += t.metadata_pairs;
    into.faces_pairs += t.faces_pairs;
    into.gaze_pairs += t.gaze_pairs;
    into.pose_pairs += t.pose_pairs;
    into.segmentation_pairs += t.segmentation_pairs;
    into.scenes += t.scenes;
    into.faces_populate += t.faces_populate;
    into.gaze_populate += t.gaze_populate;
    into.pose_populate += t.pose_populate;
    into.segmentation_populate += t.segmentation_populate;
    into.metadata_check += t.metadata_check;
    into.faces_check += t.faces_check;
    into.gaze_check += t.gaze_check;
    into.pose_check += t.pose_check;
    into.segmentation_check += t.segmentation_check;
}

}  // namespace

void sort_for_pass(std::vector<data::Asset>& assets) {
    // Photos without a capture time come first, then the rest by rising time, with ties settled by
    // file name. For example, b.jpg and a.jpg without a time and c.jpg taken at 10:00 end up as a,
    // b, c. Two missing times compare equal and so fall through to the name. Photos equal in both
    // keep their incoming order, because the sort is stable.
    std::stable_sort(assets.begin(), assets.end(), [](const data::Asset& x, const data::Asset& y) {
        if (x.capture_time != y.capture_time) {
            if (!x.capture_time) return true;
            if (!y.capture_time) return false;
            return *x.capture_time < *y.capture_time;
        }
        // std::string_view compares as unsigned bytes, a prefix first.
        return file_name(x) < file_name(y);
    });
}

features::DuplicateThresholds effective_thresholds(const PassEnvironment& environment) {
    config::DuplicateThresholdsOverlay overlay{};
    // A path given in the environment wins outright: config.yml is then not looked up, even if the
    // given file sets nothing.
    if (environment.config_path) {
        overlay = config::load_duplicate_thresholds_overlay(*environment.config_path);
    } else if (auto path = config::config_yml_path(); path.ok()) {
        overlay = config::load_duplicate_thresholds_overlay(*path);
    }
    // Without a home folder there is no config.yml to read: the flags and defaults hold.
    static const feature_flags::FeatureFlags no_flags{};
    // Called once at the start of each pass, so all stages of that pass work with one set of
    // thresholds.
    return features::duplicate_detection_config(overlay,
                                                environment.flags ? *environment.flags : no_flags);
}

void fill_scene_lookups(CascadeLookups& lookups, std::span<const data::Scene> rows,
                        const AssetIdSet& ids, bool with_ranking) {
    for (const auto& row : rows) {
        // The incremental pass hands in the rows of the whole project, so those of photos outside
        // the pass are dropped here.
        if (!ids.contains(row.asset_id)) continue;
        // A missing score leaves no entry instead of a zero, so it cannot be mistaken for a very
        // low score.
        if (row.focus_score) lookups.focus_scores[row.asset_id] = *row.focus_score;
        if (row.image_assessment_score_grey) {
            lookups.grey_scores[row.asset_id] = *row.image_assessment_score_grey;
        }
        // A NaN compares false with everything and would upset any ordering by rank, so only
        // finite ranking scores are let in.
        if (with_ranking && row.scene_ranking_score && std::isfinite(*row.scene_ranking_score)) {
            lookups.scene_ranking_scores[row.asset_id] = *row.scene_ranking_score;
        }
    }
}

// Runs the cascade once over the given photos as a single list. The caller keeps the memo between
// calls, and this pass both consults it and resets it.
Result<void> run_per_scene_pass(std::int32_t scene, std::span<const Uuid> asset_ids,
                                const Uuid& project_id, ProjectMemo& memo,
                                const PassEnvironment& environment,
                                base::mpsc::Sender<GroupChange> changes) {
    auto pool = environment.pool;
    auto taken = pool.get();
    if (!taken.ok()) return std::move(taken).error();
    // The connection is held by this local for the whole pass. The stages keep a pointer to it and
    // are declared later, so they are destroyed first; keep that order.
    auto connection = std::move(taken).value();
    db::Connection& conn = *connection;
    const auto thresholds = effective_thresholds(environment);

    auto loaded = query::assets::assets_by_ids_chunked(conn, asset_ids);
    if (!loaded.ok()) return std::move(loaded).error();
    auto assets = std::move(loaded).value();
    // Ids that no longer load are no error: the pass goes on with the photos it has, and
    // everything below uses the loaded assets instead of asset_ids.
    if (assets.size() != asset_ids.size()) {
        TAVO_DEBUG(kCascadeTarget,
                   "handle_scene: requested {} asset_ids, loaded {} (some assets deleted between "
                   "emit and handler?)",
                   asset_ids.size(), assets.size());
    }
    // Sorting must come before the ids are taken and the cascade is run, since the comparison of a
    // pair relies on the earlier photo standing first.
    sort_for_pass(assets);
    const auto pass_ids = ids_of(assets);
    const AssetIdSet pass_set(pass_ids.begin(), pass_ids.end());

    CascadeLookups lookups;
    auto embeddings = query::scenes::scene_identities_for_assets(conn, pass_ids);
    if (!embeddings.ok()) return std::move(embeddings).error();
    lookups.embeddings = std::move(embeddings).value();
    auto rows = read_scene_rows(conn, pass_ids);
    if (!rows.ok()) return std::move(rows).error();
    // Ranking scores compare only within one scene: rows from two scenes leave them out, and
    // the primary is then chosen on the grey score.
    const bool one_scene = std::ranges::all_of(
        *rows, [&](const data::Scene& row) { return row.scene_id == rows->front().scene_id; });
    // Rows of scenes 4, 4 and 5 make one_scene false and leave the ranking scores out. With no
    // rows at all it is true, as all_of never calls its test on an empty range, so front() is not
    // touched either.
    fill_scene_lookups(lookups, *rows, pass_set, one_scene);
    fill_isos(lookups, assets);

    // Remembered results depend on the thresholds they were reached with. If any threshold differs
    // from the last pass, the memo is emptied before the cascade can read it.
    if (!(memo.thresholds == thresholds)) {
        memo.memo.clear();
        memo.thresholds = thresholds;
    }
    auto stages = stages_for(conn, environment, thresholds);
    CascadeTimings timings;
    // The lambda limits the life of the TakingPass object to the cascade call, so it has ended by
    // the time the leftover decodes are dropped.
    auto result = [&] {
        const TakingPass taking;
        return run_duplicate_cascade(assets, lookups, stages, timings, thresholds, &memo.memo);
    }();
    // What the scan left of these photos and the cascade did not read, it never will.
    scan_decodes().drop(pass_ids);
    // Added before the stop is checked, so the time spent in a stopped pass still counts in the
    // totals.
    if (environment.timings != nullptr) add_timings(*environment.timings, timings);
    // A cascade cut short by the stop lacks the assessments of the photos it did not reach:
    // its groups would have holes, so none are written.
    if (environment.stop.stop_requested()) return base::Error(kPassStopped);

    // The scene may still be growing: a stored group of its photos still to come is kept.
    auto finished = finish_pass(conn, project_id, pass_ids, result.surviving_pairs,
                                result.assessments, lookups, changes, scene);
    if (!finished.ok()) return finished;
    TAVO_DEBUG(kCascadeTarget, "Per-scene cascade timings | scene {} | {}", scene,
               format_cascade_timings(timings));
    return {};
}

// Updates duplicates around one photo: it finds the photo and its neighbours in capture order,
// collects the scenes those belong to, and runs the cascade over each of these scenes in full.
Result<void> run_incremental_pass(const Uuid& asset_id, const Uuid& project_id,
                                  const PassEnvironment& environment,
                                  base::mpsc::Sender<GroupChange> changes) {
    auto pool = environment.pool;
    auto taken = pool.get();
    if (!taken.ok()) return std::move(taken).error();
    auto connection = std::move(taken).value();
    db::Connection& conn = *connection;
    const auto thresholds = effective_thresholds(environment);

    auto loaded = query::assets::assets_of_project(conn, project_id);
    if (!loaded.ok()) return std::move(loaded).error();
    auto assets = std::move(loaded).value();
    sort_for_pass(assets);
    const auto found = std::ranges::find(assets, asset_id, &data::Asset::id);
    // A photo that is not in the project ends the pass as a success, with nothing stored.
    if (found == assets.end()) {
        TAVO_DEBUG(kCascadeTarget, "Asset {} not found in project {}; skipping",
                   asset_id.to_hyphenated(), project_id.to_hyphenated());
        return {};
    }
    const auto at = static_cast<std::size_t>(found - assets.begin());
    std::vector<Uuid> scope{asset_id};
    // The two tests guard the ends of the list; at is unsigned, so at - 1 would wrap round at 0.
    // In a list of five, the photo at index 4 gets only index 3 as a neighbour.
    if (at > 0) scope.push_back(assets[at - 1].id);
    if (at + 1 < assets.size()) scope.push_back(assets[at + 1].id);

    const auto all_ids = ids_of(assets);
    // Rows are read for the whole project because a scene in scope can have members far from the
    // three photos in capture order.
    auto rows = read_scene_rows(conn, all_ids);
    if (!rows.ok()) return std::move(rows).error();
    std::unordered_map<Uuid, std::int32_t> scene_of;
    for (const auto& row : *rows) scene_of[row.asset_id] = row.scene_id;
    std::set<std::int32_t> scope_scenes;
    // Photos in scope without a scene row are passed over, and the set folds neighbours of the
    // same scene into one entry.
    for (const auto& id : scope) {
        if (auto it = scene_of.find(id); it != scene_of.end()) scope_scenes.insert(it->second);
    }
    if (scope_scenes.empty()) {
        TAVO_WARN(kCascadeTarget,
                  "Asset {} and its capture-time neighbours have no scene rows; cannot "
                  "incrementally update duplicates. Pipeline invariant violation — investigate.",
                  asset_id.to_hyphenated());
        // With no scene to work on, the pass reports success after the warning and leaves stored
        // groups as they are.
        return {};
    }

    // Takes every photo of the scenes in scope, not just the neighbours. With a and b in scene 1,
    // c in scene 2 and d in scene 3, a pass for c has b, c and d in scope but also takes in a.
    // Walking the sorted assets keeps each list in capture order.
    std::map<std::int32_t, std::vector<data::Asset>> members;
    for (const auto& asset : assets) {
        auto it = scene_of.find(asset.id);
        if (it != scene_of.end() && scope_scenes.contains(it->second)) {
            members[it->second].push_back(asset);
        }
    }
    std::vector<Uuid> pass_ids;
    std::vector<data::Asset> pass_assets;
    // The ids run scene by scene in rising scene number, so their order can differ from the
    // capture order of the project.
    for (const auto& [scene, list] : members) {
        for (const auto& asset : list) {
            pass_ids.push_back(asset.id);
            pass_assets.push_back(asset);
        }
    }
    const AssetIdSet pass_set(pass_ids.begin(), pass_ids.end());

    CascadeLookups lookups;
    auto embeddings = query::scenes::scene_identities_for_assets(conn, pass_ids);
    if (!embeddings.ok()) return std::move(embeddings).error();
    lookups.embeddings = std::move(embeddings).value();
    // Ranking scores can be let in although several scenes share these lookups, because each
    // cascade below is given the photos of one scene only.
    fill_scene_lookups(lookups, *rows, pass_set, true);
    fill_isos(lookups, pass_assets);

    auto stages = stages_for(conn, environment, thresholds);
    CascadeTimings timings;
    std::vector<std::pair<Uuid, Uuid>> surviving;
    AssessmentTable assessments;
    const std::optional<TakingPass> taking(std::in_place);
    for (const auto& [scene, list] : members) {
        // The scenes share one ModelStages, and with it the decode store. No memo is passed, so
        // nothing is remembered from earlier passes.
        auto result = run_duplicate_cascade(list, lookups, stages, timings, thresholds, nullptr);
        surviving.insert(surviving.end(), result.surviving_pairs.begin(),
                         result.surviving_pairs.end());
        assessments.merge(result.assessments);
    }
    scan_decodes().drop(pass_ids);

    if (environment.timings != nullptr) add_timings(*environment.timings, timings);
    // Checked once after all scenes: a stop during any of them discards the results of the others
    // too, since they would be stored together.
    if (environment.stop.stop_requested()) return base::Error(kPassStopped);
    auto finished =
        finish_pass(conn, project_id, pass_ids, surviving, assessments, lookups, changes);
    if (!finished.ok()) return finished;
    TAVO_INFO(kCascadeTarget, "Cascade timings | {}", format_cascade_timings(timings));
    return {};
}

}  // namespace tavo::engine::duplicates
