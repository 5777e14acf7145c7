/*
 * Turns changes to a project's duplicate groups into JSON documents and publishes one event per
 * call through the notifier passed in. Two builders feed the senders: one writes a group's primary
 * and members, the other adds the project id on top. The ready event is about the project and
 * carries its groups as included resources, while the others are about a single group. No state is
 * kept between calls, so the order of events is the order in which callers make them.
 */
#include "engine/sse/duplicate_events.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "engine/sse/event_document.hpp"

namespace tavo::engine::sse {
namespace {

constexpr const char* kGroupType = "duplicate_group";

// Starting from an explicit array makes an empty list come out as [] and not as null, which a
// default JSON value would give. Order and duplicates are kept as handed in.
nlohmann::json compact_ids(const std::vector<base::Uuid>& ids) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& id : ids) out.push_back(id.to_simple());
    return out;
}

data::Resource group_resource(const base::Uuid& project_id, const DuplicateGroupMembers& group) {
    auto resource =
        group_members_json(kGroupType, group.id, group.primary_asset_id, group.member_asset_ids);
    resource.attributes["project_id"] = project_id.to_simple();
    return resource;
}

}  // namespace

data::Resource group_members_json(std::string type, const base::Uuid& group_id,
                                  const base::Uuid& primary_asset_id,
                                  const std::vector<base::Uuid>& member_asset_ids) {
    data::Resource resource = bare_resource(std::move(type), group_id.to_simple());
    resource.attributes["primary_asset_id"] = primary_asset_id.to_simple();
    resource.attributes["member_asset_ids"] = compact_ids(member_asset_ids);
    return resource;
}

void notify_duplicate_groups_ready(const SseNotifier& notifier, const base::Uuid& project_id,
                                   const std::vector<DuplicateGroupMembers>& groups) {
    // Stays unset when there are no groups, so the document then has no included member instead of
    // an empty one. These resources go without a project_id, since the event's main resource
    // already names the project.
    std::optional<std::vector<data::Resource>> included;
    if (!groups.empty()) {
        included.emplace();
        included->reserve(groups.size());
        for (const auto& g : groups) {
            included->push_back(
                group_members_json(kGroupType, g.id, g.primary_asset_id, g.member_asset_ids));
        }
    }
    notifier.publish(make_event("duplicate_groups_ready",
                                bare_resource("project", project_id.to_simple()),
                                std::move(included)));
}

void notify_duplicate_group_created(const SseNotifier& notifier, const base::Uuid& project_id,
                                    const DuplicateGroupMembers& group) {
    notifier.publish(make_event("duplicate_group_created", group_resource(project_id, group)));
}

void notify_duplicate_group_updated(const SseNotifier& notifier, const base::Uuid& project_id,
                                    const DuplicateGroupMembers& group,
                                    const std::vector<base::Uuid>& added_asset_ids,
                                    const std::vector<base::Uuid>& removed_asset_ids) {
    // The full member list after the change travels together with the two differences, and an
    // empty difference is sent as [].
    auto resource = group_resource(project_id, group);
    resource.attributes["added_asset_ids"] = compact_ids(added_asset_ids);
    resource.attributes["removed_asset_ids"] = compact_ids(removed_asset_ids);
    notifier.publish(make_event("duplicate_group_updated", std::move(resource)));
}

void notify_duplicate_group_deleted(const SseNotifier& notifier, const base::Uuid& project_id,
                                    const base::Uuid& group_id,
                                    const std::vector<base::Uuid>& asset_ids) {
    // Built from the bare resource because only the ids are at hand here; the assets go under
    // asset_ids, not under the member_asset_ids key of the other group events.
    auto resource = bare_resource(kGroupType, group_id.to_simple());
    resource.attributes["project_id"] = project_id.to_simple();
    resource.attributes["asset_ids"] = compact_ids(asset_ids);
    notifier.publish(make_event("duplicate_group_deleted", std::move(resource)));
}

// The new primary comes before the old one in the parameters. Both have the same type, so the
// compiler will not notice swapped arguments.
void notify_duplicate_primary_changed(const SseNotifier& notifier, const base::Uuid& project_id,
                                      const base::Uuid& group_id, const base::Uuid& new_primary_id,
                                      const base::Uuid& old_primary_id) {
    auto resource = bare_resource(kGroupType, group_id.to_simple());
    resource.attributes["project_id"] = project_id.to_simple();
    resource.attributes["new_primary_id"] = new_primary_id.to_simple();
    resource.attributes["old_primary_id"] = old_primary_id.to_simple();
    notifier.publish(make_event("duplicate_primary_changed", std::move(resource)));
}

}  // namespace tavo::engine::sse
