/*
 * Turns a failure's kind, plus the name or refusal stored with it, into the one text that
 * `to_error` passes on.
 */
#include "data/resource_error.hpp"

#include <fmt/format.h>

namespace tavo::data {

std::string ResourceError::message() const {
    switch (kind_) {
        case Kind::NoResource:
            return "JSON:API document doesn't have a valid resource";
        case Kind::InvalidId:
            return "Failed to parse id as UUID";
        case Kind::InvalidType:
            return fmt::format("Resource has invalid type, should be \"{}\"", name_);
        case Kind::MissingRelationship:
            return fmt::format("Resource is missing '{}' relationship", name_);
        case Kind::InvalidRelationship:
            return fmt::format("Resource '{}' relationship is not valid", name_);
        case Kind::MissingAttribute:
            return fmt::format("Resource has no '{}' attribute", name_);
        case Kind::InvalidAttribute:
            return fmt::format("'{}' attribute is not a valid value", name_);
        case Kind::InvalidPath:
            // The refusal is returned as it stands, since it already names the attribute.
            return refusal_;
    }
    // Reached only when kind_ matches no case; without a default label, compilers can warn about
    // an unhandled kind.
    return {};
}

}  // namespace tavo::data
