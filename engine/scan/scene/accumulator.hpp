#pragma once
// The scene accumulators of a project scan: the scenes task streams the photos whose
// assessments are ready into one of them (Reroze++ or Dodid++26), which keeps the scan's
// scene state and is flushed when no more photos can come.
//
// This is the accumulators' first form: they build the scan's scene generator and take
// every photo they are given (no update fails), and flushing succeeds; reading each photo's
// scene record into the generator, grouping the photos into scenes, writing the scene rows,
// announcing "scene_ready" and the per-scene duplicate requests are still to come. The
// prefetch handle is shared with them but nothing is read into it yet.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/scene/generator.hpp"
#include "engine/scan/scene/learn2rank.hpp"
#include "feature-flags/settings.hpp"
#include "ml/scene/scene_plus_plus_26.hpp"

namespace tavo::engine::scan::scene {

// The photos whose scene update failed, with the reason; empty when all succeeded.
using SceneUpdateFailures = std::map<base::Uuid, base::Error>;

class SceneAccumulator {
  public:
    virtual ~SceneAccumulator() = default;
    // Takes a batch of photo records (in the caller's order); the caller keeps them alive
    // until the update ends. Never called concurrently with itself or `flush`.
    virtual boost::asio::awaitable<SceneUpdateFailures> update(
        std::vector<const data::Asset*> assets) = 0;
    // Regenerates and stores the scenes of everything accumulated.
    virtual boost::asio::awaitable<base::Result<void>> flush() = 0;
};

// A photo as the accumulators index it.
struct SceneAssetRef {
    base::Uuid id;
    std::string path;
};

// The prefetched scene metadata of a scan's photos, shared by the prefetch and the
// accumulator. Empty in this form.
struct SceneMetadataPrefetch {
    std::mutex mu;
    std::unordered_map<base::Uuid, std::string> orientation_by_asset;  // guarded by mu
};
using SceneMetadataPrefetchHandle = std::shared_ptr<SceneMetadataPrefetch>;

// Starts prefetching the scene metadata of `assets` and returns the handle the
// accumulator reads from. This form reads nothing yet: the handle stays empty.
SceneMetadataPrefetchHandle prefetch_scene_metadata(
    const std::shared_ptr<const ScanContext>& context, const std::vector<data::Asset>& assets);

// What both accumulators share.
struct AccumulatorCommon {
    // The scan's photos as given (sorted by path by the caller), and each photo's position
    // among them; a repeated id keeps its last position.
    std::vector<SceneAssetRef> assets;
    std::unordered_map<base::Uuid, std::size_t> ordinal;
    feature_flags::ScenesPlusPlusSettings reroze;
    Learn2RankSceneSettings learn2rank;
    // The latest record of every photo taken in.
    std::map<base::Uuid, data::Asset> received;
};

// The scan's scene generator over the photos of `common`, which sorts them again in its
// own (natural) order.
SceneGenerator build_scene_generator(const AccumulatorCommon& common);

AccumulatorCommon build_accumulator_common(std::vector<SceneAssetRef> assets,
                                           const feature_flags::ScenesPlusPlusSettings& reroze,
                                           const Learn2RankSceneSettings& learn2rank);

// One entry of the Dodid++26 label tables: the partition's own override row.
using SceneLabelThreshold = ml::scene::SceneContextOverride;

// The Dodid++26 parameters: the flag's configuration with defaults, and the two label
// tables of the partition. `scene_label_thresholds` (4 rows) is the pair check's table;
// `scene_label_pair_thresholds` (5 rows) that of clusters of three or more photos.
struct ScenePlusPlus26Parameters {
    feature_flags::ScenePlusPlus26Settings settings;
    std::vector<SceneLabelThreshold> scene_label_thresholds;
    std::vector<SceneLabelThreshold> scene_label_pair_thresholds;
};

// `settings` with the built-in label tables.
ScenePlusPlus26Parameters scene_plus_plus_26_parameters(
    const feature_flags::ScenePlusPlus26Settings& settings);

class ScenesPlusPlusAccumulator final : public SceneAccumulator {
  public:
    ScenesPlusPlusAccumulator(AccumulatorCommon common, std::shared_ptr<const ScanContext> context,
                              const base::Uuid& project_id, bool per_scene_duplicates,
                              SceneMetadataPrefetchHandle prefetch);
    boost::asio::awaitable<SceneUpdateFailures> update(
        std::vector<const data::Asset*> assets) override;
    boost::asio::awaitable<base::Result<void>> flush() override;

    [[nodiscard]] const AccumulatorCommon& common() const { return common_; }
    [[nodiscard]] const SceneGenerator& generator() const { return generator_; }
    [[nodiscard]] bool per_scene_duplicates() const { return per_scene_duplicates_; }

  private:
    AccumulatorCommon common_;
    SceneGenerator generator_;
    std::shared_ptr<const ScanContext> context_;
    base::Uuid project_id_;
    bool per_scene_duplicates_;
    SceneMetadataPrefetchHandle prefetch_;
};

class ScenePlusPlus26Accumulator final : public SceneAccumulator {
  public:
    ScenePlusPlus26Accumulator(ScenePlusPlus26Parameters parameters, AccumulatorCommon common,
                               std::shared_ptr<const ScanContext> context,
                               const base::Uuid& project_id, bool learn2rank,
                               bool per_scene_duplicates, SceneMetadataPrefetchHandle prefetch);
    boost::asio::awaitable<SceneUpdateFailures> update(
        std::vector<const data::Asset*> assets) override;
    boost::asio::awaitable<base::Result<void>> flush() override;

    [[nodiscard]] const ScenePlusPlus26Parameters& parameters() const { return parameters_; }
    [[nodiscard]] bool learn2rank() const { return learn2rank_; }
    [[nodiscard]] const AccumulatorCommon& common() const { return common_; }
    [[nodiscard]] const SceneGenerator& generator() const { return generator_; }
    [[nodiscard]] bool per_scene_duplicates() const { return per_scene_duplicates_; }

  private:
    ScenePlusPlus26Parameters parameters_;
    AccumulatorCommon common_;
    SceneGenerator generator_;
    std::shared_ptr<const ScanContext> context_;
    base::Uuid project_id_;
    bool learn2rank_;
    bool per_scene_duplicates_;
    SceneMetadataPrefetchHandle prefetch_;
};

}  // namespace tavo::engine::scan::scene
