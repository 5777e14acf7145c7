#pragma once
// The request bodies of the projects routes that no other reader covers: the move-or-copy
// request of POST /projects/{id}/movecopy.

#include <map>
#include <string>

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

}  // namespace tavo::engine::handlers::projects
