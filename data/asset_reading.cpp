/*
 * Turns JSON:API resources into asset and file records, returning the first ResourceError met
 * instead of a partly filled record. parse_asset_attributes and parse_asset_file_attributes check
 * the resource type and id first, then the attributes, so a resource with several faults reports
 * the earliest check. The file parser finishes with asset_relationship, which supplies the id of
 * the owning asset. Asset::from_document builds on both: it stages the asset, copies it into a
 * group and attaches those included files whose asset id matches.
 */
#include "data/asset_reading.hpp"

#include <limits>

#include "base/request_path.hpp"
#include "data/json_values.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::data {
namespace {

using nlohmann::json;

// Leaves `out` untouched when the attribute is absent, null or another JSON type, so the caller's
// default survives.
void read_optional_string(const Resource& r, std::string_view name,
                          std::optional<std::string>& out) {
    if (const json* v = r.attribute(name); v && v->is_string()) out = v->get<std::string>();
}

void read_optional_bool(const Resource& r, std::string_view name, std::optional<bool>& out) {
    if (const json* v = r.attribute(name); v && v->is_boolean()) out = v->get<bool>();
}

}  // namespace

ResourceResult<IngestAsset> parse_asset_attributes(const Resource& resource) {
    if (resource.type != "asset") return ResourceError::invalid_type("asset");
    // The id is checked before it is dereferenced, and ahead of the attributes, so a bad id hides
    // later faults.
    auto id = base::Uuid::parse(resource.id);
    if (!id.ok()) return ResourceError::invalid_id();

    IngestAsset asset;
    asset.id = *id;

    // An unusable status reads as nothing done yet rather than failing the request.
    if (const auto value = detail::as_i64(resource.attribute("status"))) {
        // Tests bits 5 to 30 before converting: 5 passes the mask, while 33 (0x21) has bit 5 set
        // and leaves the status as constructed. The result of try_from is dereferenced directly,
        // so this mask and the codes AssetStatus accepts have to change together.
        const auto bits = static_cast<std::uint64_t>(*value);
        if ((bits & 0x7FFFFFE0u) == 0) {
            asset.status = *AssetStatus::try_from(static_cast<std::int32_t>(bits & 0xFFFFFFFFu));
        }
    }

    const json* path = resource.attribute("path");
    if (!path) return ResourceError::missing_attribute("path");
    // get_ref throws on a type mismatch, so the text check has to come before it.
    if (!path->is_string()) return ResourceError::invalid_attribute("path");
    auto asset_path = base::parse_request_path("path", path->get_ref<const std::string&>());
    if (!asset_path.ok()) return ResourceError::invalid_path("path", asset_path.error().message());
    asset.path = asset_path->str();

    // A null or a number skips this block and leaves the time unset, while text that does not
    // parse fails the whole resource.
    if (const json* v = resource.attribute("capture_time"); v && v->is_string()) {
        auto t = base::parse_timestamp(v->get_ref<const std::string&>(), base::TimeForm::Iso);
        if (!t.ok()) return ResourceError::invalid_attribute("capture_time");
        asset.capture_time = *t;
    }

    read_optional_string(resource, "color", asset.color);
    if (const auto v = detail::as_i64(resource.attribute("rating"))) {
        // The cast through an unsigned type keeps the low 32 bits: -1 stays -1, and 4294967301
        // (2^32 + 5) becomes 5.
        asset.rating = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    }
    if (const auto v = detail::as_i64(resource.attribute("rotation"))) {
        // Rotation::try_from sees the full 64-bit value, and a value it rejects leaves the
        // rotation unset without an error.
        if (auto rotation = Rotation::try_from(*v); rotation.ok()) asset.rotation = *rotation;
    }
    read_optional_bool(resource, "tagged", asset.tagged);
    read_optional_bool(resource, "hide", asset.hide);
    read_optional_string(resource, "model", asset.model);
    read_optional_string(resource, "serial", asset.serial);
    read_optional_string(resource, "lens", asset.lens);
    return asset;
}

ResourceResult<base::Uuid> asset_relationship(const Resource& resource) {
    const Relationship* rel = resource.relationship("asset");
    // A missing relationship and one without a single target both end as a null `target`, so one
    // check covers the two.
    const ResourceIdentifier* target = rel ? rel->single() : nullptr;
    if (!target) return ResourceError::missing_relationship("asset");
    if (target->type != "asset") return ResourceError::invalid_relationship("asset");
    auto id = base::Uuid::parse(target->id);
    if (!id.ok()) return ResourceError::invalid_relationship("asset");
    return *id;
}

ResourceResult<File> parse_asset_file_attributes(const Resource& resource) {
    if (resource.type != "file") return ResourceError::invalid_type("file");
    auto id = base::Uuid::parse(resource.id);
    if (!id.ok()) return ResourceError::invalid_id();

    File file;
    file.id = *id;

    const json* path = resource.attribute("path");
    if (!path) return ResourceError::missing_attribute("path");
    if (!path->is_string()) return ResourceError::invalid_attribute("path");
    auto file_path = base::parse_request_path("path", path->get_ref<const std::string&>());
    if (!file_path.ok()) return ResourceError::invalid_path("path", file_path.error().message());
    file.path = file_path->str();

    const json* type = resource.attribute("type");
    if (!type) return ResourceError::missing_attribute("type");
    if (!type->is_string()) return ResourceError::invalid_attribute("type");
    // Unlike the optional attributes, an unknown type name fails the file, because `type` is
    // required.
    auto file_type = FileType::from_name(type->get_ref<const std::string&>());
    if (!file_type.ok()) return ResourceError::invalid_attribute("type");
    file.file_type = *file_type;

    if (const json* v = resource.attribute("modified"); v && v->is_string()) {
        const auto& text = v->get_ref<const std::string&>();
        // The form with a zone mark is tried first and the plain form second; the error is
        // returned when both fail.
        auto t = base::parse_timestamp(text, base::TimeForm::IsoZ);
        if (!t.ok()) t = base::parse_timestamp(text, base::TimeForm::Iso);
        if (!t.ok()) return ResourceError::invalid_attribute("modified");
        file.modified = *t;
    }

    if (const json* v = resource.attribute("style_id"); v && v->is_string()) {
        // A style id that is not a UUID is dropped and the file still parses, in contrast to a bad
        // `modified` text.
        if (auto style = base::Uuid::parse(v->get_ref<const std::string&>()); style.ok()) {
            file.style_id = *style;
        }
    }

    // Read last, so a fault in the attributes is reported before a missing or wrong owner.
    auto asset_id = asset_relationship(resource);
    if (!asset_id.ok()) return asset_id.error();
    file.asset_id = *asset_id;
    return file;
}

// A null `included` gives a group without files. The strings are moved out of `staged`, which must
// not be read for them afterwards.
ResourceResult<AssetGroup> Asset::from_document(const Resource& resource,
                                                const std::vector<Resource>* included) {
    auto staged = parse_asset_attributes(resource);
    if (!staged.ok()) return staged.error();
    AssetGroup group;
    Asset& asset = group.asset;
    asset.id = staged->id;
    asset.status = staged->status;
    asset.path = std::move(staged->path);
    asset.capture_time = staged->capture_time;
    asset.color = std::move(staged->color);
    asset.rating = staged->rating;
    asset.rotation = staged->rotation;
    asset.tagged = staged->tagged;
    asset.hide = staged->hide;
    asset.model = std::move(staged->model);
    asset.serial = std::move(staged->serial);
    asset.lens = std::move(staged->lens);
    if (included != nullptr) {
        for (const Resource& other : *included) {
            // Included resources of other types fail the parser's type check and are skipped, as
            // are malformed files and files of other assets; none of them fails the document. The
            // ok() test must stay first, since `file` holds no record otherwise. Matches keep
            // their order, and repeated entries are kept too.
            auto file = parse_asset_file_attributes(other);
            if (file.ok() && file->asset_id == asset.id) group.files.push_back(std::move(*file));
        }
    }
    return group;
}

}  // namespace tavo::data
