/*
 * Answers the read routes of a photo by turning what the operators return into JSON:API documents.
 * A handler packs its work into a job lambda that owns copies of its inputs and hands it to
 * answer, which awaits it on the blocking pool and sends the document or the error. Inside a job,
 * TAVO_TRY ends the work at the first failing operator call, so a reply is never built from half
 * the data. files_multi differs in checking its request body before any job exists. The handlers
 * share no mutable state here, and handlers() gathers them, with those of the neighbouring
 * headers, into one table.
 */
#include "engine/handlers/assets.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "data/duplicate_assessment.hpp"
#include "data/file_resource.hpp"
#include "engine/handlers/asset_document.hpp"
#include "engine/handlers/asset_images.hpp"
#include "engine/handlers/asset_metadata.hpp"
#include "engine/handlers/asset_moves.hpp"
#include "engine/handlers/asset_styles.hpp"
#include "engine/handlers/blocking_document.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/jsonapi_query.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::handlers::assets {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::assets";

using Document = http::JsonApiDocument;

// A document of primary resources (an array, maybe empty) and, when there are any, the
// included ones.
Document list_document(std::vector<data::Resource> data, std::vector<data::Resource> included) {
    // The vector is stored even when empty, so the client gets an empty array as primary data,
    // while an empty included list leaves that member unset.
    Document document;
    document.data = std::move(data);
    if (!included.empty()) document.included = std::move(included);
    return document;
}

// The span lasts as long as the returned object, so a caller has to keep it in a named variable; a
// discarded temporary would end at once.
base::log::Span handler_span(const char* name, base::log::Fields fields = {}) {
    return base::log::Span(base::log::Level::Info, kTarget, name, std::move(fields));
}

// Job is a callable without arguments that returns base::Result<Document>. It is moved onward, so
// it must own everything it reads on the pool thread.
template <typename Job>
filters::Task answer(const filters::AssetsContext& context, Job job, const char* name) {
    return answer_blocking_document(*context.blocking, std::move(job), name);
}

// A file whose stored path can no longer be looked up on disk (missing, unreadable, or a
// path holding a NUL byte).
bool still_on_disk(const std::string& path) {
    // stat stops at the first NUL byte, so a stored path of "a", NUL, "b" would be tested as "a"
    // and could match an unrelated file.
    if (path.find('\0') != std::string::npos) return false;
    struct stat st{};
    // stat follows symbolic links, so a link whose target is gone counts as missing.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

filters::AssetsHandlers handlers() {
    // A route added to AssetsHandlers needs its assignment here, otherwise its field keeps the
    // default value.
    filters::AssetsHandlers h;
    h.get = get;
    h.files_multi = files_multi;
    h.faces = faces;
    h.people = people;
    h.objects = objects;
    h.animals = animals;
    h.duplicate_diagnostics = duplicate_diagnostics;
    h.move = move_;
    h.del = del;
    h.preview = preview;
    h.thumb = thumb;
    h.metadata = metadata;
    h.update = update;
    h.set_styles = set_styles;
    return h;
}

base::Result<base::Uuid> asset_id_from_resource(const data::Resource& resource) {
    // The type is compared before the id is parsed, so a resource with both wrong reports the
    // type. No HTTP status is attached here; files_multi adds the 400 itself.
    if (resource.type != "asset") {
        return base::Error(
            fmt::format("Condition failed: `resource._type == \"asset\"` (\"{}\" vs \"asset\")",
                        resource.type));
    }
    return base::Uuid::parse(resource.id);
}

filters::Task get(const filters::AssetsContext& context, base::Uuid id, std::string query) {
    // The captures are copies, so the job does not reach back through the context reference from
    // the pool thread.
    auto job = [bundle = context.bundle, id, query]() -> base::Result<Document> {
        auto span = handler_span("get", {{"id", id.to_hyphenated()}, {"query", query}});
        TAVO_TRY(const data::Asset asset, bundle.assets->asset(id));
        data::Resource resource = asset.serialize();
        std::vector<data::Resource> included;
        // The query is parsed after the photo was found, so an unknown id gives the lookup's error
        // whatever the query says.
        const auto parsed = http::JsonApiQuery::parse_or_empty(query);
        if (parsed.include && std::find(parsed.include->begin(), parsed.include->end(), "people") !=
                                  parsed.include->end()) {
            TAVO_TRY(const auto persons, bundle.people->people_for_asset(id));
            // The relationship is set whenever people were asked for, even with no persons found.
            // The client can then tell "none" from "not requested", although included is absent in
            // both cases.
            resource.relationships["people"] =
                data::Relationship{person_identifiers(persons), std::nullopt};
            included = person_resources(persons);
        }
        Document document;
        // Primary data is a single resource here, not an array, which is why list_document is not
        // used.
        document.data = std::move(resource);
        if (!included.empty()) document.included = std::move(included);
        return document;
    };
    co_return co_await answer(context, std::move(job), "assets::get");
}

filters::Task files_multi(const filters::AssetsContext& context, filters::FilesQuery query,
                          http::JsonApiDocument body) {
    const std::string check_field = query.check ? (*query.check ? "true" : "false") : "None";
    // This span is opened in the coroutine and not in the job, because reading the ids already
    // belongs to the work it covers. It stays open until the reply is returned.
    auto span = handler_span("files_multi", {{"check", check_field}});
    const auto* resources = std::get_if<std::vector<data::Resource>>(&body.data);
    if (resources == nullptr) {
        co_return http::HttpError(400, "Expected jsonapi document with multiple resources");
    }
    std::vector<base::Uuid> ids;
    ids.reserve(resources->size());
    for (const auto& resource : *resources) {
        auto id = asset_id_from_resource(resource);
        // One unusable resource refuses the whole request: with three entries and a bad second
        // one, no file is looked up.
        if (!id.ok()) {
            co_return std::move(id)
                .error()
                .context("Failed to convert document resources into assets")
                .with_status(400);
        }
        ids.push_back(*id);
    }
    // An absent parameter counts as false, though the span above logs it as "None" to keep the two
    // apart.
    const bool check = query.check.value_or(false);
    auto job = [bundle = context.bundle, ids = std::move(ids), check]() -> base::Result<Document> {
        TAVO_TRY(auto files, bundle.assets->files_for_assets(ids));
        std::vector<data::Resource> data;
        data.reserve(files.size());
        for (const auto& file : files) {
            // Files that fail the check are left out without an error, so the reply can hold fewer
            // files than were stored, down to an empty array.
            if (check && !still_on_disk(file.path)) continue;
            data.push_back(data::file_resource(file));
        }
        return list_document(std::move(data), {});
    };
    co_return co_await answer(context, std::move(job), "assets::files_multi");
}

filters::Task faces(const filters::AssetsContext& context, base::Uuid asset_id, std::string query) {
    auto job = [bundle = context.bundle, asset_id, query]() -> base::Result<Document> {
        auto span =
            handler_span("faces", {{"asset_id", asset_id.to_hyphenated()}, {"query", query}});
        const auto parsed = http::JsonApiQuery::parse_or_empty(query);
        TAVO_TRY(const auto face_list, bundle.faces->faces(asset_id));
        std::vector<data::Resource> included;
        // Without an include parameter the extra lookups are skipped and the reply carries the
        // faces alone.
        if (parsed.include) {
            included = get_face_includes(*bundle.assets, *bundle.faces, face_list, *parsed.include);
        }
        TAVO_DEBUG(kTarget, "Found {} faces for asset `{}`", face_list.size(),
                   asset_id.to_hyphenated());
        return list_document(face_resources(face_list), std::move(included));
    };
    co_return co_await answer(context, std::move(job), "assets::faces");
}

filters::Task people(const filters::AssetsContext& context, base::Uuid asset_id) {
    auto job = [bundle = context.bundle, asset_id]() -> base::Result<Document> {
        auto span = handler_span("people", {{"asset_id", asset_id.to_hyphenated()}});
        // Called only for its error: the photo itself is dropped. Without this call an unknown id
        // could not be told from a photo without persons.
        TAVO_TRY_VOID(bundle.assets->asset(asset_id));
        TAVO_TRY(const auto persons, bundle.people->people_for_asset(asset_id));
        return list_document(person_resources(persons), {});
    };
    co_return co_await answer(context, std::move(job), "assets::people");
}

filters::Task objects(const filters::AssetsContext& context, base::Uuid asset_id) {
    auto job = [bundle = context.bundle, asset_id]() -> base::Result<Document> {
        auto span = handler_span("objects", {{"asset_id", asset_id.to_hyphenated()}});
        TAVO_TRY(const auto records, bundle.assets->objects(asset_id));
        TAVO_DEBUG(kTarget, "Found {} objects for asset `{}`", records.size(),
                   asset_id.to_hyphenated());
        std::vector<data::Resource> data;
        data.reserve(records.size());
        for (const auto& r : records) data.push_back(object_resource(r));
        return list_document(std::move(data), {});
    };
    co_return co_await answer(context, std::move(job), "assets::objects");
}

filters::Task animals(const filters::AssetsContext& context, base::Uuid asset_id) {
    auto job = [bundle = context.bundle, asset_id]() -> base::Result<Document> {
        auto span = handler_span("animals", {{"asset_id", asset_id.to_hyphenated()}});
        TAVO_TRY(const auto records, bundle.assets->animals(asset_id));
        TAVO_DEBUG(kTarget, "Found {} animals for asset `{}`", records.size(),
                   asset_id.to_hyphenated());
        std::vector<data::Resource> data;
        data.reserve(records.size());
        for (const auto& r : records) data.push_back(animal_resource(r));
        return list_document(std::move(data), {});
    };
    co_return co_await answer(context, std::move(job), "assets::animals");
}

filters::Task duplicate_diagnostics(const filters::AssetsContext& context, base::Uuid asset_id) {
    auto job = [bundle = context.bundle, asset_id]() -> base::Result<Document> {
        auto span = handler_span("duplicate_diagnostics", {{"asset_id", asset_id.to_hyphenated()}});
        TAVO_TRY(const auto entries, bundle.assets->duplicate_assessments(asset_id));
        TAVO_DEBUG(kTarget, "Found {} duplicate assessments for asset `{}`", entries.size(),
                   asset_id.to_hyphenated());
        std::vector<base::Uuid> comparators;
        comparators.reserve(entries.size());
        for (const auto& e : entries) comparators.push_back(e.comparator_asset_id);
        // unique removes only neighbouring repeats, so the sort has to come first: B, A, B becomes
        // A, B, B and then A, B. Each other photo is thus requested once, however many entries
        // name it.
        std::sort(comparators.begin(), comparators.end());
        comparators.erase(std::unique(comparators.begin(), comparators.end()), comparators.end());
        TAVO_TRY(auto found, bundle.assets->assets_by_ids(comparators));
        // Sorting by id makes the order of included independent of the order in which the operator
        // returns the photos. The entries themselves keep their order.
        std::sort(found.begin(), found.end(),
                  [](const data::Asset& a, const data::Asset& b) { return a.id < b.id; });
        return list_document(data::duplicate_assessment_resources(entries),
                             assets_to_resources(found));
    };
    co_return co_await answer(context, std::move(job), "assets::duplicate_diagnostics");
}

}  // namespace tavo::engine::handlers::assets
