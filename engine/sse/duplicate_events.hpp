#pragma once
// Events that keep a client's view of a project's duplicate groups current: all groups once
// detection has produced them, then single groups as they are created, changed, deleted or
// get a new primary photo. Every identifier is compact.

#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "data/jsonapi_resource.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::sse {

// A group as its senders hand it over.
struct DuplicateGroupMembers {
    base::Uuid id;
    base::Uuid primary_asset_id;
    std::vector<base::Uuid> member_asset_ids;  // in group order
};

// A resource of the given type: the group id as `id`, with the attributes
// `primary_asset_id` and `member_asset_ids` (in the order given, not sorted).
data::Resource group_members_json(std::string type, const base::Uuid& group_id,
                                  const base::Uuid& primary_asset_id,
                                  const std::vector<base::Uuid>& member_asset_ids);

// "duplicate_groups_ready": the project (no attributes) with one group per element of
// `groups` in `included`; no `included` member when there are none.
void notify_duplicate_groups_ready(const SseNotifier& notifier, const base::Uuid& project_id,
                                   const std::vector<DuplicateGroupMembers>& groups);

// "duplicate_group_created": the group with its `project_id`.
void notify_duplicate_group_created(const SseNotifier& notifier, const base::Uuid& project_id,
                                    const DuplicateGroupMembers& group);

// "duplicate_group_updated": the group as handed over, with its `project_id` and the assets
// added to and removed from it.
void notify_duplicate_group_updated(const SseNotifier& notifier, const base::Uuid& project_id,
                                    const DuplicateGroupMembers& group,
                                    const std::vector<base::Uuid>& added_asset_ids,
                                    const std::vector<base::Uuid>& removed_asset_ids);

// "duplicate_group_deleted": the group id with its `project_id` and the assets it held.
void notify_duplicate_group_deleted(const SseNotifier& notifier, const base::Uuid& project_id,
                                    const base::Uuid& group_id,
                                    const std::vector<base::Uuid>& asset_ids);

// "duplicate_primary_changed": the group id with its `project_id` and both primaries.
void notify_duplicate_primary_changed(const SseNotifier& notifier, const base::Uuid& project_id,
                                      const base::Uuid& group_id, const base::Uuid& new_primary_id,
                                      const base::Uuid& old_primary_id);

}  // namespace tavo::engine::sse
