/*
 * Turns two requests into work on photo files and their rows: a list of renames, and the deletion
 * of one photo with or without trashing its files. Each handler packs its work into one job for
 * the blocking pool and builds the reply from the job's result once that is awaited. A rename
 * request is converted in full before its job starts, so a bad entry refuses the whole list. A
 * deletion gathers the result of each file in a `TrashOutcome`, deletes the row, purges the cached
 * images and then picks the status from what was gathered.
 */
#include "engine/handlers/asset_moves.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/request_path.hpp"
#include "data/file_resource.hpp"
#include "engine/cache/image_caches.hpp"
#include "engine/handlers/jsonapi_reply.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"
#include "engine/operators/assets.hpp"
#include "os/fs.hpp"

namespace tavo::engine::handlers::assets {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::assets";

// What trashing the files of one photo came to.
struct TrashOutcome {
    // Each file tried ends up either here or in `failures`, never in both. Both stay empty when no
    // trashing was asked for or the photo has no files.
    std::vector<data::Resource> trashed;
    std::vector<http::Json> failures;
    std::vector<std::string> details;  // of the failures, in order
};

// The `id` is the photo's, so the failures of one photo all share it; `meta.type` is what tells
// which file is meant.
http::Json trash_failure(const base::Uuid& asset_id, const data::File& file,
                         const base::Error& error) {
    http::Json object = http::Json::object();
    object["id"] = asset_id.to_simple();
    object["status"] = "404 Not Found";
    object["detail"] = error.chain();
    object["meta"] = http::Json{{"type", std::string(file.file_type.name())}};
    return object;
}

}  // namespace

// All or nothing: the first entry that does not convert ends the call with its error, and no
// partial list comes back. An empty list converts to an empty list.
base::Result<std::vector<operators::AssetRename>> renames_from_document(
    const http::JsonApiDocument& body) {
    const auto* resources = std::get_if<std::vector<data::Resource>>(&body.data);
    if (resources == nullptr) {
        return base::Error("Expected primary data to be a list of resources.", 400);
    }
    std::vector<operators::AssetRename> renames;
    renames.reserve(resources->size());
    for (const auto& resource : *resources) {
        const base::Error refused("Failed to convert document resources into valid assets", 400);
        if (resource.type != "asset") return refused;
        auto id = base::Uuid::parse(resource.id);
        if (!id.ok()) return refused;
        const auto* path = resource.attribute("path");
        // The string check has to come before `get_ref` below, which may only ask for a string
        // reference when the value is one.
        if (path == nullptr || !path->is_string()) return refused;
        // Refused before anything is looked up or moved.
        auto checked = base::parse_request_path(fmt::format("data[{}].path", renames.size()),
                                                path->get_ref<const std::string&>());
        if (!checked.ok()) return std::move(checked).error();
        renames.push_back({*id, checked->str()});
    }
    return renames;
}

filters::Task move_(const filters::AssetsContext& context, http::JsonApiDocument body) {
    auto renames = renames_from_document(body);
    if (!renames.ok()) co_return std::move(renames).error();
    // The operator runs on the blocking pool to its end, also when the client goes away,
    // so that files and rows never part company half-way.
    auto job = [op = context.bundle.assets, renames = std::move(*renames)]() mutable {
        return op->move_(std::move(renames));
    };
    auto moved = co_await base::run_blocking(*context.blocking, std::move(job), "assets::move_");
    if (!moved.ok()) co_return std::move(moved).error();
    co_return http::Reply::empty(204);
}

// The job returns an error when the hold's photo may not be written, its files cannot be listed or
// its row cannot be deleted; the handler then answers with that error and purges nothing. A file
// that cannot be trashed is no such error: it is recorded and the loop goes on.
filters::Task del(const filters::AssetsContext& context, base::Uuid id,
                  filters::DeleteQuery query) {
    const bool should_trash = query.should_trash.value_or(false);
    auto job = [op = context.bundle.assets, id, should_trash]() -> base::Result<TrashOutcome> {
        base::log::Span span(
            base::log::Level::Info, kTarget, "delete",
            {{"id", id.to_hyphenated()}, {"should_trash", should_trash ? "true" : "false"}});
        // No rename or move of this photo runs meanwhile.
        const auto held = op->hold_photos(std::span(&id, 1));
        TrashOutcome outcome;
        if (should_trash) {
            // A photo whose row may not be deleted keeps its files where they are.
            {
                // The inner braces let go of the connection before the files are listed and
                // trashed.
                TAVO_TRY(auto conn, op->conn_for(id));
                TAVO_TRY_VOID(operators::AssetsOperator::ensure_asset_project_writable(*conn, id));
            }
            // Listed while the photo's row still exists; the row goes only after the loop.
            TAVO_TRY(const auto files, op->files_for_asset(id));
            TAVO_INFO(kTarget, "planning to trash {} files", files.size());
            for (const auto& file : files) {
                TAVO_INFO(kTarget, "trashing file '{}'", file.path);
                auto trashed = os::trash_file(file.path);
                if (trashed.ok()) {
                    data::Resource resource = data::file_resource(file);
                    resource.attributes["path"] = file.path;
                    resource.attributes["type"] = std::string(file.file_type.name());
                    outcome.trashed.push_back(std::move(resource));
                } else {
                    outcome.failures.push_back(trash_failure(id, file, trashed.error()));
                    outcome.details.push_back(trashed.error().chain());
                }
            }
        }
        // Reached with and without trashing, and also when files failed to move.
        TAVO_TRY_VOID(op->delete_asset_rows(id));
        return outcome;
    };
    auto done = co_await base::run_blocking(*context.blocking, std::move(job), "assets::delete");
    if (!done.ok()) co_return std::move(done).error();
    // Its images in memory go with the row: a made thumbnail is served from memory before
    // the database is read, and must not outlive its photo.
    {
        // `context` is a reference, which the coroutine does not copy, so it has to stay alive
        // beyond the await above.
        const cache::ImageCaches caches =
            context.caches ? *context.caches : cache::ImageCaches::shared(*context.blocking);
        auto purging = cache::purge_asset_images(caches, id);
        co_await std::move(purging);
    }
    if (!should_trash) co_return http::Reply::empty(204);

    auto& outcome = *done;
    // Needs at least one failure: a photo without files has nothing trashed either, but belongs to
    // the 207 below.
    const bool all_failed = outcome.trashed.empty() && !outcome.failures.empty();
    if (all_failed) {
        TAVO_ERROR(kTarget, "trashing files hit {} errors: {}", outcome.failures.size(),
                   operators::debug_list_pretty(outcome.details, 3));
        http::Json errors = http::Json::object();
        errors["errors"] = std::move(outcome.failures);
        co_return http::Reply::with_body(404, http::kJsonApiMediaType, http::dump_compact(errors));
    }
    http::JsonApiDocument document;
    document.data = std::move(outcome.trashed);
    const bool mixed = !outcome.failures.empty();
    // With the all-failed case gone, an empty list here means there was no file to trash. Of three
    // files with one failure, `data` holds two resources and `meta.errors` one entry, with 207;
    // without files both lists are empty, also with 207.
    const bool no_files = std::get<std::vector<data::Resource>>(document.data).empty();
    if (mixed || no_files) {
        document.meta = http::Json{{"errors", http::Json(std::move(outcome.failures))}};
    }
    co_return jsonapi_reply(mixed || no_files ? 207 : 200, document);
}

}  // namespace tavo::engine::handlers::assets
