#include "engine/handlers/style_listing_reply.hpp"

#include <cmath>

#include "base/time.hpp"
#include "engine/filters/edit_replies.hpp"

namespace tavo::engine::handlers {

namespace style = edit::style;

http::Json style_listing_entry(const operators::StyleSummary& s) {
    http::Json out = http::Json::object();
    out["id"] = s.id.to_hyphenated();
    out["created_at"] = base::format_rfc3339(s.created_at, true);
    out["name"] = s.name;
    out["locked"] = s.locked;
    out["allow_corrections"] = s.allow_corrections;
    out["status"] = std::string(style::to_string(s.status));
    out["preset_type"] =
        s.preset_type ? http::Json(std::string(style::to_string(*s.preset_type))) : http::Json();
    out["purchased_preset_slug"] =
        s.purchased_preset_slug ? http::Json(*s.purchased_preset_slug) : http::Json();
    out["purchased"] = s.purchased ? http::Json(*s.purchased) : http::Json();
    if (s.image_count) out["image_count"] = *s.image_count;
    if (s.correction_count) out["correction_count"] = *s.correction_count;
    if (s.updated_at) out["updated_at"] = base::format_rfc3339(*s.updated_at, true);
    if (s.model_id) out["model_id"] = s.model_id->to_hyphenated();
    // The style's trained versions so far.
    if (s.active_sharelink_count) out["revision"] = *s.active_sharelink_count;
    if (s.bundled) out["bundled"] = true;
    if (s.immutable) out["immutable"] = true;
    if (s.author && s.author->kind != style::StyleAuthor::Kind::User) {
        out["author"] =
            s.author->kind == style::StyleAuthor::Kind::TavoCore ? "TavoCore" : s.author->name;
    }
    if (s.description) out["description"] = *s.description;
    if (!s.links.empty()) out["links"] = s.links;
    if (s.model_downloaded) out["model_downloaded"] = *s.model_downloaded;
    if (s.cluster_score) {
        out["cluster_score"] =
            std::isfinite(*s.cluster_score) ? http::Json(*s.cluster_score) : http::Json();
    }
    return out;
}

http::Reply reply_style_list(const std::vector<operators::StyleSummary>& styles) {
    http::Json out = http::Json::array();
    for (const auto& s : styles) out.push_back(style_listing_entry(s));
    return filters::edit_json_reply(out);
}

}  // namespace tavo::engine::handlers
