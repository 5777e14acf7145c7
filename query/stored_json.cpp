/*
 * Converts style references and provenance between their structs and the JSON text of a column.
 * The writers build the text through JsonTextWriter in the order of their calls. The readers work
 * in two steps: parse_strict turns the text into a JSON tree under byte and depth limits, then the
 * tree's shape is checked, taking an object by key or an array by position. The first failing step
 * ends the read through TAVO_TRY, so a caller gets either a whole value or an error.
 */
#include "query/stored_json.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "data/json_text.hpp"

namespace tavo::query {
namespace {

using base::Error;
using base::Result;
using nlohmann::json;

constexpr std::size_t kMaxDepth = 128;
// A column holds a few UUIDs or names; a database may hold any text, so it is bounded.
constexpr std::size_t kMaxColumnBytes = 16u << 20;

Result<json> parse_strict(std::string_view text) {
    return base::json::read_fields(text, {kMaxColumnBytes, kMaxDepth});
}

Result<base::Uuid> read_uuid(const json& v) {
    if (!v.is_string())
        return Error::format("invalid type: {}, expected a UUID string",
                             data::describe_json_value(v));
    // get_ref throws on a value that is not a string, so the type check has to come first.
    auto id = base::Uuid::parse(v.get_ref<const std::string&>());
    if (!id.ok()) return Error::format("invalid UUID `{}`", v.get_ref<const std::string&>());
    return *id;
}

Result<std::optional<base::Uuid>> read_optional_uuid(const json& v) {
    // Null is a success holding an empty optional; a value of the wrong type is a failure.
    if (v.is_null()) return std::optional<base::Uuid>{};
    TAVO_TRY(base::Uuid id, read_uuid(v));
    return std::optional<base::Uuid>(id);
}

Result<std::optional<std::string>> read_optional_string(const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string())
        return Error::format("invalid type: {}, expected a string", data::describe_json_value(v));
    return std::optional<std::string>(v.get<std::string>());
}

// The member `key` of `object`, or none.
const json* member(const json& object, const std::string& key) {
    // The pointer returned below points into `object`, so it must not outlive it.
    const auto it = object.find(key);
    if (it == object.end()) return nullptr;
    return &*it;
}

Result<data::PreEditStyle> read_style(const json& v) {
    data::PreEditStyle style;
    if (v.is_object()) {
        const json* style_id = member(v, "style_id");
        const json* model_id = member(v, "model_id");
        if (style_id == nullptr) return Error("missing field `style_id`");
        TAVO_TRY(style.style_id, read_uuid(*style_id));
        // An absent model_id leaves the optional empty, and an explicit null ends the same way in
        // read_optional_uuid.
        if (model_id != nullptr) {
            TAVO_TRY(style.model_id, read_optional_uuid(*model_id));
        }
        return style;
    }
    // Positional form: index 0 is the style, index 1 the model. Nothing can be left out here, so a
    // style without a model is ["<uuid>",null]; a single element fails with length 1.
    if (v.is_array()) {
        if (v.size() != 2) {
            return Error::format("invalid length {}, expected struct PreEditStyle with 2 elements",
                                 v.size());
        }
        TAVO_TRY(style.style_id, read_uuid(v[0]));
        TAVO_TRY(style.model_id, read_optional_uuid(v[1]));
        return style;
    }
    return Error::format("invalid type: {}, expected struct PreEditStyle",
                         data::describe_json_value(v));
}

Result<std::string> read_source(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    // The one-member object form of the known source.
    if (v.is_object() && v.size() == 1 && v.begin().key() == data::Provenance::kMlUpload &&
        v.begin()->is_null()) {
        // The size test above runs before begin() is dereferenced, which an empty object would not
        // allow. Both forms end as the same text, so a value read as an object is written back as
        // a plain string.
        return std::string(data::Provenance::kMlUpload);
    }
    return Error("data did not match any variant of untagged enum ProvenanceSource");
}

}  // namespace

std::string style_to_stored(const data::PreEditStyle& style) {
    data::JsonTextWriter w;
    w.begin_object().key("style_id").string(style.style_id.to_hyphenated()).key("model_id");
    if (style.model_id) {
        w.string(style.model_id->to_hyphenated());
    } else {
        // The member is written as null rather than left out, so the stored object has both
        // members in either case.
        w.null();
    }
    w.end_object();
    return w.take();
}

std::string styles_to_stored(const std::vector<data::PreEditStyle>& styles) {
    std::string out = "[";
    for (std::size_t i = 0; i < styles.size(); ++i) {
        if (i > 0) out += ',';
        out += style_to_stored(styles[i]);
    }
    out += ']';
    return out;
}

std::string provenance_to_stored(const data::Provenance& p) {
    data::JsonTextWriter w;
    w.begin_object().key("source").string(p.source);
    // The pointers refer to members of `p` and are used only within this call. The order of this
    // table is the member order in the stored text, so moving a line changes what is written.
    const std::pair<const char*, const std::optional<std::string>*> optional_members[] = {
        {"generated_at", &p.generated_at},
        {"tavo_ai_version", &p.tavo_ai_version},
        {"select_version", &p.select_version},
        {"user_id", &p.user_id},
    };
    for (const auto& [key, value] : optional_members) {
        // An empty optional writes neither key nor null, unlike model_id in a style.
        if (*value) w.key(key).string(**value);
    }
    w.end_object();
    return w.take();
}

Result<data::PreEditStyle> style_from_stored(std::string_view text) {
    TAVO_TRY(const json root, parse_strict(text));
    return read_style(root);
}

Result<std::vector<data::PreEditStyle>> styles_from_stored(std::string_view text) {
    TAVO_TRY(const json root, parse_strict(text));
    if (!root.is_array())
        return Error::format("invalid type: {}, expected a sequence",
                             data::describe_json_value(root));
    std::vector<data::PreEditStyle> styles;
    styles.reserve(root.size());
    // One bad element fails the whole column, and the styles read before it are dropped.
    for (const json& element : root) {
        TAVO_TRY(data::PreEditStyle style, read_style(element));
        styles.push_back(style);
    }
    return styles;
}

Result<data::Provenance> provenance_from_stored(std::string_view text) {
    TAVO_TRY(const json v, parse_strict(text));
    data::Provenance p;
    // Has no entry for the source, so it is shifted by one against `keys` and the array form:
    // keys[1], "generated_at", fills optional_fields[0]. The three orders must change together.
    std::optional<std::string>* const optional_fields[] = {&p.generated_at, &p.tavo_ai_version,
                                                           &p.select_version, &p.user_id};
    if (v.is_object()) {
        static const std::string keys[] = {"source", "generated_at", "tavo_ai_version",
                                           "select_version", "user_id"};
        const json* found[5] = {};
        for (int i = 0; i < 5; ++i) found[i] = member(v, keys[i]);
        if (found[0] == nullptr) return Error("missing field `source`");
        TAVO_TRY(p.source, read_source(*found[0]));
        // Starts at 1 because the source was read above. A member that was not found keeps its
        // empty optional.
        for (int i = 1; i < 5; ++i) {
            if (found[i] != nullptr) {
                TAVO_TRY(*optional_fields[i - 1], read_optional_string(*found[i]));
            }
        }
        return p;
    }
    if (v.is_array()) {
        // The array has no names to tell which element is missing, so absent values must be given
        // as null, as in ["ml_upload",null,null,null,null].
        if (v.size() != 5) {
            return Error::format("invalid length {}, expected struct Provenance with 5 elements",
                                 v.size());
        }
        TAVO_TRY(p.source, read_source(v[0]));
        for (int i = 1; i < 5; ++i) {
            TAVO_TRY(*optional_fields[i - 1], read_optional_string(v[i]));
        }
        return p;
    }
    return Error::format("invalid type: {}, expected struct Provenance",
                         data::describe_json_value(v));
}

}  // namespace tavo::query
