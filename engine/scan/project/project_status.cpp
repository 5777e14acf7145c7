#include "engine/scan/project/project_status.hpp"

#include <string>

#include "base/log.hpp"
#include "engine/scan/completion.hpp"
#include "engine/sse/notifier.hpp"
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
    return [&counter] { counter.flush(); };
}

base::Result<data::ProjectStatus> update_project_status(const ScanContext& context,
                                                        const base::Uuid& project_id,
                                                        const StageProgressFinish& finish,
                                                        data::ProjectStatus bits) {
    if (finish) finish();
    data::ProjectStatus status;
    {
        auto pool = context.pool;
        auto conn = pool.get();
        if (!conn.ok())
            return std::move(conn).error().context(
                "Failed to get database connection to update project status");
        auto added = query::scan_status::add_project_scan_status(**conn, project_id, bits);
        if (!added.ok())
            return std::move(added).error().context(
                fmt::format("Failed to update status for project {}", project_id.to_hyphenated()));
        status = *added;
    }  // the connection goes back before the progress report takes one
    if (context.timings) context.timings->mark_stages(status);
    TAVO_DEBUG(kTarget, "Updating status for project {} to {}", project_id.to_hyphenated(),
               status.bits());
    if (context.events) report_project_progress(context.pool, *context.events, project_id);
    return status;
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
            auto status = update_project_status(context, project.id, {}, kCloudScanned);
            if (!status.ok()) co_return std::move(status).error();
            project.status = status->to_i32();
            break;
        }
        case data::ProjectType::Package:
            break;
    }
    // People identification reports its own failures and never stops the scan.
    co_await identify_people(inputs.context, project.id, project.project_type, services.people);
    auto status = update_project_status(context, project.id, {}, data::ProjectStatus::PEOPLE);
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
    co_return result;
}

}  // namespace tavo::engine::scan::project
