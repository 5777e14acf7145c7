#include "engine/scan/project/stage_queues.hpp"

#include <fmt/format.h>

namespace tavo::engine::scan::project {

bool has_all_stage_bits(data::AssetStatus status) {
    return status.contains(data::AssetStatus::COMPLETE);
}

bool is_exactly_complete(data::AssetStatus status) {
    return status.without(data::AssetStatus::ML_UPLOADED | data::AssetStatus::CLOUD_UPLOADED) ==
           data::AssetStatus::COMPLETE;
}

std::string asset_display(const data::Asset& asset) {
    return fmt::format("{} ({})", asset.path, asset.id.to_simple());
}

StageQueues StageQueues::build(std::span<const data::AssetGroup> groups) {
    StageQueues queues;
    for (const auto& group : groups) {
        if (has_all_stage_bits(group.asset.status)) continue;
        (void)queues.insert(group);
    }
    return queues;
}

base::Result<void> StageQueues::insert(data::AssetGroup group) {
    const auto status = group.asset.status;
    Queue* queue = nullptr;
    if (!status.contains(data::AssetStatus::METADATAREAD)) {
        queue = &metadata_;
    } else if (!status.contains(data::AssetStatus::FACES_FOUND_AND_SCENE_ASSESSED)) {
        queue = &subjects_;
    } else if (!status.contains(data::AssetStatus::FACES_ASSESSED)) {
        queue = &faces_;
    } else {
        return base::Error(fmt::format("asset {} is in an unexpected state 'status:{}'",
                                       asset_display(group.asset), status.bits()));
    }
    const base::Uuid id = group.asset.id;
    // A photo sits in one queue only, even when its status moved it to another one.
    metadata_.erase(id);
    subjects_.erase(id);
    faces_.erase(id);
    queue->insert_or_assign(id, std::move(group));
    return {};
}

std::optional<data::AssetGroup> StageQueues::take(const base::Uuid& id) {
    for (Queue* queue : {&metadata_, &subjects_, &faces_}) {
        auto it = queue->find(id);
        if (it == queue->end()) continue;
        data::AssetGroup group = std::move(it->second);
        queue->erase(it);
        return group;
    }
    return std::nullopt;
}

bool StageQueues::needs_metadata(const base::Uuid& id) const { return metadata_.contains(id); }
bool StageQueues::needs_subjects(const base::Uuid& id) const { return subjects_.contains(id); }
bool StageQueues::needs_face_assessment(const base::Uuid& id) const { return faces_.contains(id); }
bool StageQueues::holds(const base::Uuid& id) const {
    return needs_metadata(id) || needs_subjects(id) || needs_face_assessment(id);
}
bool StageQueues::empty() const { return metadata_.empty() && subjects_.empty() && faces_.empty(); }
std::size_t StageQueues::size() const {
    return metadata_.size() + subjects_.size() + faces_.size();
}

}  // namespace tavo::engine::scan::project
