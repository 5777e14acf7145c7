/*
 * Turns the XML property lists printed by the disk-image tool into plain structs. Both public
 * parsers go through parse_document, which owns the node tree and insists on a dictionary at the
 * root, then walk nodes borrowed from that tree and copy the strings out before it is freed. The
 * first missing required field or wrongly typed value ends the parse with an error, so no partial
 * result is returned.
 */
#include "os/disk_image_tool.hpp"

#include <cstdint>
#include <limits>
#include <memory>

#include <plist/plist.h>

namespace tavo::os {
namespace {

using base::Error;
using base::Result;

// Freeing the root frees the whole tree, so only the root may be held in a PlistPtr. Nodes got
// from a dictionary or an array are borrowed and must not be freed or used after it.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

const char* type_name(plist_type type) {
    switch (type) {
        case PLIST_BOOLEAN:
            return "a boolean";
        case PLIST_UINT:
            return "an integer";
        case PLIST_REAL:
            return "a real number";
        case PLIST_STRING:
            return "a string";
        case PLIST_ARRAY:
            return "an array";
        case PLIST_DICT:
            return "a dictionary";
        case PLIST_DATE:
            return "a date";
        case PLIST_DATA:
            return "data";
        case PLIST_KEY:
            return "a key";
        case PLIST_UID:
            return "a UID";
        default:
            return "an unknown value";
    }
}

Error wrong_type(std::string_view key, plist_t node, std::string_view expected) {
    return Error::format("invalid type: {} for `{}`, expected {}",
                         type_name(plist_get_node_type(node)), key, expected);
}

Result<PlistPtr> parse_document(std::string_view xml) {
    // plist_from_xml takes a 32-bit length; without this check the cast below would cut a longer
    // size short.
    if (xml.size() > std::numeric_limits<std::uint32_t>::max())
        return Error("property list too large");
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    // Failure is judged by the root alone: it stays null when nothing was parsed.
    if (root == nullptr) return Error("not an XML property list");
    // Ownership is taken before the type check, so the early return frees the tree as well.
    PlistPtr owned(root);
    if (plist_get_node_type(root) != PLIST_DICT) return wrong_type("plist", root, "a dictionary");
    return owned;
}

// An optional string member of a dictionary.
Result<std::optional<std::string>> optional_string(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    // A missing key is a valid empty answer, whereas a key with a value of another type is an
    // error.
    if (node == nullptr) return std::optional<std::string>{};
    if (plist_get_node_type(node) != PLIST_STRING) return wrong_type(key, node, "a string");
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return std::optional<std::string>(std::string(text == nullptr ? "" : text, length));
}

// Either key may be missing from an entity, which is kept all the same, so the result has one
// entry per array item, in order. An empty array gives an empty list.
Result<std::vector<DiskImageEntity>> entities_of(plist_t array) {
    if (plist_get_node_type(array) != PLIST_ARRAY)
        return wrong_type("system-entities", array, "an array");
    std::vector<DiskImageEntity> out;
    const std::uint32_t n = plist_array_get_size(array);
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        plist_t entity = plist_array_get_item(array, i);
        if (plist_get_node_type(entity) != PLIST_DICT)
            return wrong_type("system-entities", entity, "a dictionary");
        DiskImageEntity e;
        TAVO_TRY(e.dev_entry, optional_string(entity, "dev-entry"));
        TAVO_TRY(e.mount_point, optional_string(entity, "mount-point"));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

Result<std::vector<DiskImageEntity>> parse_attach_plist(std::string_view xml) {
    // root must stay in scope until entities_of returns, since the nodes it reads belong to this
    // tree.
    TAVO_TRY(PlistPtr root, parse_document(xml));
    plist_t entities = plist_dict_get_item(root.get(), "system-entities");
    if (entities == nullptr) return Error("missing field `system-entities`");
    return entities_of(entities);
}

Result<std::vector<AttachedImage>> parse_info_plist(std::string_view xml) {
    TAVO_TRY(PlistPtr root, parse_document(xml));
    plist_t images = plist_dict_get_item(root.get(), "images");
    if (images == nullptr) return Error("missing field `images`");
    if (plist_get_node_type(images) != PLIST_ARRAY) return wrong_type("images", images, "an array");
    std::vector<AttachedImage> out;
    const std::uint32_t n = plist_array_get_size(images);
    for (std::uint32_t i = 0; i < n; ++i) {
        plist_t image = plist_array_get_item(images, i);
        if (plist_get_node_type(image) != PLIST_DICT)
            return wrong_type("images", image, "a dictionary");
        AttachedImage a;
        TAVO_TRY(a.image_path, optional_string(image, "image-path"));
        // Unlike in an attach answer, the entities are optional here: an image without them is
        // kept with an empty list.
        if (plist_t entities = plist_dict_get_item(image, "system-entities")) {
            TAVO_TRY(a.entities, entities_of(entities));
        }
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace tavo::os
