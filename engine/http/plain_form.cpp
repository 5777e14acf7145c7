/*
 * Turns parsed JSON into typed form values, with a wrong type, length or range coming back as an
 * error Result. Fields::open lines a value up with a Shape, keeping one pointer per declared
 * field; get and required then hand those pointers out by field index, ready for the read
 * functions to convert. The pointers lead into the JSON given to open, so that value must outlive
 * the Fields and stay unchanged. The list readers give up at the first element that fails.
 */
#include "engine/http/plain_form.hpp"

#include <limits>

#include <fmt/format.h>

namespace tavo::engine::http::plain {

using base::Error;
using base::Result;

Result<Fields> Fields::open(const Json& value, const Shape& shape) {
    Fields out;
    out.shape_ = shape;
    // A slot left null means the field was not given.
    out.values_.assign(shape.fields.size(), nullptr);
    const auto struct_name = fmt::format("struct {}", shape.name);
    if (value.is_object()) {
        // The body filter refuses repeated keys before a form is read; a DOM holds each once.
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A key that matches no declared field is passed over without an error.
            for (std::size_t i = 0; i < shape.fields.size(); ++i) {
                if (it.key() == shape.fields[i]) out.values_[i] = &it.value();
            }
        }
        return out;
    }
    // Array elements fill the fields by position. With three fields and two required, one element
    // is too short, two leave the last slot null, and four are too many.
    if (value.is_array() && shape.array_form) {
        if (value.size() < shape.required_elements) {
            const auto count = shape.fields.size();
            return invalid_length(value.size(), fmt::format("{} with {} element{}", struct_name,
                                                            count, count == 1 ? "" : "s"));
        }
        if (value.size() > shape.fields.size()) {
            return invalid_length(value.size(), "fewer elements in array");
        }
        for (std::size_t i = 0; i < value.size(); ++i) out.values_[i] = &value[i];
        return out;
    }
    return invalid_type(value, struct_name);
}

const Json* Fields::get(std::size_t index) const {
    const Json* v = values_.at(index);
    // An explicit JSON null counts as absent here, unlike in required.
    return v != nullptr && !v->is_null() ? v : nullptr;
}

Result<const Json*> Fields::required(std::size_t index) const {
    const Json* v = values_.at(index);
    // Only absence fails: an explicit null is returned, and a reader such as read_string then
    // refuses it by type.
    if (v == nullptr) return missing_field(shape_.fields[index]);
    return v;
}

Result<std::string> read_string(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<std::int64_t> read_i64(const Json& value) {
    // The library's is_number_integer also holds for unsigned numbers, hence the second test: -5
    // is read here, a parsed 5 below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Checked before the cast, which would turn 9223372036854775808 into a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return invalid_value(value, "i64");
        }
        return static_cast<std::int64_t>(u);
    }
    return invalid_type(value, "i64");
}

Result<std::uint64_t> read_u64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Only signed storage gets here, so -1 is a bad value, while 1.5 is a bad type.
    if (value.is_number_integer()) return invalid_value(value, "u64");
    return invalid_type(value, "u64");
}

Result<std::uint32_t> read_u32(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // 4294967296 is refused here; the cast would make it 0.
        if (u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(value, "u32");
        return static_cast<std::uint32_t>(u);
    }
    if (value.is_number_integer()) return invalid_value(value, "u32");
    return invalid_type(value, "u32");
}

Result<std::vector<std::int64_t>> read_i64_list(const Json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<std::int64_t> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        TAVO_TRY(const auto id, read_i64(item));
        out.push_back(id);
    }
    return out;
}

Result<std::vector<std::string>> read_string_list(const Json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        TAVO_TRY(auto text, read_string(item));
        out.push_back(std::move(text));
    }
    return out;
}

Result<base::Uuid> read_uuid(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a formatted UUID string");
    auto id = base::Uuid::parse(value.get_ref<const std::string&>());
    if (!id.ok()) return Error::format("UUID parsing failed: {}", id.error().message());
    return *id;
}

Result<base::RequestPath> read_path(const Json& value, std::string_view field) {
    if (!value.is_string()) return invalid_type(value, "a path string");
    return base::parse_request_path(field, value.get_ref<const std::string&>());
}

Result<std::vector<base::RequestPath>> read_path_list(const Json& value, std::string_view field) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<base::RequestPath> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Element 2 of "paths" is parsed under the name "paths[2]".
        TAVO_TRY(auto path, read_path(value[i], fmt::format("{}[{}]", field, i)));
        out.push_back(std::move(path));
    }
    return out;
}

}  // namespace tavo::engine::http::plain
