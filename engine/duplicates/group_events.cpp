/*
 * Turns each group change taken from a channel into one notifier call, picked at compile time by
 * the change's type. The coroutine awaits one change at a time and publishes it before asking for
 * the next, which keeps the events in the order received.
 */
#include "engine/duplicates/group_events.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/concurrency/awaitable.hpp"
#include "engine/sse/duplicate_events.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::duplicates {

void publish_group_change(const sse::SseNotifier& notifier, const base::Uuid& project_id,
                          const GroupChange& change) {
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, DeletedGroup>) {
                sse::notify_duplicate_group_deleted(notifier, project_id, c.id, c.member_asset_ids);
            } else if constexpr (std::is_same_v<T, UpdatedGroup>) {
                sse::notify_duplicate_group_updated(
                    notifier, project_id,
                    sse::DuplicateGroupMembers{c.id, c.primary_asset_id, c.member_asset_ids},
                    c.added_asset_ids, c.removed_asset_ids);
            } else {
                // Every remaining alternative lands here, so a new kind of change with these three
                // fields would compile and go out as a created group.
                sse::notify_duplicate_group_created(
                    notifier, project_id,
                    sse::DuplicateGroupMembers{c.id, c.primary_asset_id, c.member_asset_ids});
            }
        },
        change);
}

// Parameters are taken by value because the coroutine frame must own them across suspensions,
// after the caller's own variables may be gone.
boost::asio::awaitable<void> forward_group_changes(
    base::mpsc::Receiver<GroupChange> changes, base::Uuid project_id,
    std::shared_ptr<const sse::SseNotifier> notifier) {
    for (;;) {
        auto received = co_await base::async_recv(changes);
        if (!received.ok()) break;
        // Without a notifier the changes are still received and dropped, so the channel keeps
        // draining.
        if (notifier) publish_group_change(*notifier, project_id, received.value());
    }
    changes.close();
}

}  // namespace tavo::engine::duplicates
