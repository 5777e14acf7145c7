#pragma once
// A stand-in for the local scanning loop in the tests of the folder and ingest scans: it
// records what it was handed and, unless told to fail or to wait, marks the project
// scanned through the real status update, as the loop does.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/scan/project/project_status.hpp"
#include "engine/scan/project_runner.hpp"

namespace tavo::engine::scan::project::testing {

struct FakeLoopCall {
    std::vector<std::string> paths;  // the work list's photo paths, in order
    std::vector<data::AssetStatus> statuses;
    std::int32_t project_status = 0;  // the record's status when the loop started
    bool registered = false;          // the styled-render registration was held
    ScanReason reason = ScanReason::update();
};

struct FakeLoopState {
    std::vector<FakeLoopCall> calls;
    std::optional<base::Error> error;  // returned instead of scanning
    bool wait_forever = false;         // waits until cancelled
    std::function<void()> on_entry;
};

inline boost::asio::awaitable<base::Result<void>> fake_local_loop(
    std::shared_ptr<FakeLoopState> state, std::vector<data::AssetGroup> work,
    data::Project& project, const ProjectScanInputs& inputs) {
    FakeLoopCall call;
    for (const auto& group : work) {
        call.paths.push_back(group.asset.path);
        call.statuses.push_back(group.asset.status);
    }
    call.project_status = project.status;
    call.registered = inputs.styled_render && inputs.styled_render->project_is_scanning(project.id);
    call.reason = inputs.reason;
    state->calls.push_back(std::move(call));
    if (state->on_entry) state->on_entry();
    if (state->wait_forever) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (state->error) co_return *state->error;
    const auto scanned = data::ProjectStatus::SCANNED.without(data::ProjectStatus::DISCOVERED);
    auto writing = update_project_status(*inputs.context, project.id, {}, scanned);
    auto status = co_await std::move(writing);
    if (!status.ok()) co_return std::move(status).error();
    project.status = status->to_i32();
    co_return base::Result<void>{};
}

inline AssetScanningLoop fake_loop(std::shared_ptr<FakeLoopState> state) {
    return [state](std::vector<data::AssetGroup> work, data::Project& project,
                   const ProjectScanInputs& inputs) {
        return fake_local_loop(state, std::move(work), project, inputs);
    };
}

}  // namespace tavo::engine::scan::project::testing
