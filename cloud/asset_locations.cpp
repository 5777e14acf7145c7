// Asset locations of a save and of select projects, and the assets in them.

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/session.hpp"
#include "cloud/url_ext.hpp"
#include "data/json_text.hpp"

namespace tavo::cloud {
namespace {

using jsonapi::Json;
using jsonapi::OrderedJson;
using jsonapi::RecordModel;

// Adds the segments one at a time and in order, so join(root, {"select", "projects"}) extends the
// root's path by select and then projects. Ids do not go through here; they are added with
// push_uuid_segment.
boost::urls::url join(boost::urls::url url, std::initializer_list<std::string_view> segments) {
    for (auto s : segments) url = push_path_segment(std::move(url), s);
    return url;
}

// Gives select/projects/{id}/relationships/asset_locations, which serves both the listing (GET)
// and the update (PATCH) of a project's locations.
boost::urls::url project_locations_url(const Session& s, const base::Uuid& project_id) {
    return join(push_uuid_segment(join(s.api_root(), {"select", "projects"}), project_id),
                {"relationships", "asset_locations"});
}

boost::urls::url location_url(const Session& s, const base::Uuid& location_id) {
    return push_uuid_segment(join(s.api_root(), {"save", "asset_locations"}), location_id);
}

// The common ending of the calls that need no data back: send, check the reply, read the
// acknowledgement and drop it. The builder is taken by value so that it lives in the coroutine
// frame.
Awaitable<base::Result<void>> acknowledged(RequestBuilder builder) {
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto ack = co_await jsonapi::read_acknowledgement(std::move(*reply));
    if (!ack.ok()) co_return ack.error().to_error();
    co_return base::ok();
}

// Sends and decodes a list of R. The public methods that return this awaitable are plain functions
// whose locals are gone once they return, so the builder must be moved in by value; a reference
// parameter would dangle.
template <typename R>
Awaitable<base::Result<std::vector<R>>> listed(RequestBuilder builder, jsonapi::Decoder<R> decode) {
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto list = co_await jsonapi::read_list<R>(std::move(*reply), decode);
    if (!list.ok()) co_return list.error().to_error();
    co_return std::move(list).value();
}

// Posts one new location under save/{id}/relationships/asset_locations and answers with the id
// from the reply. Both flags are written as true, so callers have no say in observing or
// recursing. The request spells them with underscores, while read_asset_location expects hyphens
// in the reply.
Awaitable<base::Result<base::Uuid>> create_location(Session s, base::Uuid save_id,
                                                    base::Uuid source_id, std::string path) {
    OrderedJson written = OrderedJson::object();
    written["path"] = std::move(path);
    written["should_observe"] = true;
    written["should_recurse"] = true;
    OrderedJson source = OrderedJson::object();
    source["id"] = source_id.to_hyphenated();
    // The document needs an id for the new resource, so a random one is made here. It is not kept:
    // the id the caller gets is the one the service answers with.
    RecordModel model{
        "asset_locations",
        base::Uuid::new_v4().to_hyphenated(),
        std::move(written),
        {jsonapi::RelationshipField{
            "source", {jsonapi::Related{"sources", source_id.to_hyphenated(), source}}, false}}};
    auto builder =
        s.post_request(join(push_uuid_segment(push_path_segment(s.api_root(), "save"), save_id),
                            {"relationships", "asset_locations"}));
    builder.json(jsonapi::write_document(jsonapi::document_from_record(model)));
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto record =
        co_await jsonapi::read_record<AssetLocation>(std::move(*reply), &read_asset_location);
    if (!record.ok()) co_return record.error().to_error();
    co_return record.value().id;
}

// Makes one "assets" model per asset, in the order given, for both adding and removing. The id
// goes in as the resource's id and not among the attributes.
std::vector<RecordModel> asset_models(const std::vector<Asset>& assets) {
    std::vector<RecordModel> models;
    models.reserve(assets.size());
    for (const auto& a : assets) {
        OrderedJson attributes = OrderedJson::object();
        attributes["mimetype"] = a.mimetype;
        attributes["name"] = a.name;
        attributes["hash"] = a.hash;
        // The column holds what the engine stored; anything else goes as an empty object.
        auto meta = base::json::read_ordered(a.meta_json, {data::kMaxStoredJsonBytes});
        // Parsing is not enough, since the text may be valid JSON of another kind: {"a":1} is sent
        // as it is, while [1,2] parses but is sent as {}. The ok() test comes first because the
        // value may be read only on success.
        attributes["meta"] =
            meta.ok() && meta->is_object() ? std::move(meta).value() : OrderedJson::object();
        models.push_back(RecordModel{"assets", a.id.to_hyphenated(), std::move(attributes), {}});
    }
    return models;
}

}  // namespace

Awaitable<base::Result<std::vector<AssetLocationInfo>>> Session::get_project_asset_locations(
    base::Uuid project_id) const {
    auto builder = get_request(project_locations_url(*this, project_id));
    builder.header("accept", "application/vnd.api.v2+json");
    return listed<AssetLocationInfo>(std::move(builder), &read_asset_location_info);
}

Awaitable<base::Result<base::Uuid>> Session::create_save_asset_location(base::Uuid save_id,
                                                                        base::Uuid source_id,
                                                                        std::string path) const {
    return create_location(*this, save_id, source_id, std::move(path));
}

Awaitable<base::Result<void>> Session::delete_asset_location(base::Uuid asset_location_id) const {
    return acknowledged(delete_request(location_url(*this, asset_location_id)));
}

// Sends the given ids as the project's "asset_locations" relationship. The project itself goes
// with empty attributes, so the ids are all the request has to say about it.
Awaitable<base::Result<void>> Session::update_project_asset_locations(
    base::Uuid project_id, std::vector<base::Uuid> asset_location_ids) const {
    std::vector<jsonapi::Related> related;
    related.reserve(asset_location_ids.size());
    for (const auto& id : asset_location_ids) {
        related.push_back(jsonapi::Related{"asset_locations", id.to_hyphenated(), std::nullopt});
    }
    RecordModel project{"projects",
                        project_id.to_hyphenated(),
                        OrderedJson::object(),
                        {jsonapi::RelationshipField{"asset_locations", std::move(related), true}}};
    // The service takes the relationships beside "data", with null left in their place;
    // the body is written with its keys in byte order.
    Json body = Json::parse(jsonapi::write_document(jsonapi::document_from_record(project)));
    // The relationships are moved out before their old place is overwritten; the other way round
    // they would be lost. The body ends up as
    // {"data":{...,"relationships":null},"relationships":{"asset_locations":...}}.
    Json relationships = std::move(body["data"]["relationships"]);
    body["data"]["relationships"] = nullptr;
    body["relationships"] = std::move(relationships);
    auto builder = patch_request(project_locations_url(*this, project_id));
    builder.json(body.dump(-1, ' ', false, Json::error_handler_t::replace));
    return acknowledged(std::move(builder));
}

Awaitable<base::Result<void>> Session::add_asset_location_assets(base::Uuid asset_location_id,
                                                                 std::vector<Asset> assets) const {
    // The models carry the id at resource level only, so the loop below copies it into the
    // attributes of each one. remove_asset_location_assets() sends the same models without that
    // copy.
    OrderedJson doc = jsonapi::document_from_records(asset_models(assets));
    // The asset's id goes along as an attribute too.
    for (auto& resource : doc["data"]) resource["attributes"]["id"] = resource["id"];
    auto builder =
        patch_request(join(location_url(*this, asset_location_id), {"relationships", "assets"}));
    builder.query({{"time", "latest"}});
    builder.json(jsonapi::write_document(doc));
    return acknowledged(std::move(builder));
}

// Lists the assets of a save within one space: the save is named in the path and the space in the
// query.
Awaitable<base::Result<std::vector<Asset>>> Session::get_save_assets(base::Uuid save_id,
                                                                     base::Uuid space_id) const {
    auto builder =
        get_request(join(push_uuid_segment(push_path_segment(api_root(), "save"), save_id),
                         {"relationships", "assets"}));
    builder.query({{"time", "latest"}, {"space", space_id.to_hyphenated()}});
    builder.header("accept", "application/vnd.api.v2+json");
    return listed<Asset>(std::move(builder), &read_asset);
}

// A DELETE with a body: the path names the location's assets relationship and the body names the
// assets to take out. delete_asset_location() sends its DELETE to the location's own URL, so the
// trailing segments are what tells the two apart.
Awaitable<base::Result<void>> Session::remove_asset_location_assets(
    base::Uuid asset_location_id, std::vector<Asset> assets) const {
    auto builder =
        delete_request(join(location_url(*this, asset_location_id), {"relationships", "assets"}));
    builder.query({{"time", "latest"}});
    builder.json(jsonapi::write_document(jsonapi::document_from_records(asset_models(assets))));
    return acknowledged(std::move(builder));
}

}  // namespace tavo::cloud
