/*
 * Builds the projects route table and answers the two project reads, the list and the single
 * project. Both reads follow one path: a job on the blocking pool asks the operator, a failure is
 * returned as the handler's error, and a success becomes JSON:API resources. Before the reply is
 * built, live state from the operator is added to the attributes, so it appears in the reply
 * without being part of the project itself.
 */
#include "engine/handlers/projects.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/handlers/batch_metadata.hpp"
#include "engine/handlers/jsonapi_reply.hpp"
#include "engine/handlers/project_lifecycle.hpp"
#include "engine/handlers/project_movecopy.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"
#include "engine/operators/projects.hpp"

namespace tavo::engine::handlers::projects {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::projects";

}  // namespace

// The drive lister is passed on as it is, null included, to the lifecycle handlers, the only ones
// here that take it.
filters::ProjectsHandlers handlers(std::shared_ptr<os::DiskDescriber> disks) {
    filters::ProjectsHandlers h;
    h.all = all;
    h.get = get;
    add_lifecycle_handlers(h, std::move(disks));
    h.movecopy = movecopy;
    h.batch_metadata = batch_metadata;
    h.assets = assets;
    h.active_asset = active_asset;
    return h;
}

filters::Task all(const filters::ProjectsContext& context) {
    // The job captures the operator handle and opens its span inside the lambda, so the span
    // covers the work on the pool thread and not the wait for it.
    auto job = [op = context.bundle.project] {
        base::log::Span span(base::log::Level::Info, kTarget, "all");
        return op->all();
    };
    auto projects = co_await base::run_blocking(*context.blocking, std::move(job), "projects::all");
    if (!projects.ok()) co_return std::move(projects).error();
    std::vector<data::Resource> resources;
    resources.reserve(projects->size());
    // Asked once before the loop, so every project in one reply carries the same answer.
    const bool disk_full = context.bundle.project->library_disk_full();
    for (const auto& project : *projects) {
        resources.push_back(project.to_resource());
        // Written only when true: a client must read a missing flag as false. The sign-in flag
        // below works the same way but is asked per project.
        if (disk_full) resources.back().attributes["disk_full"] = true;
        if (context.bundle.project->waiting_for_sign_in(project.id))
            resources.back().attributes["waiting_for_sign_in"] = true;
    }
    http::JsonApiDocument document;
    document.data = std::move(resources);
    co_return jsonapi_reply(200, document);
}

filters::Task get(const filters::ProjectsContext& context, base::Uuid id) {
    auto job = [op = context.bundle.project, id] {
        base::log::Span span(base::log::Level::Info, kTarget, "get", {{"id", id.to_hyphenated()}});
        return op->get(id);
    };
    auto project = co_await base::run_blocking(*context.blocking, std::move(job), "projects::get");
    if (!project.ok()) co_return std::move(project).error();
    http::JsonApiDocument document;
    auto resource = project->to_resource();
    // Not stored (the disk may have no room to store it): what the scans found just now.
    if (context.bundle.project->library_disk_full()) resource.attributes["disk_full"] = true;
    if (context.bundle.project->waiting_for_sign_in(project->id))
        resource.attributes["waiting_for_sign_in"] = true;
    document.data = std::move(resource);
    co_return jsonapi_reply(200, document);
}

}  // namespace tavo::engine::handlers::projects
