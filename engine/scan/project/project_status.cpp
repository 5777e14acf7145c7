#include "engine/scan/project/project_status.hpp"

#include <malloc.h>

#include <string>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/completion.hpp"
#include "engine/sse/notifier.hpp"
#include "image/scratch_pool.hpp"
#include "query/scan_status.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = kProjectTarget;

// METADATAREAD, ASSESSED, SCENES, PRE_EDIT and DUPLICATES: what a cloud scan stands for.
const data::ProjectStatus kCloudScanned =
    data::ProjectStatus::SCANNED.without(data::ProjectStatus::DISCOVERED);

base::log::Fields assets_len_field(std::size_t n) { return {{"assets_len", std::to_string(n)}}; }

}  // namespace

StageProgressFinish finish_stage(ProjectProgressCounter& counter) {
    return [&counter] { return counter.flush(); };
}

asio::awaitable<base::Result<data::ProjectStatus>> update_project_status(const ScanContext& context,
                                                                         base::Uuid project_id,
                                                                         StageProgressFinish finish,
                                                                         data::ProjectStatus bits) {
    if (finish) {
        // The stage's last count goes out before the status that ends the stage.
        auto finished = finish();
        (void)co_await base::async_recv(finished);
    }
    // The job holds what it needs: a cancelled caller may be gone before it ends.
    auto job = [pool = context.pool, events = context.events, timings = context.timings,
                interrupted = context.interrupted, project_id,
                bits]() mutable -> base::Result<data::ProjectStatus> {
        // A scan that was interrupted meanwhile no longer speaks for the project.
        if (interrupted && interrupted->load(std::memory_order_acquire))
            return base::Error(fmt::format("Project {} was not updated: its scan was interrupted",
                                           project_id.to_hyphenated()));
        data::ProjectStatus status;
        {
            auto conn = pool.get();
            if (!conn.ok())
                return std::move(conn).error().context(
                    "Failed to get database connection to update project status");
            auto added = query::scan_status::add_project_scan_status(**conn, project_id, bits);
            if (!added.ok())
                return std::move(added).error().context(fmt::format(
                    "Failed to update status for project {}", project_id.to_hyphenated()));
            status = *added;
        }  // the connection goes back before the progress report takes one
        if (timings) timings->mark_stages(status);
        TAVO_DEBUG(kTarget, "Updating status for project {} to {}", project_id.to_hyphenated(),
                   status.bits());
        if (events) report_project_progress(pool, *events, project_id);
        return status;
    };
    auto writing = base::run_blocking(context.blocking_pool(), std::move(job), "project status");
    co_return co_await std::move(writing);
}

asio::awaitable<base::Result<void>> run_asset_scanning_body(std::vector<data::AssetGroup> work,
                                                            data::Project& project,
                                                            const ProjectScanInputs& inputs,
                                                            const AssetScanningServices& services) {
    const auto& context = *inputs.context;
    switch (project.project_type) {
        case data::ProjectType::Local: {
            if (!services.local)
                co_return base::Error("Local asset scanning is not available in this build");
            auto scanned = co_await services.local(std::move(work), project, inputs);
            if (!scanned.ok()) co_return scanned;
            break;
        }
        case data::ProjectType::Cloud: {
            if (!services.cloud)
                co_return base::Error("Cloud scanning is not available in this build");
            auto scanned = co_await services.cloud(std::move(work), project, inputs);
            if (!scanned.ok()) co_return scanned;
            auto writing = update_project_status(context, project.id, {}, kCloudScanned);
            auto status = co_await std::move(writing);
            if (!status.ok()) co_return std::move(status).error();
            project.status = status->to_i32();
            break;
        }
        case data::ProjectType::Package:
            break;
    }
    // People identification reports its own failures and never stops the scan.
    co_await identify_people(inputs.context, project.id, project.project_type, services.people);
    auto writing = update_project_status(context, project.id, {}, data::ProjectStatus::PEOPLE);
    auto status = co_await std::move(writing);
    if (!status.ok()) co_return std::move(status).error();
    project.status = status->to_i32();
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> asset_scanning(std::vector<data::AssetGroup> work,
                                                   data::Project& project,
                                                   const ProjectScanInputs& inputs,
                                                   const AssetScanningServices& services) {
    const auto assets_len = work.size();
    {
        // A span belongs to the thread that opened it: it is open while the stage starts,
        // never across a wait.
        base::log::Span span(base::log::Level::Info, kTarget, "asset_scanning",
                             assets_len_field(assets_len));
    }
    auto result = co_await run_asset_scanning_body(std::move(work), project, inputs, services);
    co_await release_scan_memory(*inputs.context);
    co_return result;
}

asio::awaitable<void> release_scan_memory(const ScanContext& context) {
    // The shoot's photos went through megabytes of buffers each, which the scan's pools and
    // the allocator keep for the next photo; once the shoot is done, an idle engine hands
    // them back. So do the database connections, each of which the scan's workers filled
    // with its whole page cache of the shoot's rows. The scan's pools started a worker for
    // each photo in flight; the idle ones go too, with their stacks and the small blocks each
    // thread's allocator cache holds, and the next scan starts them again.
    auto trim = [pool = context.pool]() mutable {
        image::release_scratch_pools();
        pool.release_memory();
        photo_scan_blocking_pool()->end_idle_workers();
        shared_scan_blocking_pool()->end_idle_workers();
        ::malloc_trim(0);
        return base::ok();
    };
    auto trimming = base::run_blocking(context.blocking_pool(), std::move(trim), "malloc_trim");
    (void)co_await std::move(trimming);
}

}  // namespace tavo::engine::scan::project
