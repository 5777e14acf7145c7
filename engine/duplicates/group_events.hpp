#pragma once
// The event side of a pass's group changes: a task per request that takes the changes the
// pass sends after its commit and publishes each on the engine's event stream, in the order
// sent, until the pass drops its sending end.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/mpsc.hpp"
#include "base/uuid.hpp"
#include "engine/duplicates/diff.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}

namespace tavo::engine::duplicates {

// Publishes one change: "duplicate_group_deleted" with the stored members,
// "duplicate_group_updated" with the added and removed photos, or
// "duplicate_group_created".
void publish_group_change(const sse::SseNotifier& notifier, const base::Uuid& project_id,
                          const GroupChange& change);

// Publishes every change received, then ends once the channel is closed and drained
// (every sender gone), closing its receiving end.
boost::asio::awaitable<void> forward_group_changes(
    base::mpsc::Receiver<GroupChange> changes, base::Uuid project_id,
    std::shared_ptr<const sse::SseNotifier> notifier);

}  // namespace tavo::engine::duplicates
