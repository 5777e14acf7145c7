#include "engine/scan/scene/accumulator.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <span>
#include <unordered_set>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "db/error_kind.hpp"
#include "engine/meta/metadata_read.hpp"
#include "engine/meta/orientation_label.hpp"
#include "engine/scan/scene/sharpness.hpp"
#include "engine/sse/asset_events.hpp"
#include "feature-flags/feature_flag.hpp"
#include "query/asset_groups.hpp"
#include "query/asset_outputs.hpp"
#include "query/scene_meta.hpp"
#include "query/scenes.hpp"
#include "query/semantic.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::scan::scene {
namespace {

namespace asio = boost::asio;

constexpr const char* kTarget = "tavo_revera_engin::scan::scene::accumulator";
constexpr const char* kPrefetchTarget = "tavo_revera_engin::scan::scene::accumulator::prefetch";
// The prefetch's metadata reads queued or running at once.
constexpr std::size_t kPrefetchReadsInFlight = 8;

bool fully_assessed(const data::Asset& asset) {
    return asset.status.contains(data::AssetStatus::FACES_FOUND_AND_SCENE_ASSESSED) &&
           asset.status.contains(data::AssetStatus::FACES_ASSESSED);
}

// The prefetch: the groups of every listed photo in one read, then one read per photo,
// each inserted as it finishes while the accumulator still holds the map.
asio::awaitable<void> run_prefetch(std::weak_ptr<SceneMetadataPrefetch> weak,
                                   std::shared_ptr<const ScanContext> context,
                                   std::vector<base::Uuid> ids, SceneMetadataReader reader) {
    const auto started = std::chrono::steady_clock::now();
    base::BlockingPool& blocking = context->blocking_pool();
    // The load's own failure is told apart from the task ending abnormally.
    struct Loaded {
        base::Result<std::vector<data::AssetGroup>> groups;
    };
    auto load = [pool = context->pool, ids]() mutable -> Loaded {
        auto conn = pool.get();
        if (!conn.ok()) return Loaded{std::move(conn).error()};
        return Loaded{query::asset_groups::load_asset_groups(**conn, ids)};
    };
    auto loaded = co_await base::run_blocking(blocking, std::move(load), "scene metadata prefetch");
    if (!loaded.ok()) {
        TAVO_ERROR(kPrefetchTarget, "scene metadata prefetch task failed: {}",
                   loaded.error().message());
        co_return;
    }
    if (!loaded->groups.ok()) {
        TAVO_ERROR(kPrefetchTarget, "scene metadata prefetch could not load asset groups: {}",
                   loaded->groups.error().chain());
        co_return;
    }
    std::vector<data::AssetGroup> groups = std::move(loaded->groups).value();

    // The reads share the scans' pool with the accumulator, the duplicate passes and the
    // rest of the scan: a few at a time, so that a large shoot never queues thousands of
    // reads ahead of that work. Each inserts its result as it finishes.
    std::deque<std::pair<base::Uuid, base::TaskHandle<void>>> reads;
    auto join_oldest = [&reads]() -> asio::awaitable<void> {
        auto [id, handle] = std::move(reads.front());
        reads.pop_front();
        auto done = co_await base::async_join(handle);
        if (!done.ok()) {
            TAVO_ERROR(kPrefetchTarget, "scene metadata prefetch: read panicked for asset {}: {}",
                       id.to_hyphenated(), done.error().message());
        }
    };
    for (auto& group : groups) {
        if (weak.expired()) break;  // the accumulator is gone: start no more reads
        if (reads.size() >= kPrefetchReadsInFlight) co_await join_oldest();
        const base::Uuid id = group.asset.id;
        auto read = [weak, reader, group = std::move(group)] {
            if (weak.expired()) return;  // the accumulator is gone: read nothing
            SceneAssetMetadata metadata = reader(group);
            if (const auto map = weak.lock()) map->insert(group.asset.id, std::move(metadata));
        };
        reads.emplace_back(id, blocking.submit(std::move(read), "scene metadata read"));
    }
    while (!reads.empty()) co_await join_oldest();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    TAVO_INFO(kPrefetchTarget, "scene metadata prefetch: {} asset(s) read in {:.1f}s", ids.size(),
              took.count());
}

// The row's photo: a broken foreign key anywhere in the error's chain means it was deleted.
bool photo_was_deleted(const base::Error& error) {
    for (const base::Error* link = &error; link != nullptr; link = link->cause()) {
        if (::tavo::db::is_foreign_key_violation(*link)) return true;
    }
    return false;
}

// What the database gives for one photo, before its metadata is read.
struct StoredSceneInputs {
    data::AssetGroup group;
    std::vector<float> identity;
    query::faces::SceneMeta meta;
    std::optional<query::learn2rank::Learn2RankRecord> learn2rank;
    std::optional<query::semantic_tags::SemanticTags> semantic_tags;
};

base::Result<StoredSceneInputs> load_stored_inputs(const ScanContext& context,
                                                   const AccumulatorVariant& variant,
                                                   const base::Uuid& id,
                                                   ::tavo::db::Connection& conn) {
    // Spans belong to a thread: this one covers the database part of the load.
    const base::log::Span span(base::log::Level::Info, kTarget,
                               "get_metadata_and_embedding_and_scene");
    StoredSceneInputs in;
    TAVO_TRY_CTX(
        in.group, query::asset_groups::load_asset_group(conn, id),
        fmt::format("{} accumulator could not read asset group from the database", variant.name));
    auto loaded = query::scenes::load_f32_blob_rows(conn, id);
    if (!loaded.ok() && query::scenes::is_damaged_identity(loaded.error())) {
        // A damaged identity is never read in part; the photo's identity and the scene row an
        // earlier scan made of it go, so no stale scene stands for the photo. Its
        // reassessment can store a whole identity again.
        TAVO_WARN(kTarget, "dropping the damaged scene identity and scene row of asset {}: {}",
                  id.to_hyphenated(), loaded.error().chain());
        if (auto dropped = query::scenes::drop_damaged_identity(conn, id); !dropped.ok()) {
            TAVO_WARN(kTarget, "failed to drop the damaged scene identity of asset {}: {}",
                      id.to_hyphenated(), dropped.error().chain());
        }
    }
    TAVO_TRY_CTX(auto identity, std::move(loaded), "failed to get scene identity");
    if (!identity) return base::Error("missing scene identity");
    in.identity = std::move(*identity);
    TAVO_TRY(in.meta, query::faces::load_scene_meta(conn, id));
    if (variant.semantic_tags) {
        const base::Uuid ids[] = {id};
        TAVO_TRY_CTX(auto tags, query::semantic_tags::get_many(conn, ids),
                     "failed to read semantic tags");
        if (auto found = tags.find(id); found != tags.end()) {
            in.semantic_tags = std::move(found->second);
        }
    }
    if (context.flags.snapshot().has_kind(feature_flags::FeatureFlagKind::Learn2Rank)) {
        in.learn2rank = load_learn2rank_cache(conn, id);
    }
    return in;
}

std::optional<std::int64_t> millis(const std::optional<base::Timestamp>& time) {
    if (!time) return std::nullopt;
    return epoch_millis(*time);
}

}  // namespace

// ---- metadata prefetch

SceneAssetMetadata read_scene_metadata_from_files(const data::AssetGroup& group) {
    SceneAssetMetadata out;
    out.metadata = meta::read_metadata_raw(group.asset, group.files);
    if (const auto label = meta::orientation_label(out.metadata)) out.orientation.emplace(*label);
    return out;
}

void SceneMetadataPrefetch::insert(const base::Uuid& id, SceneAssetMetadata metadata) {
    std::lock_guard lock(mu_);
    entries_.try_emplace(id, std::move(metadata));
}

std::optional<SceneAssetMetadata> SceneMetadataPrefetch::take(const base::Uuid& id,
                                                              bool fully_assessed) {
    std::lock_guard lock(mu_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    if (!fully_assessed) return found->second;
    SceneAssetMetadata taken = std::move(found->second);
    entries_.erase(found);
    return taken;
}

std::size_t SceneMetadataPrefetch::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

SceneMetadataPrefetchHandle prefetch_scene_metadata(
    const std::optional<asio::any_io_executor>& executor,
    const std::shared_ptr<const ScanContext>& context, const std::vector<data::Asset>& assets,
    SceneMetadataReader reader) {
    auto prefetch = std::make_shared<SceneMetadataPrefetch>();
    std::vector<base::Uuid> ids;
    ids.reserve(assets.size());
    for (const auto& asset : assets) ids.push_back(asset.id);
    if (!executor || !context) {
        TAVO_DEBUG(kPrefetchTarget,
                   "no asynchronous runtime is running; the scene metadata prefetch is disabled");
        return prefetch;
    }
    // Detached: nobody waits for it, and it stops once the accumulator drops the map.
    (void)base::spawn_task(*executor,
                           run_prefetch(std::weak_ptr<SceneMetadataPrefetch>(prefetch), context,
                                        std::move(ids), std::move(reader)),
                           "scene metadata prefetch");
    return prefetch;
}

// ---- shared pieces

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

std::optional<query::learn2rank::Learn2RankRecord> load_learn2rank_cache(
    ::tavo::db::Connection& conn, const base::Uuid& asset_id) {
    auto row = query::asset_outputs::select_asset_scene_ranking(conn, asset_id);
    if (!row.ok()) {
        TAVO_WARN(kTarget, "failed to read learn2rank cache for asset {}: {}",
                  asset_id.to_hyphenated(), row.error().chain());
        return std::nullopt;
    }
    if (!*row) return std::nullopt;
    auto record = query::learn2rank::from_row(**row);
    if (!record.ok()) {
        TAVO_WARN(kTarget, "failed to decode learn2rank blob for asset {}: {}",
                  asset_id.to_hyphenated(), record.error().chain());
        return std::nullopt;
    }
    return std::move(*record);
}

base::Result<PersistedRows> persist_scene_rows(std::span<const data::Scene> rows,
                                               ::tavo::db::Connection& conn) {
    PersistedRows out;
    out.written.reserve(rows.size());
    for (const auto& row : rows) {
        auto replaced = query::scenes::replace_scene(conn, row);
        if (replaced.ok()) {
            out.written.push_back(row);
        } else if (photo_was_deleted(replaced.error())) {
            TAVO_DEBUG(kTarget, "Skipping scene row for asset {} — deleted during the scan",
                       row.asset_id.to_hyphenated());
            out.deleted.push_back(row.asset_id);
        } else {
            return std::move(replaced).error().context(fmt::format(
                "Failed to persist scene info for asset {}", row.asset_id.to_hyphenated()));
        }
    }
    return out;
}

std::uint64_t emit_scene_ready(const ScanContext& context, const base::Uuid& project_id,
                               const std::map<std::int32_t, std::vector<data::Scene>>& scenes,
                               bool dispatch) {
    for (const auto& [scene_id, rows] : scenes) {
        std::vector<base::Uuid> ids;
        if (dispatch) {
            ids.reserve(rows.size());
            for (const auto& row : rows) ids.push_back(row.asset_id);
        }
        if (context.events) sse::notify_scene_ready(*context.events, rows);
        if (!dispatch) continue;
        // Nobody waits for the answer: the request carries an empty reply sender.
        if (context.duplicate_requests.try_send(DuplicateDetectionRequest::per_scene(
                context, project_id, std::move(ids), scene_id)) != base::SendStatus::Sent) {
            TAVO_WARN(kTarget,
                      "Failed to enqueue per-scene duplicate detection for scene {} in project {} "
                      "(duplicate runner closed)",
                      scene_id, project_id.to_hyphenated());
        }
    }
    return dispatch ? scenes.size() : 0;
}

base::Result<void> persist_scene_batch(const ScanContext& context, const base::Uuid& project_id,
                                       SceneGenerator& generator, std::vector<SceneMember> members,
                                       bool dispatch, std::uint64_t& dispatched_total) {
    TAVO_TRY(SceneEmission emission, emit_new_scenes(generator, std::move(members)));
    PersistedRows persisted;
    {
        ::tavo::db::ConnectionPool pool = context.pool;  // a handle: copies share the pool
        TAVO_TRY(auto conn, pool.get());
        TAVO_TRY_VOID(query::with_immediate_transaction(*conn, [&]() -> base::Result<void> {
            TAVO_TRY(persisted, persist_scene_rows(emission.changed_rows, *conn));
            return {};
        }));
    }

    // Photos deleted during the scan leave the generator and every scene, so that no later
    // row, event or duplicate request names them.
    if (!persisted.deleted.empty()) {
        const std::unordered_set<base::Uuid> deleted(persisted.deleted.begin(),
                                                     persisted.deleted.end());
        for (const auto& id : deleted) {
            generator.remove_asset(id);
            emission.rows_of_run.erase(id);
        }
        for (auto it = emission.memberships.begin(); it != emission.memberships.end();) {
            std::erase_if(it->second, [&](const base::Uuid& id) { return deleted.contains(id); });
            it = it->second.empty() ? emission.memberships.erase(it) : std::next(it);
        }
        for (auto it = emission.changed_scenes.begin(); it != emission.changed_scenes.end();) {
            std::erase_if(it->second,
                          [&](const data::Scene& row) { return deleted.contains(row.asset_id); });
            it = it->second.empty() ? emission.changed_scenes.erase(it) : std::next(it);
        }
    }
    std::vector<data::Scene> rows;
    rows.reserve(emission.rows_of_run.size());
    for (auto& [id, row] : emission.rows_of_run) rows.push_back(std::move(row));
    generator.record_persisted(rows, std::move(emission.memberships), emission.next_scene_id);
    // A deleted photo's revision is gone, so no scene of it is taken again.
    generator.keep_scene_rows(std::move(emission.scene_rows));

    const std::uint64_t dispatched =
        emit_scene_ready(context, project_id, emission.changed_scenes, dispatch);
    if (dispatched > 0) {
        dispatched_total += dispatched;
        TAVO_DEBUG(kTarget,
                   "Dispatched {} per-scene duplicate request(s) this cycle ({} total this scan) "
                   "for project {}",
                   dispatched, dispatched_total, project_id.to_hyphenated());
    }
    return {};
}

// ---- the accumulators

AccumulatorCore::AccumulatorCore(AccumulatorVariant variant, SceneGenerator generator,
                                 std::shared_ptr<const ScanContext> context,
                                 SceneMetadataPrefetchHandle prefetch, const base::Uuid& project_id,
                                 bool per_scene_duplicates)
    : variant_(std::move(variant)),
      generator_(std::move(generator)),
      context_(std::move(context)),
      prefetch_(std::move(prefetch)),
      project_id_(project_id),
      per_scene_duplicates_(per_scene_duplicates) {}

base::Result<SceneAssetData> AccumulatorCore::read_asset(const data::Asset& asset,
                                                         ::tavo::db::Connection& conn) {
    const base::Uuid id = asset.id;
    TAVO_TRY(StoredSceneInputs stored, load_stored_inputs(*context_, variant_, id, conn));

    std::optional<SceneAssetMetadata> metadata;
    if (prefetch_) metadata = prefetch_->take(id, fully_assessed(stored.group.asset));
    if (!metadata) {
        auto read = [this, &stored] { return reader_(stored.group); };
        auto read_back = base::invoke_guarded("scene metadata read", read);
        if (!read_back.ok()) {
            return std::move(read_back).error().context(
                fmt::format("failed to read the metadata of asset {}", id.to_hyphenated()));
        }
        metadata = std::move(read_back).value();
    }

    SceneAssetData record;
    record.secondary_capture_time_ms = millis(metadata->metadata.created_at);
    record.capture_time_ms = millis(metadata->metadata.capture_time);
    record.file_name = scene_file_name(asset.path);
    record.path = asset.path;
    record.scene_identity = std::move(stored.identity);
    record.scene_meta = std::move(stored.meta);
    record.camera_serial = std::move(metadata->metadata.camera_serial);
    record.camera_model = std::move(metadata->metadata.model);
    record.orientation = std::move(metadata->orientation);
    record.learn2rank = std::move(stored.learn2rank);
    record.semantic_tags = std::move(stored.semantic_tags);
    record.saliency_sharpness = saliency_sharpness(asset);
    record.asset_id = id;
    return record;
}

asio::awaitable<base::Result<SceneAssetData>> AccumulatorCore::load_asset(
    const data::Asset& asset) {
    // The job holds the core and its own copy of the photo: a cancelled scan does not wait
    // for it, and may free both meanwhile.
    auto load = [self = shared_from_this(), asset]() -> base::Result<SceneAssetData> {
        ::tavo::db::ConnectionPool pool = self->context_->pool;  // a handle: copies share it
        TAVO_TRY_CTX(auto conn, pool.get(), "Failed to get database connection");
        return self->read_asset(asset, *conn);
    };
    co_return co_await base::run_blocking(context_->blocking_pool(), std::move(load),
                                          "scene asset load");
}

void AccumulatorCore::seed_stored_scene_ids() {
    if (seeded_) return;
    seeded_ = true;
    ::tavo::db::ConnectionPool pool = context_->pool;  // a handle: copies share the pool
    auto conn = pool.get();
    auto rows = conn.ok() ? query::scenes::scenes_of_project(**conn, project_id_)
                          : base::Result<std::vector<data::Scene>>(std::move(conn).error());
    if (!rows.ok()) {
        // Without them the scan numbers its scenes afresh; nothing else depends on them.
        TAVO_WARN(kTarget, "failed to read the stored scenes of project {}: {}",
                  project_id_.to_hyphenated(), rows.error().chain());
        return;
    }
    std::unordered_map<base::Uuid, std::int32_t> stored;
    stored.reserve(rows->size());
    for (const auto& row : *rows) stored.emplace(row.asset_id, row.scene_id);
    generator_.seed_stored_scene_ids(std::move(stored));
}

base::Result<void> AccumulatorCore::regenerate_and_persist() {
    seed_stored_scene_ids();
    std::vector<SceneMember> members = variant_.generate(generator_);
    return persist_scene_batch(*context_, project_id_, generator_, std::move(members),
                               per_scene_duplicates_, dispatched_total_);
}

SceneUpdateFailures AccumulatorCore::update_now(std::span<const data::Asset* const> assets) {
    SceneUpdateFailures failures;
    bool received = false;
    {
        // One connection for the batch's reads, given back before the rows are written.
        ::tavo::db::ConnectionPool pool = context_->pool;  // a handle: copies share the pool
        auto conn = pool.get();
        for (const data::Asset* asset : assets) {
            if (asset == nullptr) continue;
            auto load = [&]() -> base::Result<SceneAssetData> {
                if (!conn.ok()) return conn.error().context("Failed to get database connection");
                auto read = [&] { return read_asset(*asset, **conn); };
                return base::invoke_guarded("scene asset load", read);
            };
            base::Result<SceneAssetData> record = load();
            if (!record.ok() && query::scenes::is_damaged_identity(record.error())) {
                // What this scan already made of the photo goes with its identity.
                generator_.remove_asset(asset->id);
            }
            if (!record.ok()) {
                TAVO_ERROR(kTarget, "Failed to update asset {} in {} accumulator: {}",
                           asset->id.to_hyphenated(), variant_.name, record.error().message());
                failures.insert_or_assign(asset->id, std::move(record).error());
                continue;
            }
            generator_.receive_asset_data(std::move(record).value());
            received = true;
        }
    }

    base::Result<void> batch = base::Result<void>{};
    if (received) {
        auto persist = [this] { return regenerate_and_persist(); };
        batch = base::invoke_guarded("scene batch", persist);
    } else {
        batch = base::Error(
            fmt::format("All assets failed to update in {} accumulator", variant_.name));
    }
    if (!batch.ok()) {
        if (failures.size() == assets.size()) {
            TAVO_WARN(kTarget, "{} scene batch update failed for all assets: {}", variant_.name,
                      batch.error().message());
        } else {
            TAVO_WARN(kTarget, "{} scene batch persist failed (rows re-emit next batch): {}",
                      variant_.name, batch.error().message());
        }
    }
    return failures;
}

asio::awaitable<SceneUpdateFailures> AccumulatorCore::update(
    std::vector<const data::Asset*> assets) {
    if (assets.empty()) co_return SceneUpdateFailures{};
    // The whole batch on one worker: its photos' reads, the grouping and the writing of
    // its rows in one transaction, without a hand-off between the async workers and the
    // pool for each photo.
    // The job holds the core and copies of the photos, so that a scan cancelled meanwhile
    // (its wait ends at once, the job runs on) frees neither under it.
    std::vector<data::Asset> owned;
    owned.reserve(assets.size());
    for (const data::Asset* asset : assets) {
        if (asset != nullptr) owned.push_back(*asset);
    }
    auto job = [self = shared_from_this(), owned = std::move(owned)] {
        std::vector<const data::Asset*> batch;
        batch.reserve(owned.size());
        for (const data::Asset& asset : owned) batch.push_back(&asset);
        return self->update_now(batch);
    };
    auto done =
        co_await base::run_blocking(context_->blocking_pool(), std::move(job), "scene batch");
    if (done.ok()) co_return std::move(done).value();
    // The batch's job never ended: none of its photos counts as grouped.
    TAVO_WARN(kTarget, "{} scene batch failed: {}", variant_.name, done.error().message());
    SceneUpdateFailures failures;
    for (const data::Asset* asset : assets) {
        if (asset != nullptr) failures.insert_or_assign(asset->id, done.error());
    }
    co_return failures;
}

asio::awaitable<base::Result<void>> AccumulatorCore::flush() {
    auto job = [self = shared_from_this()] { return self->regenerate_and_persist(); };
    co_return co_await base::run_blocking(context_->blocking_pool(), std::move(job), "scene flush");
}

namespace {

AccumulatorVariant reroze_variant() {
    return AccumulatorVariant{
        "Reroze++", false, [](const SceneGenerator& generator) { return get_scenes(generator); }};
}

AccumulatorVariant dodid_variant(const ScenePlusPlus26Parameters& parameters) {
    // The same tables and values go to every grouping of the scan.
    auto config = std::make_shared<const ml::scene::ScenePlusPlus26Config>(
        ml::scene::ScenePlusPlus26Config{parameters.settings, parameters.scene_label_thresholds,
                                         parameters.scene_label_pair_thresholds});
    return AccumulatorVariant{"Dodid++26", true, [config](const SceneGenerator& generator) {
                                  return get_scenes_26(generator, *config);
                              }};
}

SceneGenerator dodid_generator(const AccumulatorCommon& common) {
    SceneGenerator generator = build_scene_generator(common);
    // Dodid++26 always refines by faces.
    generator.enable_face_refinement();
    return generator;
}

}  // namespace

ScenesPlusPlusAccumulator::ScenesPlusPlusAccumulator(AccumulatorCommon common,
                                                     std::shared_ptr<const ScanContext> context,
                                                     const base::Uuid& project_id,
                                                     bool per_scene_duplicates,
                                                     SceneMetadataPrefetchHandle prefetch)
    : common_(std::move(common)),
      core_(std::make_shared<AccumulatorCore>(reroze_variant(), build_scene_generator(common_),
                                              std::move(context), std::move(prefetch), project_id,
                                              per_scene_duplicates)) {}

asio::awaitable<SceneUpdateFailures> ScenesPlusPlusAccumulator::update(
    std::vector<const data::Asset*> assets) {
    co_return co_await core_->update(std::move(assets));
}

asio::awaitable<base::Result<void>> ScenesPlusPlusAccumulator::flush() {
    co_return co_await core_->flush();
}

ScenePlusPlus26Accumulator::ScenePlusPlus26Accumulator(ScenePlusPlus26Parameters parameters,
                                                       AccumulatorCommon common,
                                                       std::shared_ptr<const ScanContext> context,
                                                       const base::Uuid& project_id,
                                                       bool learn2rank, bool per_scene_duplicates,
                                                       SceneMetadataPrefetchHandle prefetch)
    : parameters_(std::move(parameters)),
      common_(std::move(common)),
      learn2rank_(learn2rank),
      core_(std::make_shared<AccumulatorCore>(dodid_variant(parameters_), dodid_generator(common_),
                                              std::move(context), std::move(prefetch), project_id,
                                              per_scene_duplicates)) {
    common_.reroze.enable_face_refinement = true;
}

asio::awaitable<SceneUpdateFailures> ScenePlusPlus26Accumulator::update(
    std::vector<const data::Asset*> assets) {
    co_return co_await core_->update(std::move(assets));
}

asio::awaitable<base::Result<void>> ScenePlusPlus26Accumulator::flush() {
    co_return co_await core_->flush();
}

}  // namespace tavo::engine::scan::scene
