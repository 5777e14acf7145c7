#include "engine/scan/project/shoot_type_task.hpp"

#include "base/concurrency/awaitable.hpp"

namespace tavo::engine::scan::project {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> shoot_type_task(ShootTypeTaskInputs inputs) {
    // No shoot-type classifier is part of this build yet: the sampled photos are taken
    // as they complete and the shoot type stays as stored.
    for (;;) {
        auto received = co_await base::async_recv(inputs.sample_feed);
        if (!received.ok()) break;
    }
    co_return base::Result<void>{};
}

}  // namespace tavo::engine::scan::project
