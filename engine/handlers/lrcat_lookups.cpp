#include "engine/handlers/lrcat_lookups.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/request_path.hpp"
#include "engine/filters/edit_replies.hpp"
#include "engine/http/reply.hpp"
#include "engine/operators/edit_image_ids.hpp"
#include "rurerizivo/catalog_jobs.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/import.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"
#include "rurerizivo/preferences.hpp"

namespace tavo::engine::handlers {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using filters::EditContext;
using filters::Task;
namespace lrcat = rurerizivo::lrcat_query;

namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::edit";

base::Error bad_body(std::string message) {
    return base::Error(std::move(message)).with_status(400);
}

// The keys of a body object or the values of its array form, in declaration order.
base::Result<std::vector<const Json*>> fields(const Json& body,
                                              std::initializer_list<const char*> names,
                                              const char* shape) {
    std::vector<const Json*> out;
    if (body.is_object()) {
        for (const char* name : names) {
            auto it = body.find(name);
            if (it == body.end()) return bad_body(fmt::format("missing field `{}`", name));
            out.push_back(&*it);
        }
        return out;
    }
    if (body.is_array()) {
        if (body.size() != names.size())
            return bad_body(fmt::format("invalid length {}, expected struct {} with {} elements",
                                        body.size(), shape, names.size()));
        for (const auto& v : body) out.push_back(&v);
        return out;
    }
    return bad_body(fmt::format("invalid type, expected struct {}", shape));
}

// A path of the body, through the engine's one check for request paths.
base::Result<base::RequestPath> checked_path_field(const Json* v, const std::string& name) {
    if (!v->is_string())
        return bad_body(fmt::format("invalid type for `{}`: expected a path string", name));
    return base::parse_request_path(name, v->get_ref<const std::string&>());
}

// The same, as the text a catalog query matches against its rows.
base::Result<std::string> path_field(const Json* v, const std::string& name) {
    TAVO_TRY(auto checked, checked_path_field(v, name));
    return checked.str();
}

template <typename Job>
auto on_pool(const std::shared_ptr<base::BlockingPool>& pool, Job job, const char* name) {
    return base::run_blocking(*pool, std::move(job), name);
}

Task import_history(std::shared_ptr<const LrcatLookupServices> s, Json body) {
    const auto span = filters::edit_handler_span("get_lrcat_import_history");
    auto f = fields(body, {"lrcat_path", "limit"}, "GetLrcatImportHistoryParameters");
    if (!f.ok()) co_return std::move(f).error();
    auto path = checked_path_field((*f)[0], "lrcat_path");
    if (!path.ok()) co_return std::move(path).error();
    const Json& limit = *(*f)[1];
    if (!limit.is_number_unsigned() &&
        !(limit.is_number_integer() && limit.get<std::int64_t>() >= 0))
        co_return bad_body("invalid value for `limit`: expected an integer of 0 or more");
    const auto wanted = limit.get<std::uint64_t>();
    auto entries = co_await rurerizivo::import_history_apart(path->str(), wanted);
    if (!entries.ok()) {
        auto e = std::move(entries).error();
        if (!e.status().has_value())
            co_return std::move(e).context(
                "Failed to join background task for getting lrcat import history");
        co_return std::move(e).context("Failed to get lrcat import history");
    }
    Json out = Json::array();
    for (const auto& entry : *entries)
        out.push_back(Json{{"import_date", entry.import_date}, {"image_count", entry.image_count}});
    co_return filters::edit_json_reply(out);
}

Task imported_files(std::shared_ptr<const LrcatLookupServices> s, Json body) {
    const auto span = filters::edit_handler_span("get_lrcat_imported_files");
    auto f = fields(body, {"lrcat_path", "files"}, "GetLrcatImportedFiles");
    if (!f.ok()) co_return std::move(f).error();
    auto path = checked_path_field((*f)[0], "lrcat_path");
    if (!path.ok()) co_return std::move(path).error();
    if (!(*f)[1]->is_array()) co_return bad_body("invalid type for `files`: expected an array");
    std::vector<std::string> files;
    for (const auto& v : *(*f)[1]) {
        if (!v.is_string()) co_return bad_body("invalid type in `files`: expected a string");
        auto file = path_field(&v, fmt::format("files[{}]", files.size()));
        if (!file.ok()) co_return std::move(file).error();
        files.push_back(std::move(*file));
    }
    TAVO_DEBUG(kTarget, "Checking imported files in lrcat: {}", path->str());
    TAVO_DEBUG(kTarget, "Opening lrcat: {}", path->str());
    auto found = co_await rurerizivo::imported_files_apart(path->str(), std::move(files));
    if (!found.ok()) {
        auto e = std::move(found).error();
        if (!e.status().has_value())
            co_return std::move(e).context(
                "Failed to join background task for getting lrcat imported files");
        co_return std::move(e).context("Failed to get lrcat imported files");
    }
    Json out = Json::object();
    out["imported_files_count"] = found->size();
    out["imported_files"] = *found;
    co_return filters::edit_json_reply(out);
}

Task recent(std::shared_ptr<const LrcatLookupServices> s) {
    const auto span = filters::edit_handler_span("get_recent_catalogs");
    struct Outcome {
        base::Result<std::vector<std::string>> catalogs;
    };
    auto read = co_await on_pool(
        s->blocking, [] { return Outcome{rurerizivo::preferences::recent_catalogs()}; },
        "edit::get_recent_catalogs");
    if (!read.ok())
        co_return std::move(read).error().context(
            "Failed to join a blocking task for fetching recent catalogs");
    std::vector<std::string> catalogs;
    if (read->catalogs.ok()) {
        catalogs = std::move(*read->catalogs);
    } else {
        TAVO_WARN(kTarget, "Failed to get recent catalogs: {}", read->catalogs.error().chain());
    }
    co_return filters::edit_json_reply(Json{{"recent_catalogs", catalogs}});
}

Task style_lrcats(std::shared_ptr<const LrcatLookupServices> s, filters::StyleQuery query) {
    const auto span = filters::edit_handler_span("get_training_data_lrcats_for_style");
    const fs::path manifest =
        rurerizivo::style_assets_manifest_path(s->edit_data_dir, query.style_id);
    auto job = [manifest] { return lrcat::list_manifest_lrcats(manifest); };
    auto listed =
        co_await on_pool(s->blocking, std::move(job), "edit::get_training_data_lrcats_for_style");
    if (!listed.ok())
        co_return std::move(listed).error().context("Failed to get catalogs in style assets");
    Json out = Json::array();
    for (const auto& l : *listed) {
        Json entry = Json::object();
        entry["lrcat_path"] = l.lrcat_path.string();
        entry["folder_ids"] = l.folder_ids;
        entry["collection_ids"] = l.collection_ids;
        entry["filters"] = Json::parse(l.filters.serialize());
        entry["image_count"] = l.image_count;
        out.push_back(std::move(entry));
    }
    co_return filters::edit_json_reply(out);
}

Task image_ids(std::shared_ptr<const LrcatLookupServices> s, Json body) {
    const auto span = filters::edit_handler_span("get_tavo_core_image_ids");
    if (!body.is_array()) co_return bad_body("invalid type: expected a sequence of paths");
    std::vector<base::RequestPath> paths;
    for (const auto& v : body) {
        if (!v.is_string()) co_return bad_body("invalid type in the paths: expected a string");
        // Every path through the one door, so that "[3]" names the item a 400 refuses.
        auto checked = checked_path_field(&v, fmt::format("[{}]", paths.size()));
        if (!checked.ok()) co_return std::move(checked).error();
        paths.push_back(std::move(checked).value());
    }
    const auto found = co_await operators::image_ids_from_sidecars(*s->blocking, std::move(paths));
    Json out = Json::object();
    for (const auto& [path, id] : found) out[path] = id.to_hyphenated();
    co_return filters::edit_json_reply(out);
}

}  // namespace

void install_lrcat_lookups(filters::EditHandlers& handlers, LrcatLookupServices services) {
    auto s = std::make_shared<const LrcatLookupServices>(std::move(services));
    handlers.get_lrcat_import_history = [s](const EditContext&, Json body) {
        return import_history(s, std::move(body));
    };
    handlers.get_lrcat_imported_files = [s](const EditContext&, Json body) {
        return imported_files(s, std::move(body));
    };
    handlers.get_recent_catalogs = [s](const EditContext&) { return recent(s); };
    handlers.get_training_data_lrcats_for_style = [s](const EditContext&,
                                                      filters::StyleQuery query) {
        return style_lrcats(s, std::move(query));
    };
    handlers.get_tavo_core_image_ids = [s](const EditContext&, Json body) {
        return image_ids(s, std::move(body));
    };
}

}  // namespace tavo::engine::handlers
