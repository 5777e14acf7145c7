/*
 * Turns the service's JSON for stored files and watched folders into structs. Each reader holds a
 * static table that ties a wire key to a member, a presence rule and a value decoder, and hands it
 * to decode::read_record together with the type's name. Readers nest: the location table uses
 * read_source_ref as the decoder of its "source" key.
 */
#include "cloud/asset.hpp"

#include <nlohmann/json.hpp>

#include "cloud/decode.hpp"

namespace tavo::cloud {
namespace {

using decode::Field;
using decode::Json;
using decode::Presence;

// Builds one table row. The lambda captures nothing, because member and reader are pasted into its
// body as tokens; a reader is therefore anything callable as reader(v), whether a decode function
// or one of the readers below.
#define TAVO_ASSET_FIELD(R, wire, presence, member, reader)             \
    Field<R> {                                                          \
        wire, presence, [](R& r, const Json& v) -> base::Result<void> { \
            TAVO_DECODE_INTO(r.member, reader(v));                      \
            return {};                                                  \
        }                                                               \
    }

// Keeps the metadata as compact text instead of a parsed tree. The replace handler matters: with
// the default one, dump() throws on a string that is not valid UTF-8.
base::Result<std::string> meta_object(const Json& v) {
    if (!v.is_object()) return decode::invalid_type(v, "a map");
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

base::Result<Asset> read_asset(const Json& value) {
    static const Field<Asset> kFields[] = {
        TAVO_ASSET_FIELD(Asset, "id", Presence::Required, id, decode::uuid),
        TAVO_ASSET_FIELD(Asset, "mimetype", Presence::Required, mimetype, decode::string),
        TAVO_ASSET_FIELD(Asset, "name", Presence::Required, name, decode::string),
        TAVO_ASSET_FIELD(Asset, "hash", Presence::Required, hash, decode::string),
        TAVO_ASSET_FIELD(Asset, "meta", Presence::Defaulted, meta_json, meta_object),
    };
    return decode::read_record(value, kFields, "Asset");
}

base::Result<SourceRef> read_source_ref(const Json& value) {
    static const Field<SourceRef> kFields[] = {
        TAVO_ASSET_FIELD(SourceRef, "id", Presence::Defaulted, id, decode::uuid),
    };
    return decode::read_record(value, kFields, "SourceRef");
}

base::Result<AssetLocation> read_asset_location(const Json& value) {
    using L = AssetLocation;
    static const Field<L> kFields[] = {
        TAVO_ASSET_FIELD(L, "id", Presence::Required, id, decode::uuid),
        TAVO_ASSET_FIELD(L, "path", Presence::Defaulted, path, decode::string),
        TAVO_ASSET_FIELD(L, "should-observe", Presence::Defaulted, should_observe, decode::boolean),
        TAVO_ASSET_FIELD(L, "should-recurse", Presence::Defaulted, should_recurse, decode::boolean),
        TAVO_ASSET_FIELD(L, "source", Presence::Defaulted, source, read_source_ref),
    };
    return decode::read_record(value, kFields, "AssetLocation");
}

base::Result<AssetLocationInfo> read_asset_location_info(const Json& value) {
    using I = AssetLocationInfo;
    // The "created-at" row is written out by hand because it carries a fourth value, the
    // alternative key "inserted-at", for which TAVO_ASSET_FIELD has no slot.
    static const Field<I> kFields[] = {
        TAVO_ASSET_FIELD(I, "id", Presence::Required, id, decode::uuid),
        TAVO_ASSET_FIELD(I, "path", Presence::Required, path, decode::string),
        {"created-at", Presence::Required,
         [](I& i, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(i.created_at, decode::date_time(v));
             return {};
         },
         "inserted-at"},
        TAVO_ASSET_FIELD(I, "updated-at", Presence::Required, updated_at, decode::date_time),
    };
    return decode::read_record(value, kFields, "AssetLocationInfo");
}

}  // namespace tavo::cloud
