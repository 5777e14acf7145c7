#pragma once
// The rename of a person as a client sends it: one resource of type "person" whose id is
// the person's and whose optional "name" attribute is the new name.

#include <cstddef>
#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "data/jsonapi_resource.hpp"
#include "data/resource_error.hpp"

namespace tavo::data {

// The longest name a person may carry, in UTF-8 bytes after trimming.
inline constexpr std::size_t kMaxPersonNameBytes = 200;

struct PersonUpdate {
    base::Uuid id;
    // Trimmed of Unicode white space at both ends; absent: the name stays as it is.
    std::optional<std::string> name;

    // Checks, in order: the type is exactly "person"; the id is a UUID in any textual
    // form; "name", when present, is a string of 1 to 200 bytes once trimmed. Everything
    // else in the resource is ignored.
    static ResourceResult<PersonUpdate> from_resource(const Resource& resource);

    friend bool operator==(const PersonUpdate&, const PersonUpdate&) = default;
};

}  // namespace tavo::data
