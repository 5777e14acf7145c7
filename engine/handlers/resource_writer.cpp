/*
 * Produces compact JSON text by appending to a string the caller owns. Fixed punctuation and plain
 * strings are appended directly, while arbitrary values and text that needs care go through the
 * JSON library's serializer, which writes to the same string. The public methods forward to Impl,
 * and resource combines its pieces in a set member order. Since everything is appended, the order
 * of calls is the order of the text, and a caller that uses raw must supply its own commas and
 * braces.
 */
#include "engine/handlers/resource_writer.hpp"

#include <array>
#include <cmath>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tavo::engine::handlers {

// Both members write to one string: `out` directly and the serializer through its adapter. That is
// why direct appends and dumped values can be mixed freely.
struct ResourceWriter::Impl {
    explicit Impl(std::string& text)
        : out(text),
          serializer(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                     nlohmann::json::error_handler_t::replace) {}

    // A value written as the compact dump with replaced invalid UTF-8 writes it.
    void value(const nlohmann::json& v) { serializer.dump(v, false, false, 0); }

    // Most names and ids need no escaping: they are copied as they are; any other text
    // goes through the serializer's own escaping.
    void string(std::string_view s) {
        bool plain = true;
        for (const char c : s) {
            const auto byte = static_cast<unsigned char>(c);
            // Control bytes, quotes, backslashes and everything from 0x7F up leave the fast path.
            // So a.jpg is copied between quotes, while a name with an accented letter in UTF-8 has
            // bytes above 0x7F and goes to the serializer, which also replaces invalid sequences.
            if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
                plain = false;
                break;
            }
        }
        if (!plain) {
            value(nlohmann::json(std::string(s)));
            return;
        }
        out += '"';
        out += s;
        out += '"';
    }

    void identifier(const data::ResourceIdentifier& id) {
        out += "{\"type\":";
        string(id.type);
        out += ",\"id\":";
        string(id.id);
        out += '}';
    }

    void relationship(const data::Relationship& rel) {
        out += '{';
        // Tells whether a data member was written, so that links gets a comma only after one. With
        // neither member the result is {}.
        bool any = false;
        if (const auto* one = std::get_if<data::ResourceIdentifier>(&rel.data)) {
            out += "\"data\":";
            identifier(*one);
            any = true;
        } else if (const auto* many =
                       std::get_if<std::vector<data::ResourceIdentifier>>(&rel.data)) {
            // An empty list still writes "data":[], which differs from having no data member.
            out += "\"data\":[";
            for (std::size_t i = 0; i < many->size(); ++i) {
                if (i > 0) out += ',';
                identifier((*many)[i]);
            }
            out += ']';
            any = true;
        }
        if (rel.links) {
            if (any) out += ',';
            out += "\"links\":";
            value(*rel.links);
        }
        out += '}';
    }

    std::string& out;
    nlohmann::detail::serializer<nlohmann::json> serializer;
};

ResourceWriter::ResourceWriter(std::string& out) : impl_(std::make_unique<Impl>(out)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
ResourceWriter::~ResourceWriter() = default;

void ResourceWriter::raw(std::string_view text) { impl_->out += text; }

void ResourceWriter::number(double value) {
    // JSON has no NaN or infinity, and the formatter below requires a finite value.
    if (!std::isfinite(value)) {
        impl_->out += "null";
        return;
    }
    // The serialiser's own shortest round-trip formatting, into a buffer of the size it uses.
    std::array<char, 64> digits{};
    // Returns the end of the digits and adds no terminator, so the length comes from the pointers.
    // A whole number keeps its fraction: 2 is written as 2.0.
    char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
    impl_->out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void ResourceWriter::string(std::string_view text) { impl_->string(text); }

void ResourceWriter::value(const nlohmann::json& value) { impl_->value(value); }

void ResourceWriter::resource(const data::Resource& resource) {
    Impl& w = *impl_;
    w.out += "{\"type\":";
    w.string(resource.type);
    w.out += ",\"id\":";
    w.string(resource.id);
    w.out += ",\"attributes\":";
    // Attributes that are not an object, such as null, are written as an empty object, so the
    // member is present either way.
    if (resource.attributes.is_object()) {
        w.value(resource.attributes);
    } else {
        w.out += "{}";
    }
    if (!resource.relationships.empty()) {
        w.out += ",\"relationships\":{";
        bool first = true;
        for (const auto& [name, rel] : resource.relationships) {
            if (!first) w.out += ',';
            first = false;
            w.string(name);
            w.out += ':';
            w.relationship(rel);
        }
        w.out += '}';
    }
    if (resource.links) {
        w.out += ",\"links\":";
        w.value(*resource.links);
    }
    if (resource.meta) {
        w.out += ",\"meta\":";
        w.value(*resource.meta);
    }
    w.out += '}';
}

}  // namespace tavo::engine::handlers
