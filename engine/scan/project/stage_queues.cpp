/*
 * Sorts photos into three queues by the first stage they lack and finds the queued photo nearest
 * to a cursor. Beside the queues it keeps, for each stage, an ordered set of the ranks of its
 * queued photos. insert and take change a queue and then call place, which mirrors the change in
 * that set; the two must stay in step or nearest would return photos that are no longer queued. A
 * photo without a rank is still queued and can be taken, but nearest does not see it.
 */
#include "engine/scan/project/stage_queues.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tavo::engine::scan::project {

bool has_all_stage_bits(data::AssetStatus status) {
    return status.contains(data::AssetStatus::COMPLETE);
}

bool is_exactly_complete(data::AssetStatus status) {
    // Complete plus an upload bit passes, while complete plus some other bit, such as an error
    // mark, does not.
    return status.without(data::AssetStatus::ML_UPLOADED | data::AssetStatus::CLOUD_UPLOADED) ==
           data::AssetStatus::COMPLETE;
}

std::string asset_display(const data::Asset& asset) {
    return fmt::format("{} ({})", asset.path, asset.id.to_simple());
}

StageQueues StageQueues::build(std::span<const data::AssetGroup> groups) {
    StageQueues queues;
    for (const auto& group : groups) {
        // Filtered out first because insert would refuse it, and the result of insert is dropped
        // below.
        if (has_all_stage_bits(group.asset.status)) continue;
        (void)queues.insert(group);
    }
    return queues;
}

base::Result<void> StageQueues::insert(data::AssetGroup group) {
    const auto status = group.asset.status;
    Stage stage = Stage::Metadata;
    // The first missing bit decides and later ones are ignored: a photo with its faces assessed
    // but no metadata still goes to Metadata.
    if (!status.contains(data::AssetStatus::METADATAREAD)) {
        stage = Stage::Metadata;
    } else if (!status.contains(data::AssetStatus::FACES_FOUND_AND_SCENE_ASSESSED)) {
        stage = Stage::Subjects;
    } else if (!status.contains(data::AssetStatus::FACES_ASSESSED)) {
        stage = Stage::Faces;
    } else {
        // Returns before any queue is touched, so a refused photo leaves an older queued entry
        // with the same id in place.
        return base::Error(fmt::format("asset {} is in an unexpected state 'status:{}'",
                                       asset_display(group.asset), status.bits()));
    }
    // Copied because the group is moved into the queue before place needs the id.
    const base::Uuid id = group.asset.id;
    // A photo sits in one queue only, even when its status moved it to another one.
    for (const Stage other : {Stage::Metadata, Stage::Subjects, Stage::Faces}) {
        if (queue(other).erase(id) > 0) place(other, id, false);
    }
    queue(stage).insert_or_assign(id, std::move(group));
    place(stage, id, true);
    return {};
}

std::optional<data::AssetGroup> StageQueues::take(const base::Uuid& id) {
    for (const Stage stage : {Stage::Metadata, Stage::Subjects, Stage::Faces}) {
        Queue& queued = queue(stage);
        auto it = queued.find(id);
        if (it == queued.end()) continue;
        data::AssetGroup group = std::move(it->second);
        queued.erase(it);
        place(stage, id, false);
        return group;
    }
    return std::nullopt;
}

StageQueues::Queue& StageQueues::queue(Stage stage) {
    switch (stage) {
        case Stage::Metadata:
            return metadata_;
        case Stage::Subjects:
            return subjects_;
        case Stage::Faces:
            break;
    }
    return faces_;
}

// Does nothing for an unranked photo; rank_last adds it to the set if it gets its rank while
// queued.
void StageQueues::place(Stage stage, const base::Uuid& id, bool queued) {
    const auto rank = rank_.find(id);
    if (rank == rank_.end()) return;
    auto& ranks = ranks_[static_cast<std::size_t>(stage)];
    if (queued) {
        ranks.insert(rank->second);
    } else {
        ranks.erase(rank->second);
    }
}

// The queues themselves are untouched: the sets are emptied, and rank_last refills them from what
// is still queued.
void StageQueues::rank_by(std::span<const data::Asset> order) {
    ids_.clear();
    rank_.clear();
    for (auto& ranks : ranks_) ranks.clear();
    ids_.reserve(order.size());
    rank_.reserve(order.size());
    for (const auto& asset : order) rank_last(asset.id);
}

void StageQueues::rank_last(const base::Uuid& id) {
    // The next rank is the current length of ids_, so ids_[rank] gives the id back: with three
    // photos ranked, the new one gets 3.
    const auto [at, added] = rank_.try_emplace(id, ids_.size());
    // A photo listed twice keeps its first place, as a walk over the list would meet it.
    if (!added) return;
    ids_.push_back(id);
    for (const Stage stage : {Stage::Metadata, Stage::Subjects, Stage::Faces}) {
        if (queue(stage).contains(id)) place(stage, id, true);
    }
}

std::optional<std::size_t> StageQueues::rank_of(const base::Uuid& id) const {
    const auto at = rank_.find(id);
    if (at == rank_.end()) return std::nullopt;
    return at->second;
}

std::optional<base::Uuid> StageQueues::nearest(Stage stage, std::size_t cursor) const {
    const auto& ranks = ranks_[static_cast<std::size_t>(stage)];
    if (ranks.empty()) return std::nullopt;
    // A cursor past the end is pulled back to one past the last rank, so the search then yields
    // the highest queued rank.
    const std::size_t c = std::min(cursor, ids_.size());
    // The first queued rank at or after c, and the last one before it: the walk meets the
    // nearer first, and on a tie the one after c.
    const auto after = ranks.lower_bound(c);
    // Must come before std::prev, which has nothing to step back to here. The set is not empty, so
    // after points at a real rank.
    if (after == ranks.begin()) return ids_[*after];
    const auto before = std::prev(after);
    if (after == ranks.end()) return ids_[*before];
    // Neither unsigned subtraction can wrap, as *after >= c > *before. For ranks 2 and 7 with c =
    // 5 the distances are 2 and 3, giving 7; for 2 and 6 with c = 4 they tie, giving 6.
    return ids_[*after - c <= c - *before ? *after : *before];
}

bool StageQueues::needs_metadata(const base::Uuid& id) const { return metadata_.contains(id); }
bool StageQueues::needs_subjects(const base::Uuid& id) const { return subjects_.contains(id); }
bool StageQueues::needs_face_assessment(const base::Uuid& id) const { return faces_.contains(id); }
bool StageQueues::holds(const base::Uuid& id) const {
    return needs_metadata(id) || needs_subjects(id) || needs_face_assessment(id);
}
bool StageQueues::empty() const { return metadata_.empty() && subjects_.empty() && faces_.empty(); }
// A plain sum counts no photo twice, since insert keeps each id in one queue.
std::size_t StageQueues::size() const {
    return metadata_.size() + subjects_.size() + faces_.size();
}

}  // namespace tavo::engine::scan::project
