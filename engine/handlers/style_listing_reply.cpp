/*
 * Turns style data into the JSON the front-end reads, in two shapes: a short listing entry and a
 * fuller record. Each builder fills one object from a style, and the reply functions wrap one
 * record or an array of entries. The builders treat unset values in two ways: some keys are
 * present with null, the others are left out, and a client can tell these apart. The two shapes
 * share many keys but not all, so a change to one does not carry over to the other.
 */
#include "engine/handlers/style_listing_reply.hpp"

#include <cmath>

#include "base/time.hpp"
#include "engine/filters/edit_replies.hpp"

namespace tavo::engine::handlers {

namespace style = edit::style;

http::Json style_listing_entry(const operators::edit::StyleSummary& s) {
    http::Json out = http::Json::object();
    out["id"] = s.id.to_hyphenated();
    out["created_at"] = base::format_rfc3339(s.created_at, true);
    out["name"] = s.name;
    out["locked"] = s.locked;
    out["allow_corrections"] = s.allow_corrections;
    out["status"] = std::string(style::to_string(s.status));
    // Both branches are wrapped as Json so that the conditional has one type; the
    // default-constructed one is null. These keys are present even when nothing is set.
    out["preset_type"] =
        s.preset_type ? http::Json(std::string(style::to_string(*s.preset_type))) : http::Json();
    out["purchased_preset_slug"] =
        s.purchased_preset_slug ? http::Json(*s.purchased_preset_slug) : http::Json();
    out["purchased"] = s.purchased ? http::Json(*s.purchased) : http::Json();
    // From here on an unset value leaves its key out. The test is on presence, not on the number,
    // so a count of 0 is still written.
    if (s.image_count) out["image_count"] = *s.image_count;
    if (s.correction_count) out["correction_count"] = *s.correction_count;
    if (s.updated_at) out["updated_at"] = base::format_rfc3339(*s.updated_at, true);
    if (s.model_id) out["model_id"] = s.model_id->to_hyphenated();
    // The style's trained versions so far.
    if (s.active_sharelink_count) out["revision"] = *s.active_sharelink_count;
    if (s.bundled) out["bundled"] = true;
    if (s.immutable) out["immutable"] = true;
    // The author is optional here, so its presence is tested before its kind. A style with no
    // author and one made by the user look the same in the reply: neither has the key.
    if (s.author && s.author->kind != style::StyleAuthor::Kind::User) {
        out["author"] =
            s.author->kind == style::StyleAuthor::Kind::TavoCore ? "TavoCore" : s.author->name;
    }
    if (s.description) out["description"] = *s.description;
    if (!s.links.empty()) out["links"] = s.links;
    if (s.model_downloaded) out["model_downloaded"] = *s.model_downloaded;
    // Three outcomes: no score leaves the key out, a finite score is written as a number, and NaN
    // or infinity becomes null because JSON cannot express them.
    if (s.cluster_score) {
        out["cluster_score"] =
            std::isfinite(*s.cluster_score) ? http::Json(*s.cluster_score) : http::Json();
    }
    return out;
}

namespace {

http::Json style_uuid_text(const base::Uuid& id) { return id.to_hyphenated(); }

}  // namespace

// Unlike the listing entry, preset type and slug sit inside project_info here and are left out
// when unset, while purchased keeps its explicit null.
http::Json style_record(const style::StyleInfo& s) {
    http::Json out = http::Json::object();
    out["id"] = style_uuid_text(s.id);
    out["version_id"] = style_uuid_text(s.version_id);
    out["created_at"] = base::format_rfc3339(s.created_at, true);
    out["name"] = s.name;
    out["locked"] = s.locked;
    out["purchased"] = s.purchased ? http::Json(*s.purchased) : http::Json();
    out["allow_corrections"] = s.allow_corrections;
    // The object is written whenever select_info is present, even if neither member is set, which
    // gives {}. project_info below behaves the same way.
    if (s.select_info) {
        http::Json info = http::Json::object();
        if (s.select_info->training_type) {
            info["training_type"] = std::string(style::to_string(*s.select_info->training_type));
        }
        if (s.select_info->cluster_id)
            info["cluster_id"] = style_uuid_text(*s.select_info->cluster_id);
        out["select_info"] = std::move(info);
    }
    if (s.project_info) {
        http::Json info = http::Json::object();
        if (s.project_info->preset_type) {
            info["preset_type"] = std::string(style::to_string(*s.project_info->preset_type));
        }
        if (s.project_info->purchased_preset_slug) {
            info["purchased_preset_slug"] = *s.project_info->purchased_preset_slug;
        }
        if (s.project_info->purchased_preset_id) {
            info["purchased_preset_id"] = *s.project_info->purchased_preset_id;
        }
        out["project_info"] = std::move(info);
    }
    out["status"] = std::string(style::to_string(s.status));
    if (s.image_count) out["image_count"] = *s.image_count;
    if (s.correction_count) out["correction_count"] = *s.correction_count;
    if (s.updated_at) out["updated_at"] = base::format_rfc3339(*s.updated_at, true);
    if (s.model_sharelink_id) out["model_sharelink_id"] = style_uuid_text(*s.model_sharelink_id);
    if (s.editable_sharelink_id)
        out["editable_sharelink_id"] = style_uuid_text(*s.editable_sharelink_id);
    if (s.active_sharelink_count) out["active_sharelink_count"] = *s.active_sharelink_count;
    if (s.bundled) out["bundled"] = true;
    if (s.immutable) out["immutable"] = true;
    if (s.placeholder) out["placeholder"] = true;
    // The author is a plain member in this type, not an optional, so only its kind decides. User
    // writes no key, TavoCore a fixed text, and any other kind the author's own name.
    if (s.author.kind != style::StyleAuthor::Kind::User) {
        out["author"] =
            s.author.kind == style::StyleAuthor::Kind::TavoCore ? "TavoCore" : s.author.name;
    }
    if (s.description) out["description"] = *s.description;
    if (!s.links.empty()) out["links"] = s.links;
    if (s.cluster_score) {
        out["cluster_score"] =
            std::isfinite(*s.cluster_score) ? http::Json(*s.cluster_score) : http::Json();
    }
    return out;
}

http::Reply reply_style_record(const style::StyleInfo& style) {
    return filters::edit_json_reply(style_record(style));
}

http::Reply reply_style_list(const std::vector<operators::edit::StyleSummary>& styles) {
    http::Json out = http::Json::array();
    // An empty list gives [] and not null, because the array is created before the loop.
    for (const auto& s : styles) out.push_back(style_listing_entry(s));
    return filters::edit_json_reply(out);
}

}  // namespace tavo::engine::handlers
