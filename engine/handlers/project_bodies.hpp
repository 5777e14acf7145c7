#pragma once
// The request bodies of the projects routes that no other reader covers: the move-or-copy
// request of POST /projects/{id}/movecopy and the active-asset report of
// PUT /projects/{id}/active-asset.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/http/jsonapi.hpp"

namespace tavo::engine::handlers::projects {

// Moves (or copies) photos of a project to new paths inside its folder.
struct MoveCopy {
    // The resource id of the request; the completion event carries it.
    base::Uuid request_id;
    bool is_copy = false;
    // Photo -> its new path without extension.
    std::map<base::Uuid, std::string> asset_ids_destinations;

    // Reads the request document:
    //   no `data`: "missing any data"; `data` a list: 400 "data should be a singular
    //   resource";
    //   attributes that do not read: "could not deserialize resource" over the complaint
    //   ("missing field `is_copy`" before "missing field `asset_ids_destinations`",
    //   "invalid type: {found}, expected {a boolean | a map | path string | a formatted
    //   UUID string}", "UUID parsing failed: {}" for a map key or a `request_id` that is
    //   not a UUID);
    //   a resource id that is not a UUID: "could not parse request id" over the parser's
    //   complaint.
    // The resource's type and any other member are not looked at; a `request_id` attribute
    // must read as a UUID, but the resource id always wins.
    static base::Result<MoveCopy> from_document(const http::JsonApiDocument& document);

    friend bool operator==(const MoveCopy&, const MoveCopy&) = default;
};

// A JSON array of UUID texts, in order, duplicates kept; fails at the first element that
// is not text holding a UUID (any standard form), or when the value is not an array.
base::Result<std::vector<base::Uuid>> collect_uuid_strings(const nlohmann::json& value);

// The photo the user is looking at in a project, the photos around it and the client's
// report counter.
struct ActiveAssetReport {
    base::Uuid asset_id;
    std::vector<base::Uuid> window;
    std::uint64_t seq = 0;

    // Reads the report of PUT /projects/{project_id}/active-asset, checking in this order:
    //   no `data`: 400 "Request document has no data attribute"; a list: 400 "Expected a
    //   single data value in JSON:API request";
    //   type not "project": 409 "Failed to parse project resource";
    //   id not a UUID: 400 "Resource id is not a valid UUID"; another project's id: 409
    //   "Resource id doesn't match id given in URL";
    //   "asset_id" not text holding a UUID: 400 "Attribute 'asset_id' must be a UUID string";
    //   "window" not an array of such texts: 400 "Attribute 'window' must be an array of UUID
    //   strings";
    //   "seq" not a JSON integer from 0 to 2^64-1 written without fraction or exponent: 400
    //   "Attribute 'seq' must be a non-negative integer".
    // Other attributes and members are ignored.
    static base::Result<ActiveAssetReport> from_document(const http::JsonApiDocument& document,
                                                         const base::Uuid& project_id);

    friend bool operator==(const ActiveAssetReport&, const ActiveAssetReport&) = default;
};

}  // namespace tavo::engine::handlers::projects
