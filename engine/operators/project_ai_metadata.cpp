// The projects operator's hand-off of a project's AI metadata to the cloud service: the
// checks run on the caller's thread, the upload in a task of its own that outlives the
// request, and only its success marks the project submitted.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "cloud/session.hpp"
#include "engine/db/project_store.hpp"
#include "engine/operators/projects.hpp"
#include "engine/upload/document_writer.hpp"
#include "engine/upload/ml_upload.hpp"

namespace tavo::engine::operators {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kTarget = "tavo_revera_engin::operators::projects";

struct UploadJob {
    AiMetadataUploadServices services;
    std::shared_ptr<const cloud::Session> session;
    ::tavo::db::ConnectionPool pool;
    cloud::AuthStore auth;
    base::Uuid project_id;
    std::vector<upload::json::Member> extra;
};

boost::asio::awaitable<base::Result<void>> run_upload(UploadJob job) {
    const std::string id = job.project_id.to_hyphenated();
    upload::MlUploadContext context{job.session, job.pool, job.services.blocking,
                                    job.services.temp_root};
    auto sent = co_await upload::upload_project(std::move(context), job.auth, job.project_id,
                                                std::move(job.extra));
    if (!sent.ok()) {
        co_return std::move(sent).error().context(
            fmt::format("Failed to upload AI metadata for project {}", id));
    }
    TAVO_DEBUG(kTarget, "Submitted AI metadata for project {}", id);
    auto mark = [pool = job.pool, project_id = job.project_id]() mutable -> base::Result<void> {
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context("Failed to get database connection");
        auto marked = engine::db::mark_project_submitted(**conn, project_id);
        if (!marked.ok()) {
            return std::move(marked).error().context(fmt::format(
                "Failed to set submitted status for project {}", project_id.to_hyphenated()));
        }
        return base::ok();
    };
    co_return co_await base::run_blocking(*job.services.blocking, std::move(mark),
                                          "projects::mark_project_submitted");
}

boost::asio::awaitable<void> ai_metadata_upload_task(
    UploadJob job, std::shared_ptr<util::ProjectUploads::Claim> claim) {
    base::log::Span span(base::log::Level::Info, kTarget, "log_ai_metadata",
                         {{"id", job.project_id.to_hyphenated()}});
    const std::string id = job.project_id.to_hyphenated();
    if (!claim) {
        auto done = co_await run_upload(std::move(job));
        if (!done.ok()) TAVO_WARN(kTarget, "{}", done.error().chain());
        co_return;
    }
    // A delete of the project cancels the upload wherever it stands, and waits for it to
    // end: the claim is dropped only once the upload has.
    auto uploading = run_upload(std::move(job));
    auto stopped = base::async_wait(claim->stop());
    auto raced = co_await (std::move(uploading) || std::move(stopped));
    if (raced.index() == 1) {
        TAVO_INFO(kTarget, "AI metadata upload of project {} stopped: the project is deleted", id);
        co_return;
    }
    const auto& done = std::get<0>(raced);
    if (!done.ok()) TAVO_WARN(kTarget, "{}", done.error().chain());
}

}  // namespace

void ProjectsOperator::set_ai_metadata_upload(AiMetadataUploadServices services) {
    ai_metadata_upload_ = std::move(services);
}

base::Result<void> ProjectsOperator::log_ai_metadata(const base::Uuid& project_id,
                                                     cloud::AuthStore auth,
                                                     const nlohmann::json& metadata) {
    base::log::Span span(base::log::Level::Info, kTarget, "log_ai_metadata",
                         {{"id", project_id.to_hyphenated()}});
    {
        TAVO_TRY(auto conn, connection(project_id));
        auto row = engine::db::load_project_by_id(*conn, project_id);
        if (!row.ok()) return std::move(row).error().context("Project not found").with_status(404);
        TAVO_TRY_VOID(engine::db::load_writable_project(*conn, project_id));
    }
    if (!ai_metadata_upload_ || !ai_metadata_upload_->make_session) {
        return base::Error("The AI metadata upload is not available in this build", 503);
    }
    // The session is made here rather than in the task, so that an engine that knows no
    // cloud service says so to the caller instead of only to its log.
    auto session = ai_metadata_upload_->make_session(auth);
    if (!session.ok()) {
        return std::move(session).error().context(
            "Failed to create cloud session for AI metadata upload");
    }
    if (!(*session)->configured()) return base::Error(cloud::kCloudNotConfigured, 503);
    TAVO_TRY(auto extra, upload::extra_members(metadata));

    std::shared_ptr<util::ProjectUploads::Claim> claim;
    if (ai_metadata_upload_->uploads) {
        claim = ai_metadata_upload_->uploads->begin(project_id);
        if (!claim) return base::Error("Project not found").with_status(404);
    }
    UploadJob job{*ai_metadata_upload_, std::move(*session), registry_->pool,
                  std::move(auth),      project_id,          std::move(extra)};
    boost::asio::co_spawn(ai_metadata_upload_->executor,
                          ai_metadata_upload_task(std::move(job), std::move(claim)),
                          boost::asio::detached);
    return base::ok();
}

}  // namespace tavo::engine::operators
