/*
 * Turns a client's rename resource into a PersonUpdate, returning at the first check that fails so
 * the caller gets one specific error.
 */
#include "data/person_update.hpp"

#include "base/utf8.hpp"

namespace tavo::data {

ResourceResult<PersonUpdate> PersonUpdate::from_resource(const Resource& resource) {
    if (resource.type != "person") return ResourceError::invalid_type("person");
    auto id = base::Uuid::parse(resource.id);
    if (!id.ok()) return ResourceError::invalid_id();
    PersonUpdate update{*id, std::nullopt};
    if (const nlohmann::json* v = resource.attribute("name")) {
        if (!v->is_string()) return ResourceError::invalid_attribute("name");
        const auto trimmed = base::trim_unicode_white_space(v->get_ref<const std::string&>());
        // Bytes are counted, not characters: a name of 101 two-byte letters is 202 bytes and is
        // refused.
        if (trimmed.empty() || trimmed.size() > kMaxPersonNameBytes) {
            return ResourceError::invalid_attribute("name");
        }
        update.name = std::string(trimmed);
    }
    return update;
}

}  // namespace tavo::data
