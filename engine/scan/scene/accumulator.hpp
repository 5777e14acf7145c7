#pragma once
// The scene accumulators of a project scan: the scenes task streams the photos whose
// assessments are ready into one of them (Reroze++ or Dodid++26). For every photo the
// accumulator loads what scene grouping needs (scene identity, faces, learn-to-rank record,
// semantic tags, capture times and orientation from the photo's metadata); after every
// batch it regroups the whole project, writes the scene rows that changed in one
// transaction, announces each changed scene with "scene_ready" and, when the scan asks for
// it, hands it to duplicate detection. A failed write changes nothing, so the next batch
// writes the same rows again.
//
// The photos' metadata is read ahead by a prefetch started with the accumulator; the
// accumulator reads a photo's files itself only when the prefetch has not reached it yet.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/metadata.hpp"
#include "data/scene.hpp"
#include "db/sqlite.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/scene/emission.hpp"
#include "engine/scan/scene/generation.hpp"
#include "engine/scan/scene/generator.hpp"
#include "engine/scan/scene/learn2rank.hpp"
#include "feature-flags/settings.hpp"
#include "ml/scene/scene_plus_plus_26.hpp"
#include "query/learn2rank.hpp"

namespace tavo::engine::scan::scene {

// The photos whose scene update failed, with the reason; empty when all succeeded.
using SceneUpdateFailures = std::map<base::Uuid, base::Error>;

class SceneAccumulator {
  public:
    virtual ~SceneAccumulator() = default;
    // Takes a batch of photo records (in the caller's order); the caller keeps them alive
    // until the update ends. Never called concurrently with itself or `flush`. Failures of
    // grouping or writing are logged, not returned: the next batch writes the rows again.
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

// ---- metadata prefetch

// A photo's metadata as scene grouping reads it, with its orientation label.
struct SceneAssetMetadata {
    data::Metadata metadata;
    std::optional<std::string> orientation;  // "landscape", "portrait" or none
};

// Reads a photo's metadata from its files and labels its orientation. Blocking.
SceneAssetMetadata read_scene_metadata_from_files(const data::AssetGroup& group);

// The metadata of a scan's photos read ahead, shared by the prefetch (which inserts) and
// the accumulator (which takes). The accumulator holds the only strong reference: once it
// is gone the prefetch starts no read and inserts nothing more. Every access holds the
// mutex for one lookup, insert or removal.
class SceneMetadataPrefetch {
  public:
    // Keeps the first value of a photo.
    void insert(const base::Uuid& id, SceneAssetMetadata metadata);
    // The photo's entry: removed when `fully_assessed` (no later update of the photo is
    // expected), else copied and kept.
    std::optional<SceneAssetMetadata> take(const base::Uuid& id, bool fully_assessed);
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex mu_;
    std::unordered_map<base::Uuid, SceneAssetMetadata> entries_;  // guarded by mu_
};
using SceneMetadataPrefetchHandle = std::shared_ptr<SceneMetadataPrefetch>;

// What reads a photo's metadata from its files; tests replace it.
using SceneMetadataReader = std::function<SceneAssetMetadata(const data::AssetGroup&)>;

// Starts reading the metadata of `assets` (the project's photos when the scan starts) in
// the background on `executor`, the reads on the scan's blocking pool, and returns the
// empty handle at once. Without an executor nothing is read ahead: every read goes to the
// photo's files.
SceneMetadataPrefetchHandle prefetch_scene_metadata(
    const std::optional<boost::asio::any_io_executor>& executor,
    const std::shared_ptr<const ScanContext>& context, const std::vector<data::Asset>& assets,
    SceneMetadataReader reader = read_scene_metadata_from_files);

// ---- what both accumulators share

struct AccumulatorCommon {
    // The scan's photos as given (sorted by path by the caller), and each photo's position
    // among them; a repeated id keeps its last position.
    std::vector<SceneAssetRef> assets;
    std::unordered_map<base::Uuid, std::size_t> ordinal;
    feature_flags::ScenesPlusPlusSettings reroze;
    Learn2RankSceneSettings learn2rank;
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

// The photo's learn-to-rank record, or none: no row, a row of another record version, or
// one that does not decode (logged). Never fails.
std::optional<query::learn2rank::Learn2RankRecord> load_learn2rank_cache(
    ::tavo::db::Connection& conn, const base::Uuid& asset_id);

// What writing one batch of rows did: the rows written, and the photos whose row was
// skipped because the photo was deleted during the scan.
struct PersistedRows {
    std::vector<data::Scene> written;
    std::vector<base::Uuid> deleted;
};

// Writes every row (REPLACE) in order on `conn`. A row whose photo no longer exists is
// skipped; any other failure ends the loop with "Failed to persist scene info for asset
// {}".
base::Result<PersistedRows> persist_scene_rows(std::span<const data::Scene> rows,
                                               ::tavo::db::Connection& conn);

// Announces every scene of `scenes` (ascending scene id) with "scene_ready" and, when
// `dispatch` is set, queues a per-scene duplicate request for it. Returns the number of
// requests counted: the number of scenes when `dispatch` is set (whether or not the
// duplicate task took them), else 0.
std::uint64_t emit_scene_ready(const ScanContext& context, const base::Uuid& project_id,
                               const std::map<std::int32_t, std::vector<data::Scene>>& scenes,
                               bool dispatch);

// Turns the clusters into rows, writes the changed ones in one immediate transaction and,
// once committed, takes the result into `generator`, announces the changed scenes and
// adds the dispatched requests to `dispatched_total`. On any failure before the commit
// nothing changes, so the next call emits the same rows again. Blocking.
base::Result<void> persist_scene_batch(const ScanContext& context, const base::Uuid& project_id,
                                       SceneGenerator& generator, std::vector<SceneMember> members,
                                       bool dispatch, std::uint64_t& dispatched_total);

// Which of the two accumulators: its name in log lines, whether it reads semantic tags and
// how it groups.
struct AccumulatorVariant {
    const char* name;
    bool semantic_tags;
    std::function<std::vector<SceneMember>(const SceneGenerator&)> generate;
};

// The state and batch logic both accumulators share. Held by shared_ptr: a blocking job
// keeps the core alive, so a scan cancelled while a job runs frees it only once the job
// has ended.
class AccumulatorCore : public std::enable_shared_from_this<AccumulatorCore> {
  public:
    AccumulatorCore(AccumulatorVariant variant, SceneGenerator generator,
                    std::shared_ptr<const ScanContext> context,
                    SceneMetadataPrefetchHandle prefetch, const base::Uuid& project_id,
                    bool per_scene_duplicates);

    boost::asio::awaitable<SceneUpdateFailures> update(std::vector<const data::Asset*> assets);
    boost::asio::awaitable<base::Result<void>> flush();

    // The photo's record for scene generation. Blocking parts run on the scan's pool.
    boost::asio::awaitable<base::Result<SceneAssetData>> load_asset(const data::Asset& asset);

    [[nodiscard]] const SceneGenerator& generator() const { return generator_; }
    SceneGenerator& generator() { return generator_; }
    [[nodiscard]] std::uint64_t dispatched_total() const { return dispatched_total_; }
    [[nodiscard]] bool per_scene_duplicates() const { return per_scene_duplicates_; }
    [[nodiscard]] const SceneMetadataPrefetchHandle& prefetch() const { return prefetch_; }
    // Tests read photos' metadata through their own reader.
    void set_metadata_reader(SceneMetadataReader reader) { reader_ = std::move(reader); }

  private:
    // The photo's record, read on the calling thread through `conn`. Blocking.
    base::Result<SceneAssetData> read_asset(const data::Asset& asset, ::tavo::db::Connection& conn);
    // The batch: its photos read and received, the project regrouped and its rows
    // written. Blocking.
    SceneUpdateFailures update_now(std::span<const data::Asset* const> assets);
    base::Result<void> regenerate_and_persist();
    // Before the scan's first grouping: the scene ids earlier scans stored for the photos.
    void seed_stored_scene_ids();

    AccumulatorVariant variant_;
    SceneGenerator generator_;
    std::shared_ptr<const ScanContext> context_;
    SceneMetadataPrefetchHandle prefetch_;
    base::Uuid project_id_;
    std::uint64_t dispatched_total_ = 0;
    bool per_scene_duplicates_;
    SceneMetadataReader reader_ = read_scene_metadata_from_files;
    bool seeded_ = false;
};

class ScenesPlusPlusAccumulator final : public SceneAccumulator {
  public:
    ScenesPlusPlusAccumulator(AccumulatorCommon common, std::shared_ptr<const ScanContext> context,
                              const base::Uuid& project_id, bool per_scene_duplicates,
                              SceneMetadataPrefetchHandle prefetch);
    boost::asio::awaitable<SceneUpdateFailures> update(
        std::vector<const data::Asset*> assets) override;
    boost::asio::awaitable<base::Result<void>> flush() override;

    [[nodiscard]] const AccumulatorCommon& common() const { return common_; }
    [[nodiscard]] const SceneGenerator& generator() const { return core_->generator(); }
    [[nodiscard]] bool per_scene_duplicates() const { return core_->per_scene_duplicates(); }
    AccumulatorCore& core() { return *core_; }

  private:
    AccumulatorCommon common_;
    std::shared_ptr<AccumulatorCore> core_;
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
    [[nodiscard]] const SceneGenerator& generator() const { return core_->generator(); }
    [[nodiscard]] bool per_scene_duplicates() const { return core_->per_scene_duplicates(); }
    AccumulatorCore& core() { return *core_; }

  private:
    ScenePlusPlus26Parameters parameters_;
    AccumulatorCommon common_;
    bool learn2rank_;
    std::shared_ptr<AccumulatorCore> core_;
};

}  // namespace tavo::engine::scan::scene
