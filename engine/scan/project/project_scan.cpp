#include "engine/scan/project/project_scan.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "capabilities/capabilities.hpp"
#include "db/safe_migrate.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/cache/disk_preview_cache.hpp"
#include "engine/scan/completion.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/scan/project/discovery/discovery.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/scan/project/project_status.hpp"
#include "engine/scan/project/scan_start.hpp"
#include "engine/scan/scan_model_warmup.hpp"
#include "query/asset_groups.hpp"
#include "query/projects.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = kProjectTarget;

// A missing capability goes out as an analytics event naming it.
class AnalyticsCapabilityReporter final : public capabilities::UnavailableCapabilityReporter {
  public:
    explicit AnalyticsCapabilityReporter(std::shared_ptr<analytics::AnalyticsSender> sink)
        : sink_(std::move(sink)) {}
    void capability_requested_unavailable(std::string_view name,
                                          const capabilities::CapabilityStatus&) const override {
        if (!sink_) return;
        if (auto sent = sink_->send_event("capability_requested_unavailable",
                                          nlohmann::json{{"name", std::string(name)}});
            !sent.ok()) {
            TAVO_DEBUG(kTarget, "Failed to report unavailable capability {}: {}", name,
                       sent.error().chain());
        }
    }

  private:
    std::shared_ptr<analytics::AnalyticsSender> sink_;
};

// The status as its flag names, "UNDEFINED" for none.
std::string status_names(std::int32_t stored) {
    auto status = data::ProjectStatus::try_from(stored);
    if (!status.ok()) return std::to_string(stored);
    return status->debug();
}

data::ProjectStatus status_of(const data::Project& project) {
    auto status = data::ProjectStatus::try_from(project.status);
    return status.ok() ? *status : data::ProjectStatus::UNDEFINED;
}

// Discovery writes only below the engine's own render folder when it removes files.
std::vector<std::filesystem::path> render_roots(const ProjectScanInputs& inputs) {
    if (!inputs.edit_environment) return {};
    return {inputs.edit_environment->auto_pre_edit_root()};
}

// The write list in order, then the unchanged list in order; an "update" scan leaves out
// the unchanged photos that are complete already.
std::vector<data::AssetGroup> work_list(discovery::DiscoveryLists lists, const ScanReason& reason) {
    std::vector<data::AssetGroup> work;
    work.reserve(lists.write.size() + lists.unchanged.size());
    for (auto& group : lists.write)
        work.push_back(data::AssetGroup{std::move(group.asset), std::move(group.files)});
    const bool drop_complete = reason.kind() == ScanReason::Kind::Update;
    for (auto& group : lists.unchanged) {
        if (drop_complete && group.asset.status.contains(data::AssetStatus::COMPLETE)) continue;
        work.push_back(data::AssetGroup{std::move(group.asset), std::move(group.files)});
    }
    return work;
}

}  // namespace

base::Result<std::vector<data::AssetGroup>> load_scan_groups(const ScanContext& context,
                                                             const base::Uuid& project_id,
                                                             std::string_view failure) {
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok()) return std::move(conn).error();
    auto groups = query::asset_groups::load_project_asset_groups(**conn, project_id);
    if (!groups.ok()) return std::move(groups).error().context(std::string(failure));
    return groups;
}

base::Result<data::Project> fetch_project_for_scan(const ScanContext& context,
                                                   const base::Uuid& project_id) {
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok()) return std::move(conn).error().context("Failed to get DB connection");
    const auto message = fmt::format("Couldn't fetch project {} from database to start scan",
                                     project_id.to_simple());
    auto row = query::projects::select_project_by_id(**conn, project_id);
    if (!row.ok()) return std::move(row).error().context(message);
    if (!*row) return base::Error("Record not found").context(message);
    return std::move((*row)->project);
}

void require_people_filter(const ScanContext& context, const data::Project& project) {
    if (project.project_type != data::ProjectType::Local) return;
    if (!context.flags.is_enabled(feature_flags::FeatureFlagKind::FaceEmbeddingV2)) return;
    if (!context.capabilities) return;
    (void)context.capabilities->require("people_filter",
                                        AnalyticsCapabilityReporter(context.analytics));
}

void report_completed_scan_summary(const ScanContext& context, const data::Project& project,
                                   const ScanReason& reason) {
    report_scan_completion(context, project, reason);
}

asio::awaitable<void> report_completed_scan(std::shared_ptr<const ScanContext> context,
                                            const ProjectScanServices& services,
                                            data::Project project, ScanReason reason) {
    if (!services.report_completion) co_return;
    auto job = [report = services.report_completion, context, project = std::move(project),
                reason = std::move(reason)] { report(*context, project, reason); };
    if (!services.blocking) {
        job();
        co_return;
    }
    // The report logs its own failures; nothing comes back.
    (void)co_await base::run_blocking(*services.blocking, std::move(job), "report_scan_completion");
}

// The library is backed up after every completed scan, not only at start-up: a damaged
// file must never take a whole session's work back to the state of the last start. This
// backup also ends the keeping of a backup from before a recovery.
asio::awaitable<void> back_up_library(const ScanContext& context,
                                      const ProjectScanServices& services) {
    const std::string& path = context.pool.path();
    if (path.empty() || path == ":memory:" || !services.blocking) co_return;
    auto job = [path] { ::tavo::db::back_up_after_scan(path); };
    // The backup logs and reports its own failures.
    (void)co_await base::run_blocking(*services.blocking, std::move(job), "back_up");
}

asio::awaitable<base::Result<void>> scan(ProjectScanInputs inputs, ProjectScanServices services) {
    const std::shared_ptr<const ScanContext> context_ref = inputs.context;
    const ScanContext& context = *context_ref;
    const base::Uuid project_id = inputs.project_id;
    {
        // A span belongs to the thread that opened it: it is open while the scan starts,
        // never across a wait.
        base::log::Span span(base::log::Level::Info, kTarget, "scan");
    }

    // Discovery cannot run without one: the scans' shared pool.
    if (!services.blocking)
        services.blocking = context.blocking ? context.blocking : shared_scan_blocking_pool();

    // Held in this frame, so that every way out, cancellation included, ends it.
    pre_edit::ScanRegistration registration;
    if (inputs.styled_render) registration = inputs.styled_render->begin_project(project_id);

    auto fetched = fetch_project_for_scan(context, project_id);
    if (!fetched.ok()) co_return std::move(fetched).error();
    data::Project project = std::move(fetched).value();

    TAVO_INFO(kTarget, "Initializing scan for project {} to state {}", project_id.to_simple(),
              status_names(project.status));

    if (project.project_type == data::ProjectType::Package) {
        TAVO_DEBUG(kTarget, "Skipping scan for project {}: packages are read-only",
                   project_id.to_simple());
        co_return base::Result<void>{};
    }
    const data::ProjectStatus stored = status_of(project);
    if (project.status == data::ProjectStatus::COMPLETE.to_i32()) co_return base::Result<void>{};

    require_people_filter(context, project);
    const auto executor = co_await asio::this_coro::executor;
    spawn_scan_model_warmup(executor, context_ref);

    std::vector<data::AssetGroup> work;
    if (stored.contains(data::ProjectStatus::DISCOVERED)) {
        auto resumed =
            load_scan_groups(context, project_id, "Failed to get assets to resume project scan");
        if (!resumed.ok()) co_return std::move(resumed).error();
        work = std::move(resumed).value();
    } else {
        if (!stored.is_empty()) {
            TAVO_WARN(kTarget,
                      "Scan for project {} tried to initialize from illogical state {}; "
                      "restarting",
                      project_id.to_simple(), project.status);
        }
        // The bits stay as they are; the call announces the fresh start.
        auto restarting = update_project_status(context, project_id, {}, stored);
        auto restarted = co_await std::move(restarting);
        if (!restarted.ok()) co_return std::move(restarted).error();
        project.status = restarted->to_i32();

        TAVO_DEBUG(kTarget, "Starting discovery for project {}", project_id.to_simple());
        discovery::DiscoveryServices discovery_services{
            context.pool, services.blocking, context.events, render_roots(inputs), services.walk};
        if (context.preview_cache)
            discovery_services.preview_roots.push_back(context.preview_cache->folder());
        auto lists =
            co_await discovery::get_file_prototypes(project, std::move(discovery_services));
        if (!lists.ok()) co_return std::move(lists).error().context("Failed discovery");

        TAVO_DEBUG(kTarget, "Scan for project {} advancing to Scanning state",
                   project_id.to_simple());
        auto discovering =
            update_project_status(context, project_id, {}, data::ProjectStatus::DISCOVERED);
        auto discovered = co_await std::move(discovering);
        if (!discovered.ok()) co_return std::move(discovered).error();
        project.status = discovered->to_i32();
        work = work_list(std::move(lists).value(), inputs.reason);
    }

    TAVO_DEBUG(kTarget, "Starting scan for project {}", project_id.to_simple());
    const auto started = Clock::now();
    auto scanned = co_await asset_scanning(std::move(work), project, inputs, services.scanning);
    if (!scanned.ok()) co_return std::move(scanned).error().context("Failed inference");

    TAVO_INFO(kTarget, "Completed full scan for project in {}ms",
              elapsed_ms(started, Clock::now()));
    co_await report_completed_scan(context_ref, services, project, inputs.reason);
    co_await back_up_library(context, services);
    // The report and the backup read the library through caches of their own after the
    // stages' memory was handed back; what they leave goes the same way.
    co_await release_scan_memory(context);
    co_return base::Result<void>{};
}

}  // namespace tavo::engine::scan::project
