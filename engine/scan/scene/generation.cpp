/*
 * Converts the generator's records into the input of one of two partition models and joins the
 * clusters back to full items. Both routes walk records() in capture order and build items with
 * item_of, and the hyphenated asset id text is the join key on the way back. get_scenes sends the
 * embedding through the partition and picks it up again from the returned member, while
 * get_scenes_26 holds its items aside in a map and sends separate inputs. The generator is passed
 * as const, so what it holds is copied, and later steps move those copies along.
 */
#include "engine/scan/scene/generation.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "base/log.hpp"

namespace tavo::engine::scan::scene {
namespace {

constexpr const char* kTarget =
    "tavo_revera_engin::scan::scene::accumulator::scenes_plus_plus::generator";

// Photos listed when the scan started use their stored ordinal, and others use the caller's
// position. The two number ranges overlap, so an ordinal is not a unique key: an unlisted photo
// that comes third in capture order gets 2, which a listed photo may have too.
std::uint64_t ordinal_of(const SceneGenerator& generator, const base::Uuid& id,
                         std::uint64_t position) {
    const auto& ordinals = generator.asset_ordinal();
    const auto found = ordinals.find(id);
    return found == ordinals.end() ? position : static_cast<std::uint64_t>(found->second);
}

// The item of a record, without its embedding.
SceneItem item_of(const SceneAssetData& record, std::uint64_t ordinal) {
    // scene_identity stays empty here; get_scenes fills it in itself. The secondary capture time
    // is not carried over either: it affects a photo's place in records(), but an item without a
    // capture time reaches the partition without one.
    SceneItem item;
    item.capture_time_ms = record.capture_time_ms;
    item.asset_id = record.asset_id.to_hyphenated();
    item.scene_meta = record.scene_meta;
    item.camera_serial = record.camera_serial;
    item.camera_model = record.camera_model;
    item.orientation = record.orientation;
    item.ordinal = ordinal;
    return item;
}

}  // namespace

// Takes the item by value so that its texts and embedding can be moved out. The scene meta is only
// read for its faces and ends with the item, which is why get_scenes has to attach it again
// afterwards.
ml::scene::ScenesPlusPlusMember to_scenes_plus_plus_member(SceneItem item) {
    ml::scene::ScenesPlusPlusMember member;
    member.capture_time = item.capture_time_ms;
    member.asset_id = std::move(item.asset_id);
    member.embedding = std::move(item.scene_identity);
    member.faces = scene_faces(item.scene_meta);
    member.camera_serial = std::move(item.camera_serial);
    member.camera_model = std::move(item.camera_model);
    member.orientation = std::move(item.orientation);
    member.pseudo_capture_index = item.ordinal;
    return member;
}

ml::scene::SceneMember to_scene_26_member(Scene26Input input) {
    ml::scene::SceneMember member;
    member.capture_time_us = input.capture_time_us;
    member.asset_id = std::move(input.asset_id);
    member.embedding = std::move(input.scene_identity);
    member.camera_serial = std::move(input.camera_serial);
    member.camera_model = std::move(input.camera_model);
    member.orientation = std::move(input.orientation);
    // An empty name leaves order_text unset instead of setting it to empty text.
    if (!input.file_name.empty()) member.order_text = std::move(input.file_name);
    if (input.semantic_tags) {
        auto& tags = *input.semantic_tags;
        member.scene_meta = ml::scene::SceneMemberMeta{
            std::move(tags.category), std::move(tags.category_probs), std::move(tags.sub_event)};
    }
    return member;
}

std::vector<SceneMember> get_scenes(const SceneGenerator& generator) {
    const base::log::Span span(base::log::Level::Info, kTarget, "get_scenes");
    const auto& records = generator.records();
    std::vector<ml::scene::ScenesPlusPlusMember> inputs;
    inputs.reserve(records.size());
    // Each photo's scene meta goes back into its member; the partition does not carry it.
    std::unordered_map<std::string, const query::faces::SceneMeta*> metas;
    metas.reserve(records.size());
    std::uint64_t position = 0;
    for (const auto& [key, record] : records) {
        // The position advances for every record, including those whose stored ordinal is used, so
        // the fallback is the photo's index among all records and not among the unlisted ones.
        SceneItem item = item_of(record, ordinal_of(generator, record.asset_id, position++));
        item.scene_identity = record.scene_identity;
        // Points at the record's own meta, because the item's copy is gone at the end of this
        // pass. The pointer holds as long as the generator's records are not changed during the
        // call. It has to be taken before the item, whose asset id is the key, is moved away.
        metas.insert_or_assign(item.asset_id, &record.scene_meta);
        auto member = to_scenes_plus_plus_member(std::move(item));
        inputs.push_back(std::move(member));
    }

    auto assignments = ml::scene::partition_scenes_plus_plus(inputs, generator.params());
    std::vector<SceneMember> out;
    out.reserve(assignments.size());
    for (auto& assignment : assignments) {
        auto& m = assignment.member;
        SceneMember member;
        member.cluster_id = assignment.scene_index;
        SceneItem& item = member.item;
        item.capture_time_ms = m.capture_time;
        // The lookup needs the member's asset id, so it comes before that text is moved into the
        // item below.
        if (const auto meta = metas.find(m.asset_id); meta != metas.end()) {
            item.scene_meta = *meta->second;
        }
        item.asset_id = std::move(m.asset_id);
        item.scene_identity = std::move(m.embedding);
        item.camera_serial = std::move(m.camera_serial);
        item.camera_model = std::move(m.camera_model);
        item.orientation = std::move(m.orientation);
        item.ordinal = m.pseudo_capture_index;
        out.push_back(std::move(member));
    }
    return out;
}

std::vector<Scene26Input> scene_26_inputs(const SceneGenerator& generator) {
    std::vector<Scene26Input> inputs;
    inputs.reserve(generator.records().size());
    for (const auto& [key, record] : generator.records()) {
        Scene26Input input;
        // Microseconds; a time beyond the range saturates rather than wrapping.
        if (record.capture_time_ms) {
            // Clamping comes before the multiplication, since signed overflow is undefined. The
            // limit is 9223372036854775, so a later time becomes 9223372036854775000 microseconds,
            // and an ordinary 1700000000000 ms becomes 1700000000000000.
            constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
            input.capture_time_us = std::clamp(*record.capture_time_ms, -kLimit, kLimit) * 1000;
        }
        input.asset_id = record.asset_id.to_hyphenated();
        input.scene_identity = record.scene_identity;
        input.camera_serial = record.camera_serial;
        input.camera_model = record.camera_model;
        input.orientation = record.orientation;
        input.file_name = record.file_name;
        input.semantic_tags = record.semantic_tags;
        inputs.push_back(std::move(input));
    }
    return inputs;
}

std::vector<ml::scene::SceneMember> sorted_scene_26_members(std::vector<Scene26Input> inputs) {
    std::vector<ml::scene::SceneMember> members;
    members.reserve(inputs.size());
    for (auto& input : inputs) members.push_back(to_scene_26_member(std::move(input)));
    if (members.size() > 1) {
        // Stability matters for members that compare equal: they keep the order of the inputs,
        // which from scene_26_inputs is capture order.
        std::stable_sort(members.begin(), members.end(),
                         [](const ml::scene::SceneMember& a, const ml::scene::SceneMember& b) {
                             return ml::scene::member_order_is_less(a, b);
                         });
    }
    return members;
}

// With clusters 0 holding a and b, and 1 holding a again, the result is a in 0, b in 0, a in 1,
// the last one copied from out[0]. The keys of taken are views into the clusters' own texts, so
// the clusters must outlive the call.
std::vector<SceneMember> members_of_scenes_26(std::span<const ml::scene::Scene26> clusters,
                                              std::unordered_map<std::string, SceneItem> items) {
    std::vector<SceneMember> out;
    // Each item moves into the first member that names it (its faces are most of a batch's
    // copying); a text named again takes a copy of that member's.
    std::unordered_map<std::string_view, std::size_t> taken;
    for (const auto& cluster : clusters) {
        for (const auto& text : cluster.asset_ids) {
            const auto cluster_id = static_cast<std::uint64_t>(cluster.index);
            if (const auto again = taken.find(text); again != taken.end()) {
                // Looking in items again would find an item already moved from, so the copy is
                // made from the earlier output. An index is stored because out may reallocate as
                // it grows, which would invalidate a pointer or reference.
                out.push_back(SceneMember{out[again->second].item, cluster_id});
                continue;
            }
            const auto found = items.find(text);
            if (found == items.end()) continue;
            taken.emplace(text, out.size());
            out.push_back(SceneMember{std::move(found->second), cluster_id});
        }
    }
    return out;
}

std::vector<SceneMember> get_scenes_26(const SceneGenerator& generator,
                                       const ml::scene::ScenePlusPlus26Config& config) {
    const base::log::Span span(base::log::Level::Info, kTarget, "get_scenes_26");
    std::unordered_map<std::string, SceneItem> items;
    items.reserve(generator.records().size());
    std::uint64_t position = 0;
    for (const auto& [key, record] : generator.records()) {
        SceneItem item = item_of(record, ordinal_of(generator, record.asset_id, position++));
        // The key is a separate copy, so moving the item into the map cannot empty the text it is
        // stored under.
        std::string text = item.asset_id;
        items.insert_or_assign(std::move(text), std::move(item));
    }
    auto members = sorted_scene_26_members(scene_26_inputs(generator));
    // The clustering values come from config here, not from the generator's params(). The result
    // is kept in a local because members_of_scenes_26 holds views into its texts.
    const auto clusters = ml::scene::partition_scenes_26(std::move(members), config);
    return members_of_scenes_26(clusters, std::move(items));
}

}  // namespace tavo::engine::scan::scene
