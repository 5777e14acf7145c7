#include "engine/scan/scene/accumulator.hpp"

#include "base/log.hpp"

namespace tavo::engine::scan::scene {
namespace {

namespace asio = boost::asio;

constexpr const char* kTarget = "tavo_revera_engin::scan::scene::accumulator";

void take_in(AccumulatorCommon& common, const std::vector<const data::Asset*>& assets) {
    for (const data::Asset* asset : assets) {
        if (asset != nullptr) common.received.insert_or_assign(asset->id, *asset);
    }
}

}  // namespace

SceneMetadataPrefetchHandle prefetch_scene_metadata(const std::shared_ptr<const ScanContext>&,
                                                    const std::vector<data::Asset>& assets) {
    TAVO_DEBUG(kTarget, "scene metadata prefetch: nothing read ahead for {} asset(s)",
               assets.size());
    return std::make_shared<SceneMetadataPrefetch>();
}

AccumulatorCommon build_accumulator_common(std::vector<SceneAssetRef> assets,
                                           const feature_flags::ScenesPlusPlusSettings& reroze,
                                           const Learn2RankSceneSettings& learn2rank) {
    AccumulatorCommon common;
    common.ordinal.reserve(assets.size());
    for (std::size_t i = 0; i < assets.size(); ++i) common.ordinal[assets[i].id] = i;
    common.assets = std::move(assets);
    common.reroze = reroze;
    common.learn2rank = learn2rank;
    return common;
}

SceneGenerator build_scene_generator(const AccumulatorCommon& common) {
    std::vector<std::pair<base::Uuid, std::string>> assets;
    assets.reserve(common.assets.size());
    for (const auto& asset : common.assets) assets.emplace_back(asset.id, asset.path);
    return SceneGenerator::create(assets, common.reroze, common.learn2rank);
}

ScenePlusPlus26Parameters scene_plus_plus_26_parameters(
    const feature_flags::ScenePlusPlus26Settings& settings) {
    return ScenePlusPlus26Parameters{settings, ml::scene::builtin_pair_overrides(),
                                     ml::scene::builtin_multi_overrides()};
}

ScenesPlusPlusAccumulator::ScenesPlusPlusAccumulator(AccumulatorCommon common,
                                                     std::shared_ptr<const ScanContext> context,
                                                     const base::Uuid& project_id,
                                                     bool per_scene_duplicates,
                                                     SceneMetadataPrefetchHandle prefetch)
    : common_(std::move(common)),
      generator_(build_scene_generator(common_)),
      context_(std::move(context)),
      project_id_(project_id),
      per_scene_duplicates_(per_scene_duplicates),
      prefetch_(std::move(prefetch)) {}

asio::awaitable<SceneUpdateFailures> ScenesPlusPlusAccumulator::update(
    std::vector<const data::Asset*> assets) {
    take_in(common_, assets);
    co_return SceneUpdateFailures{};
}

asio::awaitable<base::Result<void>> ScenesPlusPlusAccumulator::flush() {
    TAVO_DEBUG(kTarget, "Reroze++ accumulator of project {} flushed with {} asset(s)", project_id_,
               common_.received.size());
    co_return base::Result<void>();
}

ScenePlusPlus26Accumulator::ScenePlusPlus26Accumulator(ScenePlusPlus26Parameters parameters,
                                                       AccumulatorCommon common,
                                                       std::shared_ptr<const ScanContext> context,
                                                       const base::Uuid& project_id,
                                                       bool learn2rank, bool per_scene_duplicates,
                                                       SceneMetadataPrefetchHandle prefetch)
    : parameters_(std::move(parameters)),
      common_(std::move(common)),
      generator_(build_scene_generator(common_)),
      context_(std::move(context)),
      project_id_(project_id),
      learn2rank_(learn2rank),
      per_scene_duplicates_(per_scene_duplicates),
      prefetch_(std::move(prefetch)) {
    // Dodid++26 always refines by faces.
    common_.reroze.enable_face_refinement = true;
    generator_.enable_face_refinement();
}

asio::awaitable<SceneUpdateFailures> ScenePlusPlus26Accumulator::update(
    std::vector<const data::Asset*> assets) {
    take_in(common_, assets);
    co_return SceneUpdateFailures{};
}

asio::awaitable<base::Result<void>> ScenePlusPlus26Accumulator::flush() {
    TAVO_DEBUG(kTarget, "Dodid++26 accumulator of project {} flushed with {} asset(s)", project_id_,
               common_.received.size());
    co_return base::Result<void>();
}

}  // namespace tavo::engine::scan::scene
