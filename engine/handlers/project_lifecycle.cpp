#include "engine/handlers/project_lifecycle.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "data/project.hpp"
#include "engine/handlers/jsonapi_reply.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"
#include "engine/operators/projects.hpp"
#include "os/disk.hpp"

namespace tavo::engine::handlers::projects {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::projects";

using ResourcePtr = const data::Resource*;

// The one resource of a request document: 400 "Request document has no data attribute"
// without one, 400 "Expected a single data value in JSON:API request" for an array.
base::Result<ResourcePtr> single_resource(const http::JsonApiDocument& document) {
    if (std::holds_alternative<std::monostate>(document.data))
        return base::Error("Request document has no data attribute", 400);
    if (std::holds_alternative<std::vector<data::Resource>>(document.data))
        return base::Error("Expected a single data value in JSON:API request", 400);
    return &std::get<data::Resource>(document.data);
}

http::HttpError id_mismatch() {
    return http::HttpError(409, "Resource id doesn't match id given in URL");
}

// "http://" and the Host header's value, as an absolute URL.
base::Result<boost::urls::url> base_url(const std::string& host) {
    const std::string text = "http://" + host;
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return base::Error(parsed.error().message());
    return boost::urls::url(*parsed);
}

// The created project's URL: "projects/<hyphenated id>" resolved against the base URL.
std::optional<std::string> project_location(const boost::urls::url& base, const base::Uuid& id) {
    const std::string reference = "projects/" + id.to_hyphenated();
    auto ref = boost::urls::parse_relative_ref(reference);
    if (!ref) return std::nullopt;
    boost::urls::url location;
    if (boost::urls::resolve(base, *ref, location).has_error()) return std::nullopt;
    const auto text = location.buffer();
    return std::string(text.data(), text.size());
}

// Whether the memory-card test refuses `path`: a failing test is logged and lets it pass.
bool on_memory_card(const std::string& path, os::DiskDescriber& disks) {
    const auto type = os::drive_type_for_path(path, disks);
    if (const auto* error = std::get_if<os::DiskError>(&type)) {
        TAVO_WARN(kTarget, "Failed to determine drive type for {}: {}", path,
                  os::disk_error_text(*error));
        return false;
    }
    return std::get<std::optional<os::DriveType>>(type) == os::DriveType::DigitalCard;
}

}  // namespace

void add_lifecycle_handlers(filters::ProjectsHandlers& table,
                            std::shared_ptr<os::DiskDescriber> disks) {
    table.create = [disks = std::move(disks)](const filters::ProjectsContext& context,
                                              http::JsonApiDocument document, std::string host,
                                              filters::CreateQuery query) {
        return create(context, std::move(document), std::move(host), query, disks);
    };
    table.update = update;
    table.set_shoot_type = set_shoot_type;
    table.rescan = rescan;
    table.del = delete_project;
    table.cover = cover;
    table.archive = archive;
    table.log_ai_metadata = log_ai_metadata;
}

filters::Task create(const filters::ProjectsContext& context, http::JsonApiDocument document,
                     std::string host, filters::CreateQuery query,
                     std::shared_ptr<os::DiskDescriber> disks) {
    // The test runs only when the caller asks for it.
    const bool skip_memory_card = query.skip_disk_detect.value_or(true);
    auto root = base_url(host);
    if (!root.ok()) co_return host_header_error(host, std::move(root).error());
    auto resource = single_resource(document);
    if (!resource.ok()) co_return std::move(resource).error();
    auto project = data::Project::from_resource(**resource);
    if (!project.ok()) {
        // A creation answers 400 for every unreadable resource, a wrong type included.
        co_return http::RouteError(project.error().to_error())
            .context(http::HttpError(400, "Failed to parse project resource"));
    }

    auto job = [op = context.bundle.project, project = std::move(*project), skip_memory_card,
                drives = std::move(disks), host]() mutable -> base::Result<data::Project> {
        base::log::Span span(
            base::log::Level::Info, kTarget, "create",
            {{"host", host}, {"skip_memory_card", skip_memory_card ? "true" : "false"}});
        if (!skip_memory_card) {
            const auto describer = drives ? drives : os::default_disk_describer();
            if (on_memory_card(project.path, *describer))
                return base::Error("Destination is considered a digital card", 409);
        }
        return op->create(std::move(project));
    };
    auto stored =
        co_await base::run_blocking(*context.blocking, std::move(job), "projects::create");
    if (!stored.ok()) co_return std::move(stored).error();

    http::JsonApiDocument reply_document;
    reply_document.data = stored->to_resource();
    http::Reply reply = jsonapi_reply(201, reply_document);
    if (auto location = project_location(*root, stored->id))
        reply.headers.emplace_back("location", std::move(*location));
    co_return reply;
}

filters::Task update(const filters::ProjectsContext& context, base::Uuid id,
                     http::JsonApiDocument document) {
    auto resource = single_resource(document);
    if (!resource.ok()) co_return std::move(resource).error();
    auto change = data::ProjectUpdate::from_resource(**resource);
    if (!change.ok()) co_return project_resource_error(change.error());
    if (change->id != id) co_return id_mismatch();

    auto job = [op = context.bundle.project, change = std::move(*change)] {
        base::log::Span span(base::log::Level::Info, kTarget, "update",
                             {{"id", change.id.to_hyphenated()}});
        return op->update(change);
    };
    auto updated =
        co_await base::run_blocking(*context.blocking, std::move(job), "projects::update");
    if (!updated.ok()) co_return std::move(updated).error();
    co_return http::Reply::empty(204);
}

filters::Task set_shoot_type(const filters::ProjectsContext& context, base::Uuid id,
                             http::JsonApiDocument document) {
    auto resource = single_resource(document);
    if (!resource.ok()) co_return std::move(resource).error();
    const data::Resource& r = **resource;
    if (r.type != "project")
        co_return project_resource_error(data::ResourceError::invalid_type("project"));
    auto resource_id = base::Uuid::parse(r.id);
    if (!resource_id.ok()) co_return http::HttpError(400, "Resource id is not a valid UUID");
    if (*resource_id != id) co_return id_mismatch();
    const nlohmann::json* value = r.attribute("shoot_type");
    if (value == nullptr) co_return http::HttpError(400, "Missing 'shoot_type' attribute");
    if (!value->is_string() && !value->is_null())
        co_return http::HttpError(400, "Attribute 'shoot_type' must be a string or null");
    std::optional<std::string> shoot_type;
    if (value->is_string()) shoot_type = value->get<std::string>();

    auto job = [op = context.bundle.project, id, shoot_type = std::move(shoot_type)] {
        base::log::Span span(base::log::Level::Info, kTarget, "set_shoot_type",
                             {{"id", id.to_hyphenated()}});
        return op->set_shoot_type(id, shoot_type);
    };
    auto set =
        co_await base::run_blocking(*context.blocking, std::move(job), "projects::set_shoot_type");
    if (!set.ok()) co_return std::move(set).error();
    co_return http::Reply::empty(204);
}

filters::Task rescan(const filters::ProjectsContext& context, base::Uuid id,
                     filters::RescanQuery query) {
    const operators::RescanKind mode =
        query.mode ? *query.mode
                   : (query.shortcut.value_or(false) ? operators::RescanKind::Update
                                                     : operators::RescanKind::Force);
    auto job = [op = context.bundle.project, id, mode] {
        base::log::Span span(base::log::Level::Info, kTarget, "rescan",
                             {{"id", id.to_hyphenated()}, {"mode", std::string(to_text(mode))}});
        return op->rescan(id, mode);
    };
    auto queued =
        co_await base::run_blocking(*context.blocking, std::move(job), "projects::rescan");
    if (!queued.ok()) co_return std::move(queued).error();
    co_return http::Reply::empty(204);
}

filters::Task delete_project(const filters::ProjectsContext& context, base::Uuid id) {
    auto job = [op = context.bundle.project, id] {
        base::log::Span span(base::log::Level::Info, kTarget, "delete",
                             {{"id", id.to_hyphenated()}});
        return op->delete_project(id);
    };
    auto deleted =
        co_await base::run_blocking(*context.blocking, std::move(job), "projects::delete");
    if (!deleted.ok()) co_return std::move(deleted).error();
    co_return http::Reply::empty(204);
}

filters::Task cover(const filters::ProjectsContext& context, base::Uuid id) {
    const auto op = context.bundle.project;
    auto bytes = co_await op->cover(id, *context.blocking);
    if (!bytes.ok()) co_return std::move(bytes).error();
    co_return http::Reply::with_body(200, "image/jpeg", std::string(bytes->begin(), bytes->end()));
}

filters::Task archive(const filters::ProjectsContext& context, base::Uuid id) {
    auto job = [op = context.bundle.project, id] {
        base::log::Span span(base::log::Level::Info, kTarget, "archive",
                             {{"id", id.to_hyphenated()}});
        return op->archive(id);
    };
    auto archived =
        co_await base::run_blocking(*context.blocking, std::move(job), "projects::archive");
    if (!archived.ok()) co_return std::move(archived).error();
    co_return jsonapi_reply(200, http::JsonApiDocument{});
}

filters::Task log_ai_metadata(const filters::ProjectsContext& context, base::Uuid id,
                              std::string user_agent, http::JsonApiDocument document) {
    base::log::Span span(base::log::Level::Info, kTarget, "log_ai_metadata",
                         {{"id", id.to_hyphenated()}, {"user_agent", user_agent}});
    // Whoever is not signed in is told so whatever the document holds.
    if (!context.auth.get())
        co_return http::HttpError(400, "Expected an auth token to be available");
    const auto* resource = std::get_if<data::Resource>(&document.data);
    if (resource == nullptr)
        co_return http::HttpError(400, "Expected a single data value in JSON:API request");
    auto job = [op = context.bundle.project, id, auth = context.auth,
                attributes = resource->attributes] {
        return op->log_ai_metadata(id, auth, attributes);
    };
    auto started =
        co_await base::run_blocking(*context.blocking, std::move(job), "projects::log_ai_metadata");
    if (!started.ok()) co_return std::move(started).error();
    co_return http::Reply::empty(204);
}

http::RouteError project_resource_error(const data::ResourceError& cause) {
    const unsigned status = cause.kind() == data::ResourceError::Kind::InvalidType ? 409 : 400;
    return http::RouteError(cause.to_error())
        .context(http::HttpError(status, "Failed to parse project resource"));
}

http::RouteError host_header_error(std::string_view host, base::Error cause) {
    return http::RouteError(std::move(cause))
        .context(http::HttpError(
            400,
            fmt::format("Failed to parse host from Host header '{}', project not created", host)));
}

}  // namespace tavo::engine::handlers::projects
