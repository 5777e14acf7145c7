/*
 * Sets or clears the style of photos, one by its URL or many from a list. Both handlers convert
 * resources through `asset_changeset_from_resource`, turn the changes into `StyleUpdate`s and hand
 * these to the operator's `set_styles` in a blocking job. Conversion finishes before the job
 * starts, so a malformed resource means that no style is written. They differ in what they make of
 * photos that were not updated: the single update answers 404 when nothing was applied, while the
 * list reports the skipped ids in a successful reply.
 */
#include "engine/handlers/asset_styles.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/handlers/jsonapi_reply.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::handlers::assets {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::assets";

// Maps the kind of the cause to the status: a resource of type "person" gives 409, an id that does
// not parse gives 400.
base::Error asset_resource_error(const data::ResourceError& cause) {
    const int status = cause.kind() == data::ResourceError::Kind::InvalidType ? 409 : 400;
    return cause.to_error().context("Failed to parse asset resource").with_status(status);
}

}  // namespace

// Checks the type, then the style, then the id, and reports the first that fails: with both a bad
// style and a bad id, the error is about the style.
base::Result<query::assets::AssetChanges> asset_changeset_from_resource(
    const data::Resource& resource) {
    if (resource.type != "asset") {
        return asset_resource_error(data::ResourceError::invalid_type("asset"));
    }
    query::assets::AssetChanges changes;
    // The result keeps three cases apart: no `style` attribute leaves `changes.style` empty, null
    // fills it with an empty style, and an object fills it with the parsed one. Callers test the
    // outer optional to see whether a style was given at all.
    if (const auto* style = resource.attribute("style"); style != nullptr) {
        if (style->is_null()) {
            // The typed empty optional matters: assigning `std::nullopt` would empty the outer
            // optional and make null look like a missing attribute.
            changes.style = std::optional<data::PreEditStyle>{};
        } else {
            auto parsed = data::PreEditStyle::from_json(*style, "style");
            if (!parsed.ok()) return asset_resource_error(parsed.error());
            changes.style = std::optional<data::PreEditStyle>(std::move(parsed).value());
        }
    }
    auto id = base::Uuid::parse(resource.id);
    if (!id.ok()) return asset_resource_error(data::ResourceError::invalid_id());
    changes.id = *id;
    return changes;
}

// Takes the document by value so that the list can be moved out of it instead of copied.
base::Result<std::vector<data::Resource>> primary_resources(http::JsonApiDocument document) {
    auto* list = std::get_if<std::vector<data::Resource>>(&document.data);
    if (list == nullptr) {
        return base::Error("Expected primary data to be a list of resources.", 400);
    }
    return std::move(*list);
}

base::Result<std::vector<operators::StyleUpdate>> style_updates_from_resources(
    const std::vector<data::Resource>& resources) {
    std::vector<operators::StyleUpdate> updates;
    updates.reserve(resources.size());
    for (const auto& resource : resources) {
        TAVO_TRY(auto changes, asset_changeset_from_resource(resource));
        // An explicit null passes this test, since it is a request for no style; only a resource
        // without the attribute is refused, and the whole list with it.
        if (!changes.style) {
            return base::Error(fmt::format("Resource {} has no style attribute", resource.id), 400);
        }
        updates.push_back(operators::StyleUpdate{changes.id, std::move(*changes.style)});
    }
    return updates;
}

filters::Task update(const filters::AssetsContext& context, base::Uuid id,
                     http::JsonApiDocument body) {
    base::log::Span span(base::log::Level::Info, kTarget, "update", {{"id", id.to_hyphenated()}});
    if (!body.has_data()) co_return http::HttpError(400, "Request document has no data attribute");
    const auto* resource = std::get_if<data::Resource>(&body.data);
    if (resource == nullptr) {
        co_return http::HttpError(400, "Expected a single data value in JSON:API request");
    }
    auto changes = asset_changeset_from_resource(*resource);
    if (!changes.ok()) co_return std::move(changes).error();
    // The body must name the same photo as the URL; past this point the two ids are
    // interchangeable.
    if (changes->id != id)
        co_return http::HttpError(409, "Resource id doesn't match id given in URL");
    if (!changes->style) co_return http::HttpError(400, "Request has no updatable attributes");
    // A list of one, so that a single update goes through the same operator call as a bulk one.
    std::vector<operators::StyleUpdate> updates{{id, std::move(*changes->style)}};
    auto job = [op = context.bundle.assets, updates = std::move(updates)] {
        return op->set_styles(updates);
    };
    auto outcome = co_await base::run_blocking(*context.blocking, std::move(job), "assets::update");
    if (!outcome.ok()) co_return std::move(outcome).error();
    // The operator reports a photo it did not update through its counts and not as an error, so
    // the 404 has to be made here.
    if (outcome->applied == 0) {
        co_return http::HttpError(
            404, fmt::format("Asset {} not found in the database", id.to_hyphenated()));
    }
    co_return http::Reply::empty(204);
}

filters::Task set_styles(const filters::AssetsContext& context, http::JsonApiDocument body) {
    base::log::Span span(base::log::Level::Info, kTarget, "set_styles");
    auto resources = primary_resources(std::move(body));
    if (!resources.ok()) co_return std::move(resources).error();
    auto updates = style_updates_from_resources(*resources);
    if (!updates.ok()) co_return std::move(updates).error();
    auto job = [op = context.bundle.assets, updates = std::move(*updates)] {
        return op->set_styles(updates);
    };
    auto outcome =
        co_await base::run_blocking(*context.blocking, std::move(job), "assets::set_styles");
    if (!outcome.ok()) co_return std::move(outcome).error();
    http::Json skipped = http::Json::array();
    // Skipped photos do not fail the request; the client learns of them from this list, which is
    // present even when empty.
    for (const auto& asset_id : outcome->skipped) skipped.push_back(asset_id.to_simple());
    http::JsonApiDocument document;
    document.meta = http::Json{{"applied", outcome->applied}, {"skipped", std::move(skipped)}};
    co_return jsonapi_reply(document);
}

}  // namespace tavo::engine::handlers::assets
