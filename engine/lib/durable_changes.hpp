#pragma once
// The layer that holds back the answer to a change until the change is on the disk. The
// library's connections commit keeping only the order of their writes (a scan makes many
// small commits, and a power cut that takes back its last ones costs only their redoing),
// so a change a person made, answered as soon as it was committed, could be gone after a
// power cut although they saw it stored. Every request that may change something (any
// method but GET, HEAD and OPTIONS) has the write-ahead logs of the library and of the
// open packages synced before its reply goes out.

#include <functional>
#include <memory>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "engine/http/filter.hpp"

namespace tavo::engine::db {
struct EngineDatabase;
}

namespace tavo::engine::lib {

// Syncs the logs of the library and of every open package.
base::Result<void> sync_library_logs(const engine::db::EngineDatabase& database);

// Runs `sync` on `blocking` after `inner` answered a changing request, before the reply
// goes out. A failed sync turns the reply into a 500: the change may not survive a power
// cut, and it must not be shown as stored.
http::BoxedFilter with_durable_changes(http::BoxedFilter inner,
                                       std::shared_ptr<base::BlockingPool> blocking,
                                       std::function<base::Result<void>()> sync);

}  // namespace tavo::engine::lib
