#include "engine/handlers/misc_helpers.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "capabilities/capability_resource.hpp"
#include "engine/crash_handler/crash_handler.hpp"
#include "engine/handlers/jsonapi_reply.hpp"

namespace tavo::engine::handlers::misc {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::misc";

// A member of meta that must be a string.
base::Result<std::string> meta_string(const http::Json& meta, const char* name) {
    auto it = meta.find(name);
    if (it == meta.end()) return base::Error(fmt::format("missing {} string", name));
    if (!it->is_string()) return base::Error(fmt::format("{} was not a string", name));
    return it->get<std::string>();
}

}  // namespace

base::Result<http::Json> serialize_auth(const cloud::AuthTri& auth) {
    try {
        http::Json out = http::Json::object();
        out["token"] = auth.token;
        out["version"] = auth.version;
        out["user_id"] = auth.user_id;
        return out;
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
}

const std::string& supported_file_extensions_body() {
    static const std::string body = [] {
        http::Json out = http::Json::object();
        out["raw"] = {"CR2", "CRW", "CR3", "NEF", "NRW", "RAF", "DNG", "RAW",
                      "RWL", "ARW", "RW2", "ORF", "PEF", "FFF", "3FR"};
        out["jpeg"] = {"JPEG", "JPG"};
        out["sidecar"] = {"XMP"};
        return out.dump();
    }();
    return body;
}

void sort_capabilities(std::vector<std::pair<std::string, capabilities::CapabilityStatus>>& caps) {
    std::sort(caps.begin(), caps.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
}

void sort_disks(std::vector<os::DriveInfo>& disks) {
    std::sort(disks.begin(), disks.end(), [](const os::DriveInfo& a, const os::DriveInfo& b) {
        if (!a.mount_path || !b.mount_path) return a.mount_path.has_value() && !b.mount_path;
        return *a.mount_path > *b.mount_path;
    });
}

std::optional<os::DriveInfo> select_disk_for_path(std::vector<os::DriveInfo> disks,
                                                  std::string_view path) {
    sort_disks(disks);
    for (auto& disk : disks) {
        if (!disk.mount_path) continue;
        TAVO_DEBUG(kTarget, "checking mount point {}", *disk.mount_path);
        if (os::drive_contains_path(path, disk)) return std::move(disk);
    }
    return std::nullopt;
}

std::vector<http::Resource> drive_to_media_info(const std::vector<os::DriveInfo>& disks) {
    std::vector<http::Resource> out;
    out.reserve(disks.size());
    for (const auto& d : disks) {
        http::Resource r;
        r.type = "media_info";
        r.id = d.volume_uuid.value_or("");
        auto& a = r.attributes;
        if (d.type_) a["drive_type"] = std::string(os::drive_type_name(*d.type_));
        if (d.mount_path) a["mount_point"] = *d.mount_path;
        if (d.mount_name) a["mount_name"] = *d.mount_name;
        if (d.volume_name) {
            a["name"] = *d.volume_name;
        } else if (d.mount_name) {
            a["name"] = *d.mount_name;
        }
        if (d.internal) a["internal"] = *d.internal;
        if (d.protocol) a["protocol"] = *d.protocol;
        if (d.vendor) a["vendor"] = *d.vendor;
        if (d.model) a["model"] = *d.model;
        if (d.device_path) a["device_path"] = *d.device_path;
        if (d.capacity) a["capacity"] = *d.capacity;
        if (d.media_uuid) a["media_uuid"] = *d.media_uuid;
        if (d.volume_uuid) a["volume_uuid"] = *d.volume_uuid;
        if (d.mount_path) {
            if (auto space = os::volume_space(*d.mount_path)) {
                a["total_space"] = space->total;
                a["available_space"] = space->available;
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

http::RouteResult get_token(const cloud::AuthStore& auth) {
    base::log::Span span(base::log::Level::Info, kTarget, "get_token");
    http::JsonApiDocument document;
    document.meta = http::Json::object();
    if (auto stored = auth.get()) {
        auto json = serialize_auth(*stored);
        if (!json.ok()) return std::move(json).error().context("Serializing auth token");
        (*document.meta)["token"] = std::move(*json);
    }
    return jsonapi_reply(document);
}

http::RouteResult auth_meta(const cloud::AuthStore& auth, const http::JsonApiDocument& document) {
    base::log::Span span(base::log::Level::Info, kTarget, "auth_meta");
    // A missing or ill-typed member is the request's fault: answered as such and kept out
    // of the crash reports.
    if (!document.meta || !document.meta->is_object()) {
        return http::HttpError(400, "missing meta field");
    }
    const auto& meta = *document.meta;
    auto read = [&meta](const char* name) -> base::Result<std::string> {
        auto value = meta_string(meta, name);
        if (!value.ok()) return base::Error(value.error().message(), 400);
        return value;
    };
    TAVO_TRY(std::string token, read("token"));
    TAVO_TRY(std::string version, read("version"));
    TAVO_TRY(std::string user_id, read("userId"));
    // The crash-report user first: a report taken between the two steps names the new
    // user rather than pairing the new credentials with the old user.
    crash_handler::User user;
    user.id = user_id;
    crash_handler::CrashHandler::set_user(user);
    if (token.empty()) {
        // The front-end signs out with empty texts: the old token must not stay in use.
        auth.clear();
    } else {
        auth.set(cloud::AuthTri{std::move(token), std::move(version), std::move(user_id)});
    }
    return http::Reply::empty(200);
}

http::RouteResult supported_file_extensions() {
    base::log::Span span(base::log::Level::Info, kTarget, "supported_file_extensions");
    return http::Reply::with_body(200, http::kJsonApiMediaType, supported_file_extensions_body());
}

http::RouteResult features(const feature_flags::Features& features, const http::Json& body) {
    auto member = body.is_object() ? body.find("features") : body.end();
    if (member == body.end()) return http::HttpError(400, "missing field `features`");
    auto map = feature_flags::read_feature_map(*member);
    if (!map.ok()) {
        return http::RouteError(std::move(map).error())
            .context(http::HttpError(400, "Request body deserialize error"));
    }
    const http::Json written = feature_flags::write_feature_map(*map);
    TAVO_INFO(kTarget, "set features to: {}", written.dump());
    features.replace(std::move(*map));
    http::Json reply = http::Json::object();
    reply["features"] = written;
    return http::Reply::with_body(200, "application/json", reply.dump());
}

http::RouteResult capabilities(const capabilities::Capabilities& caps) {
    std::vector<std::pair<std::string, capabilities::CapabilityStatus>> list;
    for (const auto& definition : capabilities::capability_registry()) {
        list.emplace_back(definition.name,
                          caps.status(definition.name).value_or(capabilities::CapabilityStatus{}));
    }
    sort_capabilities(list);
    std::vector<http::Resource> resources;
    resources.reserve(list.size());
    for (const auto& [name, status] : list) {
        resources.push_back(capabilities::capability_status_resource(name, status));
    }
    http::JsonApiDocument document;
    document.data = std::move(resources);
    return jsonapi_reply(document);
}

}  // namespace tavo::engine::handlers::misc
