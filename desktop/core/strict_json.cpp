#include "desktop/core/strict_json.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/json_text.hpp"

namespace tavo::desktop {

namespace {

using json = nlohmann::json;

// An input iterator over the text that remembers the last byte the lexer took, so that
// the handler below knows where in the text each callback stands.
class TrackingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* at, const char** last) : m_at(at), m_last(last) {}

    reference operator*() const {
        *m_last = m_at;
        return *m_at;
    }
    TrackingIterator& operator++() {
        ++m_at;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++m_at;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return m_at == other.m_at; }
    bool operator!=(const TrackingIterator& other) const { return m_at != other.m_at; }

  private:
    const char* m_at = nullptr;
    const char** m_last = nullptr;
};

using data::describe_json_value;

class Handler {
  public:
    Handler(std::string_view text, JsonTopLevel top, const JsonRecordCheck& check,
            const char** last)
        : m_text(text), m_top(top), m_check(check), m_last(last) {}

    bool null() { return value(json(nullptr)); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(std::int64_t v) { return value(json(v)); }
    bool number_unsigned(std::uint64_t v) { return value(json(v)); }
    bool number_float(double v, const std::string&) { return value(json(v)); }
    bool string(std::string& v) { return value(json(std::move(v))); }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) {
        if (!check_container_place(json::object())) return false;
        m_stack.push_back(Frame{place(json::object()), {}, {}});
        return true;
    }
    bool key(std::string& k) {
        Frame& frame = m_stack.back();
        // The top-level object keeps the later of two records of one id; inside a record a
        // repeated member is a fault.
        if ((m_stack.size() > 1 || m_top == JsonTopLevel::Record) && !frame.keys.insert(k).second) {
            return fail(fmt::format("duplicate field `{}`", k));
        }
        frame.key = std::move(k);
        return true;
    }
    bool end_object() {
        const bool record = m_stack.size() == (m_top == JsonTopLevel::Record ? 1 : 2);
        json* done = m_stack.back().value;
        m_stack.pop_back();
        if (record && m_check) {
            if (auto fault = m_check(*done)) return fail(std::move(*fault));
        }
        return true;
    }
    bool start_array(std::size_t) {
        if (!check_container_place(json::array())) return false;
        m_stack.push_back(Frame{place(json::array()), {}, {}});
        return true;
    }
    bool end_array() {
        const bool record = m_top == JsonTopLevel::ObjectOfRecordsOrArrays && m_stack.size() == 2;
        json* done = m_stack.back().value;
        m_stack.pop_back();
        if (record && m_check) {
            if (auto fault = m_check(*done)) return fail(std::move(*fault));
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." without
        // the library's bracketed id.
        std::string what = ex.what();
        if (const auto close = what.find("] ");
            !what.empty() && what[0] == '[' && close != std::string::npos) {
            what.erase(0, close + 2);
        }
        if (m_error.empty()) m_error = std::move(what);
        return false;
    }

    [[nodiscard]] const std::string& error() const { return m_error; }
    json take() { return std::move(m_root); }

  private:
    struct Frame {
        json* value;
        std::string key;
        std::set<std::string> keys;
    };

    bool value(json v) {
        if (!check_scalar_place(v)) return false;
        place(std::move(v));
        return true;
    }

    // The top-level value must be of the asked kind, and its members must be records.
    bool check_scalar_place(const json& v) {
        if (m_stack.empty())
            return fail(
                fmt::format("invalid type: {}, expected {}", describe_json_value(v), top_name()));
        if (m_stack.size() == 1 && m_top != JsonTopLevel::Record) {
            return fail(fmt::format("invalid type: {}, expected a record", describe_json_value(v)));
        }
        return true;
    }
    bool check_container_place(const json& v) {
        if (m_stack.empty()) {
            const bool ok = (m_top != JsonTopLevel::Array) == v.is_object();
            if (!ok)
                return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(v),
                                        top_name()));
        } else if (m_stack.size() == 1 && m_top != JsonTopLevel::Record && !v.is_object() &&
                   m_top != JsonTopLevel::ObjectOfRecordsOrArrays) {
            return fail(fmt::format("invalid type: {}, expected a record", describe_json_value(v)));
        }
        return true;
    }
    std::string_view top_name() const {
        switch (m_top) {
            case JsonTopLevel::Object:
            case JsonTopLevel::ObjectOfRecordsOrArrays:
                return "a map of records";
            case JsonTopLevel::Array:
                return "a sequence of records";
            case JsonTopLevel::Record:
                break;
        }
        return "a record";
    }

    json* place(json v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Frame& frame = m_stack.back();
        if (frame.value->is_array()) {
            frame.value->push_back(std::move(v));
            return &frame.value->back();
        }
        json& slot = (*frame.value)[frame.key];
        slot = std::move(v);
        return &slot;
    }

    bool fail(std::string description) {
        if (m_error.empty()) {
            const char* at = *m_last != nullptr ? *m_last : m_text.data();
            const auto offset = static_cast<std::size_t>(at - m_text.data());
            std::size_t line = 1;
            std::size_t column = 1;
            for (std::size_t i = 0; i < offset && i < m_text.size(); ++i) {
                if (m_text[i] == '\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            m_error = fmt::format("{} at line {} column {}", description, line, column);
        }
        return false;
    }

    std::string_view m_text;
    JsonTopLevel m_top;
    const JsonRecordCheck& m_check;
    const char** m_last;
    json m_root;
    std::vector<Frame> m_stack;
    std::string m_error;
};

}  // namespace

base::Result<nlohmann::json> parse_state_json(std::string_view text, JsonTopLevel top,
                                              const JsonRecordCheck& check) {
    const char* last = nullptr;
    Handler handler(text, top, check, &last);
    const char* begin = text.data();
    const TrackingIterator first(begin, &last);
    const TrackingIterator end(begin + text.size(), &last);
    const bool ok = json::sax_parse(first, end, &handler);
    if (!ok) {
        return base::Error(handler.error().empty() ? std::string("invalid JSON") : handler.error());
    }
    return handler.take();
}

namespace json_field {

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

namespace {

const json* member(const json& record, std::string_view name) {
    const auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
}

std::string missing(std::string_view name) { return fmt::format("missing field `{}`", name); }

}  // namespace

std::optional<std::string> integer(const json& record, std::string_view name, std::int64_t min,
                                   std::int64_t max, bool required, std::int64_t& out) {
    const json* v = member(record, name);
    if (v == nullptr) return required ? std::optional(missing(name)) : std::nullopt;
    // Described only on failure: this runs for every field of every record.
    const auto expected = [&] {
        return fmt::format("an integer from {} to {} for `{}`", min, max, name);
    };
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (max < 0 || u > static_cast<std::uint64_t>(max))
            return fmt::format("invalid value: integer `{}`, expected {}", u, expected());
        out = static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (v->is_number_integer()) {
        const auto s = v->get<std::int64_t>();
        if (s < min || s > max)
            return fmt::format("invalid value: integer `{}`, expected {}", s, expected());
        out = s;
        return std::nullopt;
    }
    return invalid_type(*v, expected());
}

std::optional<std::string> unsigned_integer(const json& record, std::string_view name,
                                            std::uint64_t max, bool required, std::uint64_t& out) {
    const json* v = member(record, name);
    if (v == nullptr) return required ? std::optional(missing(name)) : std::nullopt;
    const auto expected = [&] {
        return fmt::format("an integer from 0 to {} for `{}`", max, name);
    };
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > max) return fmt::format("invalid value: integer `{}`, expected {}", u, expected());
        out = u;
        return std::nullopt;
    }
    if (v->is_number_integer()) {
        return fmt::format("invalid value: integer `{}`, expected {}", v->get<std::int64_t>(),
                           expected());
    }
    return invalid_type(*v, expected());
}

std::optional<std::string> text(const json& record, std::string_view name, bool required,
                                std::string& out) {
    const json* v = member(record, name);
    if (v == nullptr) return required ? std::optional(missing(name)) : std::nullopt;
    if (!v->is_string()) return invalid_type(*v, fmt::format("a string for `{}`", name));
    out = v->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> flag(const json& record, std::string_view name, bool required,
                                bool& out) {
    const json* v = member(record, name);
    if (v == nullptr) return required ? std::optional(missing(name)) : std::nullopt;
    if (!v->is_boolean()) return invalid_type(*v, fmt::format("a boolean for `{}`", name));
    out = v->get<bool>();
    return std::nullopt;
}

std::optional<std::string> text_list(const json& record, std::string_view name, bool required,
                                     std::vector<std::string>& out) {
    const json* v = member(record, name);
    if (v == nullptr) return required ? std::optional(missing(name)) : std::nullopt;
    const auto expected = [&] { return fmt::format("a sequence of strings for `{}`", name); };
    if (!v->is_array()) return invalid_type(*v, expected());
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const json& item : *v) {
        if (!item.is_string()) return invalid_type(item, expected());
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return std::nullopt;
}

}  // namespace json_field

}  // namespace tavo::desktop
