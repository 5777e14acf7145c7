#include "query/stored_json.hpp"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "data/json_text.hpp"

namespace tavo::query {
namespace {

using base::Error;
using base::Result;
using nlohmann::json;

constexpr std::size_t kMaxDepth = 128;

// A parsed document and the members that were given twice in one object.
struct Parsed {
    json root;
    std::set<std::pair<const json::object_t*, std::string>> repeated;

    [[nodiscard]] bool is_repeated(const json& object, const std::string& key) const {
        return repeated.count({&object.get_ref<const json::object_t&>(), key}) != 0;
    }
};

// Builds the document while it notes repeated members and enforces the nesting limit.
class StrictBuilder : public nlohmann::json_sax<json> {
  public:
    explicit StrictBuilder(Parsed& out) : out_(out) {}

    bool null() override { return put(nullptr) != nullptr; }
    bool boolean(bool v) override { return put(v) != nullptr; }
    bool number_integer(number_integer_t v) override { return put(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return put(v) != nullptr; }
    bool number_float(number_float_t v, const string_t&) override { return put(v) != nullptr; }
    bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
        stack_.push_back(put(json::object()));
        seen_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        json& object = *stack_.back();
        if (!seen_.back().insert(k).second)
            out_.repeated.insert({&object.get_ref<const json::object_t&>(), k});
        slot_ = &object[k];
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        seen_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
        stack_.push_back(put(json::array()));
        seen_.emplace_back();
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        seen_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        std::string message = ex.what();
        if (message.find("; expected end of input") != std::string::npos) {
            message = "trailing characters";
        } else if (const auto cut = message.find("] "); cut != std::string::npos) {
            message = message.substr(cut + 2);
        }
        return fail(std::move(message));
    }

    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

  private:
    template <typename V>
    json* put(V&& value) {
        if (stack_.empty()) {
            out_.root = json(std::forward<V>(value));
            return &out_.root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(json(std::forward<V>(value)));
            return &top.back();
        }
        *slot_ = json(std::forward<V>(value));
        return slot_;
    }
    bool fail(std::string message) {
        if (!error_) error_ = std::move(message);
        return false;
    }

    Parsed& out_;
    std::vector<json*> stack_;
    std::vector<std::set<std::string>> seen_;
    json* slot_ = nullptr;
    std::optional<std::string> error_;
};

Result<Parsed> parse_strict(std::string_view text) {
    Parsed parsed;
    StrictBuilder builder(parsed);
    bool ok = false;
    try {
        ok = json::sax_parse(text, &builder, json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    if (!ok || builder.error()) return Error(builder.error().value_or("invalid JSON"));
    return parsed;
}

Result<base::Uuid> read_uuid(const json& v) {
    if (!v.is_string())
        return Error::format("invalid type: {}, expected a UUID string",
                             data::describe_json_value(v));
    auto id = base::Uuid::parse(v.get_ref<const std::string&>());
    if (!id.ok()) return Error::format("invalid UUID `{}`", v.get_ref<const std::string&>());
    return *id;
}

Result<std::optional<base::Uuid>> read_optional_uuid(const json& v) {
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

// The member `key` of `object`, or none; a member given twice fails.
Result<const json*> member(const Parsed& parsed, const json& object, const std::string& key) {
    if (parsed.is_repeated(object, key)) return Error::format("duplicate field `{}`", key);
    const auto it = object.find(key);
    if (it == object.end()) return static_cast<const json*>(nullptr);
    return &*it;
}

Result<data::PreEditStyle> read_style(const Parsed& parsed, const json& v) {
    data::PreEditStyle style;
    if (v.is_object()) {
        TAVO_TRY(const json* style_id, member(parsed, v, "style_id"));
        TAVO_TRY(const json* model_id, member(parsed, v, "model_id"));
        if (style_id == nullptr) return Error("missing field `style_id`");
        TAVO_TRY(style.style_id, read_uuid(*style_id));
        if (model_id != nullptr) {
            TAVO_TRY(style.model_id, read_optional_uuid(*model_id));
        }
        return style;
    }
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
    const std::pair<const char*, const std::optional<std::string>*> optional_members[] = {
        {"generated_at", &p.generated_at},
        {"tavo_ai_version", &p.tavo_ai_version},
        {"select_version", &p.select_version},
        {"user_id", &p.user_id},
    };
    for (const auto& [key, value] : optional_members) {
        if (*value) w.key(key).string(**value);
    }
    w.end_object();
    return w.take();
}

Result<data::PreEditStyle> style_from_stored(std::string_view text) {
    TAVO_TRY(const Parsed parsed, parse_strict(text));
    return read_style(parsed, parsed.root);
}

Result<std::vector<data::PreEditStyle>> styles_from_stored(std::string_view text) {
    TAVO_TRY(const Parsed parsed, parse_strict(text));
    if (!parsed.root.is_array())
        return Error::format("invalid type: {}, expected a sequence",
                             data::describe_json_value(parsed.root));
    std::vector<data::PreEditStyle> styles;
    styles.reserve(parsed.root.size());
    for (const json& element : parsed.root) {
        TAVO_TRY(data::PreEditStyle style, read_style(parsed, element));
        styles.push_back(style);
    }
    return styles;
}

Result<data::Provenance> provenance_from_stored(std::string_view text) {
    TAVO_TRY(const Parsed parsed, parse_strict(text));
    const json& v = parsed.root;
    data::Provenance p;
    std::optional<std::string>* const optional_fields[] = {&p.generated_at, &p.tavo_ai_version,
                                                           &p.select_version, &p.user_id};
    if (v.is_object()) {
        static const std::string keys[] = {"source", "generated_at", "tavo_ai_version",
                                           "select_version", "user_id"};
        const json* found[5] = {};
        for (int i = 0; i < 5; ++i) {
            TAVO_TRY(found[i], member(parsed, v, keys[i]));
        }
        if (found[0] == nullptr) return Error("missing field `source`");
        TAVO_TRY(p.source, read_source(*found[0]));
        for (int i = 1; i < 5; ++i) {
            if (found[i] != nullptr) {
                TAVO_TRY(*optional_fields[i - 1], read_optional_string(*found[i]));
            }
        }
        return p;
    }
    if (v.is_array()) {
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
