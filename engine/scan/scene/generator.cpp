/*
 * Keeps the scan's photo records sorted by a key derived from each record, together with side
 * tables looked up by asset id. order_keys_ links the two: it holds the key under which a photo
 * currently sits in records_, so replacing, removing or finding a record goes through it first.
 * receive_asset_data and remove_asset must therefore change both maps together. Scene ids and
 * written rows come in separately, through seed_stored_scene_ids at the start and record_persisted
 * after a write.
 */
#include "engine/scan/scene/generator.hpp"

#include <limits>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/util/sort.hpp"
#include "ml/pseudo_index.hpp"

namespace tavo::engine::scan::scene {
namespace {

constexpr const char* kTarget =
    "tavo_revera_engin::scan::scene::accumulator::scenes_plus_plus::generator";

// A path counts as numbered when its folder, its sequence-number text and its extension
// can all be read; its number then places it, provided the text parses.
std::optional<std::int64_t> sequence_number_of(const std::filesystem::path& path) {
    // The folder and the extension are only checked for being readable; their values are not used.
    if (!ml::asset_parent_dir(path).ok() || !ml::asset_extension(path).ok()) return std::nullopt;
    const auto text = ml::sequence_number_from_path(path);
    if (!text.ok()) return std::nullopt;
    const auto number = parse_sequence_number(*text);
    if (!number.ok()) return std::nullopt;
    return *number;
}

}  // namespace

// The first source present supplies the number: capture time, then secondary time, then the path's
// sequence number. Presence is what counts, so a capture time of 0 still wins over a secondary
// time of 9000. The path is filled in only when both times are absent.
SceneOrderKey SceneOrderKey::of(const SceneAssetData& record) {
    SceneOrderKey key;
    key.serial = record.camera_serial;
    key.orientation = record.orientation;
    if (record.capture_time_ms) {
        key.number = record.capture_time_ms;
    } else if (record.secondary_capture_time_ms) {
        key.number = record.secondary_capture_time_ms;
    } else {
        key.path = std::filesystem::path(record.path);
        key.number = sequence_number_of(key.path);
    }
    key.file_name = record.file_name;
    key.asset_id = record.asset_id;
    return key;
}

// Rounding down differs from truncation before 1970: half a millisecond before the epoch gives -1,
// not 0.
std::int64_t epoch_millis(base::Timestamp time) {
    // Days and seconds of the day are counted from the epoch and nanoseconds within the
    // second are never negative, so this is the floor of the time in milliseconds.
    return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

// Invalid text gives an empty name rather than an error, and to_scene_26_member then leaves the
// order text unset.
std::string scene_file_name(std::string_view path) {
    const std::string_view name = util::file_name_of(path);
    if (!base::is_valid_utf8(name)) return {};
    return std::string(name);
}

std::vector<ml::scene::SceneFace> scene_faces(const query::faces::SceneMeta& meta) {
    std::vector<ml::scene::SceneFace> out;
    out.reserve(meta.faces.size());
    for (const auto& f : meta.faces) {
        ml::scene::SceneFace face;
        face.xmin = f.face.xmin;
        face.xmax = f.face.xmax;
        face.ymin = f.face.ymin;
        face.ymax = f.face.ymax;
        face.objness = f.face.objness;
        // A face without a head direction or subject scores keeps those fields unset, so absence
        // stays distinct from a zero value.
        if (f.head_direction) {
            face.head_direction =
                ml::scene::HeadDirection{f.head_direction->pitch, f.head_direction->yaw};
        }
        if (f.main_subject) {
            face.main_subject = ml::scene::MainSubjectScores{
                f.main_subject->main, f.main_subject->secondary, f.main_subject->not_important};
        }
        out.push_back(face);
    }
    return out;
}

SceneGenerator SceneGenerator::create(std::span<const std::pair<base::Uuid, std::string>> assets,
                                      const feature_flags::ScenesPlusPlusSettings& settings,
                                      const Learn2RankSceneSettings& learn2rank) {
    SceneGenerator generator;
    generator.learn2rank_enabled_ = learn2rank.enabled;
    generator.midblink_penalty_ = learn2rank.midblink_penalty;
    generator.params_ = ml::scene::scenes_plus_plus_params(settings);

    // Sorting pointers avoids moving the pairs, which belong to the caller; they are used only
    // within this call.
    std::vector<const std::pair<base::Uuid, std::string>*> order;
    order.reserve(assets.size());
    for (const auto& asset : assets) order.push_back(&asset);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return util::natural_compare(a->second, b->second) < 0;
    });
    generator.asset_ordinal_.reserve(order.size());
    // Assignment overwrites, so an id found at sorted positions 1 and 4 ends up with 4, and the
    // ordinals in use can have gaps.
    for (std::size_t i = 0; i < order.size(); ++i) generator.asset_ordinal_[order[i]->first] = i;
    return generator;
}

void SceneGenerator::receive_asset_data(SceneAssetData record) {
    TAVO_TRACE(kTarget, "SceneGenerator::receive_asset_data: {}/{}", records_.size(),
               asset_ordinal_.size());
    // The id, the scene meta and the order key are all read before the record is moved into the
    // map.
    const base::Uuid id = record.asset_id;
    scene_meta_.insert_or_assign(id, record.scene_meta);
    SceneOrderKey key = SceneOrderKey::of(record);
    // A new time or path can change the key, so inserting alone would leave the old record beside
    // the new one and the photo would appear twice in records().
    if (const auto earlier = order_keys_.find(id); earlier != order_keys_.end()) {
        records_.erase(earlier->second);
    }
    records_.insert_or_assign(key, std::move(record));
    order_keys_.insert_or_assign(id, std::move(key));
    // Incrementing first makes 1 the lowest revision, leaving 0 to mean that no record is held.
    // The counter is not reset on removal, so a photo that returns gets a new number and does not
    // match rows made from its earlier record.
    revisions_.insert_or_assign(id, ++last_revision_);
}

void SceneGenerator::seed_stored_scene_ids(std::unordered_map<base::Uuid, std::int32_t> stored) {
    for (const auto& [id, scene] : stored) {
        // The result does not depend on the map's iteration order: from 0, stored ids 4 and 7 give
        // 8 either way. The largest 32-bit id is passed over because adding one to it would
        // overflow.
        if (scene >= next_scene_id_ && scene < std::numeric_limits<std::int32_t>::max()) {
            next_scene_id_ = scene + 1;
        }
    }
    stored_scene_ids_ = std::move(stored);
}

// An unknown id is harmless, as each erase then does nothing. The record goes before its key
// entry, since erasing that entry ends the iterator used to find it. The photo's ordinal stays,
// and memberships_ is left until record_persisted replaces it.
void SceneGenerator::remove_asset(const base::Uuid& asset_id) {
    if (const auto key = order_keys_.find(asset_id); key != order_keys_.end()) {
        records_.erase(key->second);
        order_keys_.erase(key);
    }
    scene_meta_.erase(asset_id);
    rows_.erase(asset_id);
    stored_scene_ids_.erase(asset_id);
    revisions_.erase(asset_id);
}

void SceneGenerator::record_persisted(
    std::span<const data::Scene> written,
    std::unordered_map<std::int32_t, std::vector<base::Uuid>> memberships,
    std::int32_t next_scene_id) {
    // Rows are merged, so photos absent from this write keep their previous row. The next scene id
    // is taken as given, without comparison to the current one.
    for (const auto& row : written) rows_.insert_or_assign(row.asset_id, row);
    memberships_ = std::move(memberships);
    next_scene_id_ = next_scene_id;
}

std::uint64_t SceneGenerator::revision(const base::Uuid& asset_id) const {
    const auto found = revisions_.find(asset_id);
    return found == revisions_.end() ? 0 : found->second;
}

// The pointer refers into the map itself: it survives changes to other photos, but not this photo
// being received again or removed.
const SceneAssetData* SceneGenerator::record(const base::Uuid& asset_id) const {
    const auto key = order_keys_.find(asset_id);
    if (key == order_keys_.end()) return nullptr;
    const auto found = records_.find(key->second);
    return found == records_.end() ? nullptr : &found->second;
}

}  // namespace tavo::engine::scan::scene
