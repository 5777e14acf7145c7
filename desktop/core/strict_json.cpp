/*
 * Builds a JSON tree out of text while the syntax reader is still walking it. The reader calls the
 * handler's `on_` methods, which write each value straight into its final place under `m_root` and
 * return false to stop the reading. `m_stack` holds the open containers, and its depth tells a
 * record from the top-level value and from anything nested deeper. The first fault found fixes the
 * message that the caller gets. The `json_field` functions are for record checks: they look at a
 * finished record and write to `out` when the field passes.
 */
#include "desktop/core/strict_json.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_syntax.hpp"
#include "data/json_text.hpp"

namespace tavo::desktop {

namespace {

using json = nlohmann::json;
using base::json::Lines;
using base::json::NumberValue;

using data::describe_json_value;

// Builds the value from base's syntax reader, checking each record as its closing brace
// is read. A fault is placed at the last byte read when it was found: the bracket, the
// key's closing quote, a value's last byte, or, for a number, the byte after it.
class Handler {
  public:
    // Keeps a view of `text` and references to `check` and `lines`, so all three must outlive the
    // handler. The syntax reader is given the same `lines`, from which `fail` takes its positions.
    Handler(std::string_view text, JsonTopLevel top, const JsonRecordCheck& check,
            const Lines& lines)
        : m_text(text), m_top(top), m_check(check), m_lines(lines) {}

    bool on_null(std::size_t end) { return value(json(nullptr), end); }
    bool on_bool(bool v, std::size_t end) { return value(json(v), end); }
    // `end` is the offset just past the number. In `[5]` it is 2, so `last` becomes 3 and the
    // refusal of the 5 is placed at column 3, on the bracket. A number that ends the text keeps
    // `end`.
    bool on_number(std::string_view text, bool integer, std::size_t end) {
        // The byte after a number is read to see that it ended.
        const std::size_t last = end < m_text.size() ? end + 1 : end;
        const NumberValue n = base::json::number_value(text, integer);
        switch (n.kind) {
            case NumberValue::Kind::Unsigned:
                return value(json(n.u), last);
            case NumberValue::Kind::Signed:
                return value(json(n.i), last);
            case NumberValue::Kind::Float:
                return value(json(n.d), last);
            case NumberValue::Kind::OutOfRange:
                break;
        }
        return fail("number out of range", last);
    }
    bool on_string(std::string& v, std::size_t end) { return value(json(std::move(v)), end); }

    // The empty object goes into its parent at once and the stack points at it there, so members
    // are built in place and nothing is copied when the brace closes.
    bool on_begin_object(std::size_t end) {
        if (!check_container_place(true, end)) return false;
        m_stack.push_back(place(json::object()));
        return true;
    }
    bool on_key(std::string& k, std::size_t end) {
        auto& object = m_stack.back()->get_ref<json::object_t&>();
        // The top-level object keeps the later of two records of one id; inside a record a
        // repeated member is a fault.
        if (m_stack.size() > 1 || m_top == JsonTopLevel::Record) {
            // `try_emplace` does not move from `k` when the key is already present, which is why
            // the message can still print it. In `{"a":{"x":1,"x":2}}` the second `x` arrives at
            // depth 2 and is a fault.
            const auto [it, inserted] = object.try_emplace(std::move(k));
            if (!inserted) return fail(fmt::format("duplicate field `{}`", k), end);
            m_slot = &it->second;
        } else {
            // For a repeated id the slot points at the earlier record, which `place` then
            // overwrites whole, so the two are not merged. The earlier record was already checked
            // when it closed, and a fault in it has ended the parse by then.
            m_slot = &object[std::move(k)];
        }
        return true;
    }
    bool on_colon(std::size_t) { return true; }
    bool on_end_object(std::size_t end) {
        // The depth is taken before the pop and so counts the object that is closing. In
        // `{"a":{"b":{}}}` read as `Object`, `b` closes at 3 and the outer object at 1, and only
        // `a`, at 2, is checked.
        const bool record = m_stack.size() == (m_top == JsonTopLevel::Record ? 1 : 2);
        json* done = m_stack.back();
        m_stack.pop_back();
        // An empty `m_check` is allowed: shape and duplicate members are then the only tests.
        // `done` stays valid after the pop because it points into the tree, not into the stack.
        if (record && m_check) {
            if (auto fault = m_check(*done)) return fail(std::move(*fault), end);
        }
        return true;
    }
    bool on_begin_array(std::size_t end) {
        if (!check_container_place(false, end)) return false;
        m_stack.push_back(place(json::array()));
        return true;
    }
    bool on_end_array(std::size_t end) {
        // `Array` needs no case here, since an array directly inside it was refused when it
        // opened.
        const bool record = m_top == JsonTopLevel::ObjectOfRecordsOrArrays && m_stack.size() == 2;
        json* done = m_stack.back();
        m_stack.pop_back();
        if (record && m_check) {
            if (auto fault = m_check(*done)) return fail(std::move(*fault), end);
        }
        return true;
    }

    [[nodiscard]] const std::string& error() const { return m_error; }
    // Empties the handler, so it is for one call after a complete read.
    json take() { return std::move(m_root); }

  private:
    bool value(json v, std::size_t end) {
        if (!check_scalar_place(v, end)) return false;
        place(std::move(v));
        return true;
    }

    // The top-level value must be of the asked kind, and its members must be records.
    bool check_scalar_place(const json& v, std::size_t end) {
        // No top-level kind accepts a scalar, so `5` alone is refused whatever was asked for.
        if (m_stack.empty())
            return fail(
                fmt::format("invalid type: {}, expected {}", describe_json_value(v), top_name()),
                end);
        // Depth 1 means directly inside the top-level value. For `Record` that is where the fields
        // stand, so scalars are let through there.
        if (m_stack.size() == 1 && m_top != JsonTopLevel::Record) {
            return fail(fmt::format("invalid type: {}, expected a record", describe_json_value(v)),
                        end);
        }
        return true;
    }
    bool check_container_place(bool object, std::size_t end) {
        const auto described = [object] {
            return describe_json_value(object ? json::object() : json::array());
        };
        if (m_stack.empty()) {
            // The left side is true when an object is wanted, so the test holds on a mismatch:
            // `Array` with `{` gives false against true and is refused, `Record` with `{` gives
            // true against true and passes.
            if ((m_top != JsonTopLevel::Array) != object)
                return fail(fmt::format("invalid type: {}, expected {}", described(), top_name()),
                            end);
        } else if (m_stack.size() == 1 && m_top != JsonTopLevel::Record && !object &&
                   m_top != JsonTopLevel::ObjectOfRecordsOrArrays) {
            return fail(fmt::format("invalid type: {}, expected a record", described()), end);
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

    // Stores the value where the innermost open container wants it and returns its address there,
    // which the container callbacks push on the stack.
    json* place(json v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        json& top = *m_stack.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *m_slot = std::move(v);
        return m_slot;
    }

    // "{description} at line L column C", C counting from 1 the last byte read, which is
    // the one just before `end` on the reader's line.
    bool fail(std::string description, std::size_t end) {
        // The first fault is kept and later ones are dropped. The result is false in either case,
        // so a callback can return it directly to stop the reader.
        if (m_error.empty()) {
            const base::json::Position at = m_lines.at(end);
            m_error = fmt::format("{} at line {} column {}", description, at.line, at.column);
        }
        return false;
    }

    std::string_view m_text;
    JsonTopLevel m_top;
    const JsonRecordCheck& m_check;
    const Lines& m_lines;
    json m_root;
    // Open containers, outermost first, as pointers into `m_root`. They stay valid because only
    // the innermost container grows: an array's `push_back` may move its earlier elements, but
    // those are closed and no longer on the stack.
    std::vector<json*> m_stack;
    // Where the value of the open object's last key goes.
    json* m_slot = nullptr;
    std::string m_error;
};

}  // namespace

base::Result<nlohmann::json> parse_state_json(std::string_view text, JsonTopLevel top,
                                              const JsonRecordCheck& check) {
    Lines lines;
    Handler handler(text, top, check, lines);
    // State files have always been read past a leading byte-order mark.
    const base::json::SyntaxRules rules{base::json::kDefaultMaxDepth, true};
    base::json::SyntaxReader<Handler> reader(text, rules, handler, lines);
    switch (reader.run()) {
        case base::json::SyntaxOutcome::Read:
            return handler.take();
        // A callback returned false, so the message, with its position, is the handler's. After
        // `Refused` the text itself was malformed and the reader holds the fault; both messages
        // end in the same line and column form.
        case base::json::SyntaxOutcome::Stopped:
            return base::Error(handler.error());
        case base::json::SyntaxOutcome::Refused:
            break;
    }
    const base::json::SyntaxFault& fault = reader.fault();
    return base::Error(
        fmt::format("{} at line {} column {}", fault.message, fault.at.line, fault.at.column));
}

namespace json_field {

// Carries no position. When a record check returns this text, `fail` adds the place of the
// record's closing bracket, not that of the field.
std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

namespace {

// Null means the name is absent. A member whose value is JSON `null` is found, so it fails the
// type tests below even where the field is optional.
const json* member(const json& record, std::string_view name) {
    const auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
}

std::string missing(std::string_view name) { return fmt::format("missing field `{}`", name); }

}  // namespace

// An absent optional field is no fault and leaves `out` as it was, so the caller's earlier value
// serves as the default. The other field readers do the same.
std::optional<std::string> integer(const json& record, std::string_view name, std::int64_t min,
                                   std::int64_t max, bool required, std::int64_t& out) {
    const json* v = member(record, name);
    if (v == nullptr) return required ? std::optional(missing(name)) : std::nullopt;
    // Described only on failure: this runs for every field of every record.
    const auto expected = [&] {
        return fmt::format("an integer from {} to {} for `{}`", min, max, name);
    };
    // Must come before `is_number_integer`, which is also true for unsigned values:
    // 18446744073709551615 read as signed would turn into -1.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // A negative `max` is tested first because the cast would make it huge, -1 becoming
        // 18446744073709551615. Past this test the value fits a signed 64-bit integer.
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
    // Floating-point numbers end here too, even `3.0`, along with strings, booleans and null.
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
    // Kept apart from the wrong-kind case for the wording: with a `max` of 5, `-1` is reported as
    // an invalid value, expected an integer from 0 to 5.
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
    // Numbers and strings are not converted, so `1` and `"true"` are both faults.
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
    // Collected apart and moved to `out` after the last item passes, so a fault halfway leaves the
    // caller's list untouched. An empty array is valid and gives an empty list.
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
