#include "engine/scan/project/scenes_task.hpp"

#include "base/concurrency/awaitable.hpp"

namespace tavo::engine::scan::project {

namespace asio = boost::asio;

asio::awaitable<base::Result<ProjectProgressCounter>> scenes_task(ScenesTaskInputs inputs) {
    // No scene accumulator is part of this build yet: the feed is read to its end, so
    // the stage ends with the assessments, and nothing is counted.
    for (;;) {
        auto received = co_await base::async_recv(inputs.scene_feed);
        if (!received.ok()) break;
    }
    const auto& context = *inputs.context;
    co_return ProjectProgressCounter(context.pool, context.events, inputs.project_id,
                                     ProgressStage::Scenes, inputs.assets.size());
}

}  // namespace tavo::engine::scan::project
