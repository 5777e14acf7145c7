#include "engine/handlers/lrcat_browse.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::handlers {
namespace {

using nlohmann::ordered_json;
using rurerizivo::LrcatCollectionSummary;
using rurerizivo::LrcatFolderSummary;

constexpr const char* kTarget = "tavo_revera_engin::handlers::edit";

// Counts are unsigned on the wire; a count is never negative.
std::uint64_t count(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Keys in this order; the time only when there is one, null when it is not finite.
ordered_json entry(std::int64_t id, const char* text_key, const std::string& text,
                   std::int64_t images, std::optional<double> last_edit, bool exists) {
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out[text_key] = text;
    out["number_of_filtered_images"] = count(images);
    if (last_edit) {
        out["last_edit_cf_absolute_time"] =
            std::isfinite(*last_edit) ? ordered_json(*last_edit) : ordered_json(nullptr);
    }
    out["exists"] = exists;
    return out;
}

ordered_json to_json(const LrcatFolderSummary& folder) {
    return entry(folder.id, "absolute_path", folder.path, folder.image_count, folder.last_modified,
                 folder.in_catalog);
}
ordered_json to_json(const LrcatCollectionSummary& collection) {
    return entry(collection.id, "name", collection.name, collection.image_count,
                 collection.last_modified, collection.in_catalog);
}

bool path_ok(const LrcatFolderSummary& folder) { return base::is_valid_utf8(folder.path); }
bool path_ok(const LrcatCollectionSummary&) { return true; }

http::Reply failed_reply(std::string_view why) {
    TAVO_ERROR(kTarget, "reply::json error: {}", why);
    return http::Reply::empty(500);
}

http::Reply json_reply(const ordered_json& value) {
    try {
        return http::Reply::with_body(200, "application/json", value.dump());
    } catch (const std::exception& e) {
        return failed_reply(e.what());
    }
}

template <typename Summary>
http::Reply list_reply(const std::vector<Summary>& entries) {
    ordered_json out = ordered_json::array();
    for (const auto& e : entries) {
        if (!path_ok(e)) return failed_reply("path contains invalid UTF-8 characters");
        out.push_back(to_json(e));
    }
    return json_reply(out);
}

template <typename Summary>
http::Reply map_reply(const std::map<std::string, std::vector<Summary>>& by_catalog) {
    ordered_json out = ordered_json::object();
    for (const auto& [path, entries] : by_catalog) {
        if (!base::is_valid_utf8(path)) {
            return failed_reply("path contains invalid UTF-8 characters");
        }
        ordered_json list = ordered_json::array();
        for (const auto& e : entries) {
            if (!path_ok(e)) return failed_reply("path contains invalid UTF-8 characters");
            list.push_back(to_json(e));
        }
        out[path] = std::move(list);
    }
    return json_reply(out);
}

base::Error no_operator() { return base::Error("the edit operator is not running"); }

}  // namespace

http::Reply reply_lrcat_folders(const std::vector<LrcatFolderSummary>& folders) {
    return list_reply(folders);
}
http::Reply reply_lrcat_collections(const std::vector<LrcatCollectionSummary>& collections) {
    return list_reply(collections);
}
http::Reply reply_lrcat_folders(
    const std::map<std::string, std::vector<LrcatFolderSummary>>& by_catalog) {
    return map_reply(by_catalog);
}
http::Reply reply_lrcat_collections(
    const std::map<std::string, std::vector<LrcatCollectionSummary>>& by_catalog) {
    return map_reply(by_catalog);
}

std::function<filters::Task(const filters::EditContext&, filters::GetLrcatFilesParameters)>
get_lrcat_folders() {
    return [](const filters::EditContext& context,
              filters::GetLrcatFilesParameters p) -> filters::Task {
        const base::log::Span span(base::log::Level::Info, kTarget, "get_lrcat_folders");
        // Awaited in a branch of its own: some optimising compilers break a co_await inside a
        // conditional operator.
        base::Result<std::vector<LrcatFolderSummary>> listed = no_operator();
        if (context.edit) {
            listed = co_await context.edit->list_lrcat_folders(std::move(p.lrcat_path),
                                                               std::move(p.filters), p.style_id);
        }
        if (!listed.ok()) {
            co_return http::RouteError(std::move(listed).error())
                .context("Failed to get lrcat folders");
        }
        co_return reply_lrcat_folders(*listed);
    };
}

std::function<filters::Task(const filters::EditContext&, filters::GetLrcatFilesParameters)>
get_lrcat_collections() {
    return [](const filters::EditContext& context,
              filters::GetLrcatFilesParameters p) -> filters::Task {
        const base::log::Span span(base::log::Level::Info, kTarget, "get_lrcat_collections");
        // Awaited in a branch of its own: some optimising compilers break a co_await inside a
        // conditional operator.
        base::Result<std::vector<LrcatCollectionSummary>> listed = no_operator();
        if (context.edit) {
            listed = co_await context.edit->list_lrcat_collections(
                std::move(p.lrcat_path), std::move(p.filters), p.style_id);
        }
        if (!listed.ok()) {
            co_return http::RouteError(std::move(listed).error())
                .context("Failed to get lrcat collections");
        }
        co_return reply_lrcat_collections(*listed);
    };
}

std::function<filters::Task(const filters::EditContext&,
                            filters::BulkFetchLrcatContainerIdsParameters)>
bulk_fetch_lrcat_folders() {
    return [](const filters::EditContext& context,
              filters::BulkFetchLrcatContainerIdsParameters p) -> filters::Task {
        const base::log::Span span(base::log::Level::Info, kTarget, "bulk_fetch_lrcat_folders");
        using Map = std::map<std::string, std::vector<LrcatFolderSummary>>;
        // Awaited in a branch of its own: some optimising compilers break a co_await inside a
        // conditional operator.
        base::Result<Map> listed = no_operator();
        if (context.edit) {
            listed = co_await context.edit->bulk_fetch_lrcat_folders(
                std::move(p.lrcat_paths), std::move(p.filters), p.style_id);
        }
        if (!listed.ok()) {
            co_return http::RouteError(std::move(listed).error())
                .context("Failed to bulk fetch lrcat folders");
        }
        co_return reply_lrcat_folders(*listed);
    };
}

std::function<filters::Task(const filters::EditContext&,
                            filters::BulkFetchLrcatContainerIdsParameters)>
bulk_fetch_lrcat_collections() {
    return [](const filters::EditContext& context,
              filters::BulkFetchLrcatContainerIdsParameters p) -> filters::Task {
        const base::log::Span span(base::log::Level::Info, kTarget, "bulk_fetch_lrcat_collections");
        using Map = std::map<std::string, std::vector<LrcatCollectionSummary>>;
        // Awaited in a branch of its own: some optimising compilers break a co_await inside a
        // conditional operator.
        base::Result<Map> listed = no_operator();
        if (context.edit) {
            listed = co_await context.edit->bulk_fetch_lrcat_collections(
                std::move(p.lrcat_paths), std::move(p.filters), p.style_id);
        }
        if (!listed.ok()) {
            co_return http::RouteError(std::move(listed).error())
                .context("Failed to bulk fetch lrcat collections");
        }
        co_return reply_lrcat_collections(*listed);
    };
}

}  // namespace tavo::engine::handlers
