/*
 * Converts the index of downloadable styles between JSON text and records. Reading first builds a
 * tree of the whole document, then read_record fills each record from a table that pairs a key
 * with a member and a reader function; the first failure ends the read and is returned with the
 * position of the value at fault. Writing does not use those tables: write_style lists the members
 * by hand, in a fixed order, through nested Block objects that append to one shared string. The
 * name arrays serve both directions, so a key or enumeration name has to stay the same on the two
 * sides.
 */
#include "edit/style/index.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.hpp"
#include "base/json_text.hpp"
#include "base/json_tree.hpp"

namespace tavo::edit::style {
namespace {

using base::json::Node;
using Json = Node;

// The index is the service's document: nesting past this is refused rather than followed.
constexpr base::json::ReadLimits kLimits{std::numeric_limits<std::size_t>::max(), 128};

base::Error at(std::string message, base::json::Position p) {
    return base::json::error_at(message, p);
}

// ---------------------------------------------------------------------------------------
// Decoding the tree into the records.

using base::json::is_integer_text;

// How a value is named in "invalid type" messages: a fraction as the number it reads as.
constexpr auto describe = &base::json::describe_read;

// The position given is where the value ends, as for the other value errors built in these
// readers.
base::Error invalid_type(const Json& v, std::string_view expected) {
    return at(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end_at);
}

base::Result<bool> read_bool(const Json& v) {
    if (v.type != Json::Type::Bool) return invalid_type(v, "a boolean");
    return v.boolean;
}

base::Result<std::string> read_string(const Json& v) {
    if (v.type != Json::Type::String) return invalid_type(v, "a string");
    return v.text;
}

base::Result<std::uint64_t> read_u64(const Json& v) {
    if (v.type != Json::Type::Number) return invalid_type(v, "u64");
    if (!is_integer_text(v.text)) return invalid_type(v, "u64");
    // Tested before from_chars so that a negative integer gets its own message: -1 is an "invalid
    // value", whereas 1.5 is an "invalid type".
    if (v.text.front() == '-') {
        return at(fmt::format("invalid value: integer `{}`, expected u64", v.text), v.end_at);
    }
    std::uint64_t out = 0;
    const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    // 18446744073709551615 still fits; 18446744073709551616 makes from_chars report an error.
    if (r.ec != std::errc()) {
        // Beyond 2^64-1 the JSON reader sees a floating point number.
        return invalid_type(v, "u64");
    }
    return out;
}

// An integer text such as 3 is accepted and gives 3.0; 1e999 is too large for a double and becomes
// "number out of range".
base::Result<double> read_f64(const Json& v) {
    if (v.type != Json::Type::Number) return invalid_type(v, "f64");
    double d = 0;
    const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        return at("number out of range", v.end_at);
    }
    if (r.ec != std::errc()) return invalid_type(v, "f64");
    return d;
}

base::Result<base::Uuid> read_uuid(const Json& v) {
    if (v.type != Json::Type::String) return invalid_type(v, "UUID");
    auto id = base::Uuid::parse(v.text);
    if (!id.ok()) return at("UUID parsing failed: " + id.error().message(), v.end_at);
    return *id;
}

// RFC 3339 date and time; the messages are those the reader reports for each failure.
base::Result<base::Timestamp> parse_rfc3339(std::string_view s) {
    // The cursor shared by the two lambdas below. They move it past what they accept and leave it
    // on the character that failed, so the calls have to follow the order of the text.
    std::size_t i = 0;
    // Reads exactly n digits and returns an error text, or nullopt on success. A one-digit month,
    // as in "2024-1-05", fails at the '-' as an invalid character.
    auto digits = [&](std::size_t n, int& out) -> std::optional<std::string> {
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (i >= s.size()) return std::string("premature end of input");
            if (s[i] < '0' || s[i] > '9') return std::string("input contains invalid characters");
            out = out * 10 + (s[i] - '0');
            ++i;
        }
        return std::nullopt;
    };
    // Accepts a single character by predicate, which lets the date and time separator be 'T', 't'
    // or a space.
    auto expect = [&](auto accept) -> std::optional<std::string> {
        if (i >= s.size()) return std::string("premature end of input");
        if (!accept(s[i])) return std::string("input contains invalid characters");
        ++i;
        return std::nullopt;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0;
    auto fail = [](std::string m) { return base::Error(std::move(m)); };
    if (auto e = digits(4, year)) return fail(*e);
    if (auto e = expect([](char c) { return c == '-'; })) return fail(*e);
    if (auto e = digits(2, month)) return fail(*e);
    if (auto e = expect([](char c) { return c == '-'; })) return fail(*e);
    if (auto e = digits(2, day)) return fail(*e);
    if (auto e = expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return fail(*e);
    if (auto e = digits(2, hour)) return fail(*e);
    if (auto e = expect([](char c) { return c == ':'; })) return fail(*e);
    if (auto e = digits(2, minute)) return fail(*e);
    if (auto e = expect([](char c) { return c == ':'; })) return fail(*e);
    if (auto e = digits(2, second)) return fail(*e);
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t count = 0;
        // The weight of the first fraction digit in nanoseconds: ".5" adds 5 * 100000000, half a
        // second.
        std::int64_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are consumed but dropped, so the time is cut off and not
            // rounded: ".1234567899" gives 123456789 ns.
            if (count < 9) {
                nanos += (s[i] - '0') * scale;
                scale /= 10;
            }
            ++count;
            ++i;
        }
        // A point needs at least one digit after it, so "12:00:00.Z" is refused.
        if (count == 0) {
            return fail(i >= s.size() ? "premature end of input"
                                      : "input contains invalid characters");
        }
    }
    // The offset is mandatory; a time that stops after its seconds or fraction is an error and is
    // not taken as local time or UTC.
    if (i >= s.size()) return fail("premature end of input");
    int offset_minutes = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh = 0, om = 0;
        if (auto e = digits(2, oh)) return fail(*e);
        if (auto e = expect([](char c) { return c == ':'; })) return fail(*e);
        if (auto e = digits(2, om)) return fail(*e);
        if (oh > 23 || om > 59) return fail("input is out of range");
        // "+05:30" gives 330 and "-08:00" gives -480.
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return fail("input contains invalid characters");
    }
    if (i != s.size()) return fail("trailing input");
    // Ranges are looked at once the whole text has been read, so a malformed ending is reported
    // ahead of a month of 13. A leap second written as :60 is out of range here, and so is hour
    // 24.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return fail("input is out of range");
    }
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that the test against 31 lets through, such as 30 February, or 29 February
    // outside a leap year.
    if (!ymd.ok()) return fail("input is out of range");
    // Outside about 1677 to 2262 a nanosecond count cannot hold the time.
    const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
    // The offset is taken off the minutes, which may therefore be negative or above 59:
    // 10:00+05:30 is passed as hour 10 and minute -330, meaning 04:30 UTC.
    const auto utc = base::checked_nanoseconds(days, hour, minute - offset_minutes, second, nanos);
    if (!utc) return fail("input is out of range");
    return base::Timestamp(*utc);
}

base::Result<base::Timestamp> read_timestamp(const Json& v) {
    if (v.type != Json::Type::String) {
        return invalid_type(v, "an RFC 3339 formatted date and time string");
    }
    auto t = parse_rfc3339(v.text);
    if (!t.ok()) return at(t.error().message(), v.end_at);
    return *t;
}

// An enumeration value: its text, or an object whose one member has that text as its key
// and null as its value.
template <typename E, std::size_t N>
base::Result<E> read_enum(const Json& v, const std::array<std::string_view, N>& names,
                          std::string_view type_name) {
    // Stays null for the plain string form. "full" and {"full": null} read as the same value.
    const Json* value_of_variant = nullptr;
    std::string text;
    if (v.type == Json::Type::String) {
        text = v.text;
    } else if (v.type == Json::Type::Object && v.members.size() == 1) {
        text = v.members.front().key;
        value_of_variant = &v.members.front().value;
    } else {
        return invalid_type(v, fmt::format("enum {}", type_name));
    }
    for (std::size_t k = 0; k < N; ++k) {
        if (names[k] != text) continue;
        // The name is matched first, so {"full": 1} complains about the value 1, while {"other":
        // 1} is reported as an unknown variant.
        if (value_of_variant != nullptr && value_of_variant->type != Json::Type::Null) {
            return invalid_type(*value_of_variant, "unit variant");
        }
        // The position in names is taken as the enumerator's value, so the array has to list the
        // names in the order of the enumerators.
        return static_cast<E>(k);
    }
    std::string expected;
    // Two names are joined by "or"; a longer list is written as "one of" and the names separated
    // by commas.
    if (N == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t k = 0; k < N; ++k) {
            if (k != 0) expected += ", ";
            expected += fmt::format("`{}`", names[k]);
        }
    }
    return at(fmt::format("unknown variant `{}`, expected {}", text, expected), v.end_at);
}

// Both read_enum and to_string index these arrays by enumerator value. Reordering one, or adding
// an enumerator without its name, would break reading and writing together.
constexpr std::array<std::string_view, 7> kStatusNames{
    "Unknown", "Failed", "Incomplete", "Preprocessing", "Uploading", "Training", "Complete"};
constexpr std::array<std::string_view, 2> kTrainingTypeNames{"full", "correction"};
constexpr std::array<std::string_view, 2> kPresetTypeNames{"bw", "colour"};

using base::json::field;
using base::json::Need;
using base::json::nullable;

base::Result<TrainingType> read_training_type(const Json& v) {
    return read_enum<TrainingType>(v, kTrainingTypeNames, "TrainingType");
}
base::Result<PresetType> read_preset_type(const Json& v) {
    return read_enum<PresetType>(v, kPresetTypeNames, "PresetType");
}
base::Result<StyleStatus> read_status(const Json& v) {
    return read_enum<StyleStatus>(v, kStatusNames, "StyleStatus");
}

// The rules of a nested record: its array form has every field, and its keys may be
// written with '-' for '_'.
constexpr base::json::RecordRules nested_rules(std::string_view name) {
    return {.name = name,
            .array = base::json::ArrayForm::Exact,
            .hyphenated = true,
            .describe = describe};
}

constexpr base::json::Field<PresetSelectInfo> kSelectInfoFields[] = {
    field<&PresetSelectInfo::training_type, nullable<read_training_type>>("training_type"),
    field<&PresetSelectInfo::cluster_id, nullable<read_uuid>>("cluster_id"),
};

constexpr base::json::Field<PresetProjectInfo> kProjectInfoFields[] = {
    field<&PresetProjectInfo::preset_type, nullable<read_preset_type>>("preset_type"),
    field<&PresetProjectInfo::purchased_preset_slug, nullable<read_string>>(
        "purchased_preset_slug"),
    field<&PresetProjectInfo::purchased_preset_id, nullable<read_string>>("purchased_preset_id"),
};

base::Result<PresetSelectInfo> read_select_info(const Json& v) {
    PresetSelectInfo out;
    TAVO_TRY_VOID(base::json::read_record(v, out, kSelectInfoFields,
                                          nested_rules("struct PresetSelectInfo")));
    return out;
}

base::Result<PresetProjectInfo> read_project_info(const Json& v) {
    PresetProjectInfo out;
    TAVO_TRY_VOID(base::json::read_record(v, out, kProjectInfoFields,
                                          nested_rules("struct PresetProjectInfo")));
    return out;
}

// A string other than the two known names is an author's own name, so a person called "User"
// cannot be told from the User kind. The object form, such as {"TavoCore": null}, is accepted for
// the two known names alone.
base::Result<StyleAuthor> read_author(const Json& v) {
    auto known = [](std::string_view text) -> std::optional<StyleAuthor> {
        if (text == "User") return StyleAuthor::user();
        if (text == "TavoCore") return StyleAuthor::tavo_core();
        return std::nullopt;
    };
    if (v.type == Json::Type::String) {
        if (auto a = known(v.text)) return *a;
        return StyleAuthor::named(v.text);
    }
    if (v.type == Json::Type::Object && v.members.size() == 1 &&
        v.members.front().value.type == Json::Type::Null) {
        if (auto a = known(v.members.front().key)) return *a;
    }
    // Reached by an object with an unknown key, a non-null value or several members, and by values
    // that are neither string nor object; they share one message.
    return at("data did not match any variant of untagged enum StyleAuthor", v.end_at);
}

base::Result<std::vector<std::string>> read_links(const Json& v) {
    if (v.type != Json::Type::Array) return invalid_type(v, "a sequence");
    std::vector<std::string> links;
    // Reserving by the item count is bounded by the document, as the items are already in the
    // tree.
    links.reserve(v.items.size());
    for (const auto& item : v.items) {
        TAVO_TRY(std::string link, read_string(item));
        links.push_back(std::move(link));
    }
    return links;
}

// The record's own members, in the order of its members. They are read first, whatever
// their place in the object; the Preset members after them.
constexpr base::json::Field<StyleInfo> kOwnFields[] = {
    field<&StyleInfo::status, read_status>("status", Need::Required),
    field<&StyleInfo::image_count, nullable<read_u64>>("image_count"),
    field<&StyleInfo::correction_count, nullable<read_u64>>("correction_count"),
    field<&StyleInfo::updated_at, nullable<read_timestamp>>("updated_at"),
    field<&StyleInfo::model_sharelink_id, nullable<read_uuid>>("model_sharelink_id"),
    field<&StyleInfo::editable_sharelink_id, nullable<read_uuid>>("editable_sharelink_id"),
    field<&StyleInfo::active_sharelink_count, nullable<read_u64>>("active_sharelink_count"),
    field<&StyleInfo::bundled, read_bool>("bundled"),
    field<&StyleInfo::immutable, read_bool>("immutable"),
    field<&StyleInfo::placeholder, read_bool>("placeholder"),
    field<&StyleInfo::author, read_author>("author"),
    field<&StyleInfo::description, nullable<read_string>>("description"),
    field<&StyleInfo::links, read_links>("links"),
    field<&StyleInfo::cluster_score, nullable<read_f64>>("cluster_score"),
};

// The Preset members; each key may be written with '-' for '_'.
constexpr base::json::Field<Preset> kPresetFields[] = {
    field<&Preset::id, read_uuid>("id"),
    field<&Preset::version_id, read_uuid>("version_id", Need::Required),
    field<&Preset::created_at, read_timestamp>("created_at", Need::Required, "inserted-at"),
    field<&Preset::name, read_string>("name", Need::Required),
    field<&Preset::locked, read_bool>("locked", Need::Required),
    field<&Preset::purchased, nullable<read_bool>>("purchased"),
    field<&Preset::allow_corrections, read_bool>("allow_corrections", Need::Required),
    field<&Preset::select_info, nullable<read_select_info>>("select_info"),
    field<&Preset::project_info, nullable<read_project_info>>("project_info"),
};

// Walks the same object twice, once for StyleInfo's own members and once for those of its Preset
// base. A style with both a bad "status" and a bad "name" therefore reports the status, whichever
// comes first in the text.
base::Result<StyleInfo> read_style(const Json& v) {
    StyleInfo s;
    TAVO_TRY_VOID(base::json::read_record(v, s, kOwnFields,
                                          {.name = "struct StyleInfo", .describe = describe}));
    // A repeated Preset member is reported at the record's end.
    TAVO_TRY_VOID(base::json::read_record(v, static_cast<Preset&>(s), kPresetFields,
                                          {.name = "struct StyleInfo",
                                           .hyphenated = true,
                                           .repeat_at = base::json::RepeatAt::Record,
                                           .describe = describe}));
    return s;
}

// Accepts one leading '+' and leading zeros: "+7" and "007" both give 7. A lone "+" is treated as
// an empty string, and "-1" fails on the '-' as an invalid digit.
base::Result<std::uint32_t> parse_version_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return base::Error("cannot parse integer from empty string");
    std::uint64_t value = 0;
    // A pass of its own, so that "99999999999x" is reported for its invalid digit and not for its
    // size.
    for (const char c : text) {
        if (c < '0' || c > '9') return base::Error("invalid digit found in string");
    }
    for (const char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, which keeps value small enough that the next multiplication by
        // 10 cannot overflow 64 bits. 4294967295 is accepted and 4294967296 is refused.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return base::Error("number too large to fit in target type");
        }
    }
    return static_cast<std::uint32_t>(value);
}

// The version is a number held in a JSON string: "3" is read, a bare 3 is an invalid type.
// write_style_index quotes it for the same reason.
base::Result<std::uint32_t> read_version(const Json& v) {
    if (v.type != Json::Type::String) return invalid_type(v, "a string");
    auto n = parse_version_text(v.text);
    if (!n.ok()) return at(n.error().message(), v.end_at);
    return *n;
}

// Keeps the order of the document. One unreadable style fails the whole list, so no partial index
// is returned.
base::Result<std::vector<StyleInfo>> read_styles(const Json& v) {
    if (v.type != Json::Type::Array) return invalid_type(v, "a sequence");
    std::vector<StyleInfo> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        TAVO_TRY(StyleInfo s, read_style(item));
        out.push_back(std::move(s));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Writing.

using base::json::append_json_string;

// JSON has no form for infinity or NaN, hence null. A text without a point or exponent gets ".0",
// so 3 is written as 3.0 and still looks like a floating point number.
std::string float_text(double d) {
    if (!std::isfinite(d)) return "null";
    std::string t = fmt::format("{}", d);
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";
    return t;
}

// An indented object or array being written: one member or element per line.
class Block {
  public:
    // Writes the opening bracket at once. Nested blocks append to the same string, so an inner
    // block has to be finished before the outer one starts its next member.
    Block(std::string& out, std::size_t level, char open, char close)
        : out_(out), level_(level), close_(close) {
        out_ += open;
    }
    // Starts a member: the separator of the previous one, the line break, the indentation
    // and the key.
    void key(std::string_view k) {
        element();
        append_json_string(out_, k);
        out_ += ": ";
    }
    void element() {
        // The comma is written ahead of each member but the first, so no trailing comma can appear
        // and callers may skip members freely.
        if (count_++ != 0) out_ += ',';
        out_ += '\n';
        // Two spaces per level: members of the outermost block, level 0, are indented by 2, those
        // of a block at level 2 by 6.
        out_.append(2 * (level_ + 1), ' ');
    }
    void finish() {
        // An empty block closes on the same line, giving {} or [].
        if (count_ != 0) {
            out_ += '\n';
            out_.append(2 * level_, ' ');
        }
        out_ += close_;
    }
    // The level to give a block written as a member of this one; its closing bracket then lines up
    // with the key that holds it.
    [[nodiscard]] std::size_t inner() const { return level_ + 1; }

  private:
    std::string& out_;
    std::size_t level_;
    char close_;
    std::size_t count_ = 0;
};

// Absent members are left out; with both absent the result is {}, which differs from write_style
// leaving out the whole select_info member.
void write_select_info(std::string& out, std::size_t level, const PresetSelectInfo& info) {
    Block b(out, level, '{', '}');
    if (info.training_type) {
        b.key("training_type");
        append_json_string(out, to_string(*info.training_type));
    }
    if (info.cluster_id) {
        b.key("cluster_id");
        append_json_string(out, info.cluster_id->to_hyphenated());
    }
    b.finish();
}

void write_project_info(std::string& out, std::size_t level, const PresetProjectInfo& info) {
    Block b(out, level, '{', '}');
    if (info.preset_type) {
        b.key("preset_type");
        append_json_string(out, to_string(*info.preset_type));
    }
    if (info.purchased_preset_slug) {
        b.key("purchased_preset_slug");
        append_json_string(out, *info.purchased_preset_slug);
    }
    if (info.purchased_preset_id) {
        b.key("purchased_preset_id");
        append_json_string(out, *info.purchased_preset_id);
    }
    b.finish();
}

// The caller has already written the key or element indentation, so the opening brace continues
// the current line. The order of the statements is the order of the members in the text.
void write_style(std::string& out, std::size_t level, const StyleInfo& s) {
    Block b(out, level, '{', '}');
    b.key("id");
    append_json_string(out, s.id.to_hyphenated());
    b.key("version_id");
    append_json_string(out, s.version_id.to_hyphenated());
    b.key("created_at");
    append_json_string(out, base::format_rfc3339(s.created_at, true));
    b.key("name");
    append_json_string(out, s.name);
    b.key("locked");
    out += s.locked ? "true" : "false";
    b.key("purchased");
    // Unlike the other optional members, purchased is written even when it has no value, as null.
    out += !s.purchased ? "null" : (*s.purchased ? "true" : "false");
    b.key("allow_corrections");
    out += s.allow_corrections ? "true" : "false";
    if (s.select_info) {
        b.key("select_info");
        write_select_info(out, b.inner(), *s.select_info);
    }
    if (s.project_info) {
        b.key("project_info");
        write_project_info(out, b.inner(), *s.project_info);
    }
    b.key("status");
    append_json_string(out, to_string(s.status));
    // Tests for presence and not for zero: a count of 0 is written as 0, and only a missing count
    // is left out.
    auto count = [&](std::string_view key, const std::optional<std::uint64_t>& n) {
        if (!n) return;
        b.key(key);
        out += std::to_string(*n);
    };
    auto id = [&](std::string_view key, const std::optional<base::Uuid>& u) {
        if (!u) return;
        b.key(key);
        append_json_string(out, u->to_hyphenated());
    };
    // A false flag is left out of the text; the reading table does not mark these three members as
    // required.
    auto flag = [&](std::string_view key, bool on) {
        if (!on) return;
        b.key(key);
        out += "true";
    };
    count("image_count", s.image_count);
    count("correction_count", s.correction_count);
    if (s.updated_at) {
        b.key("updated_at");
        append_json_string(out, base::format_rfc3339(*s.updated_at, true));
    }
    id("model_sharelink_id", s.model_sharelink_id);
    id("editable_sharelink_id", s.editable_sharelink_id);
    count("active_sharelink_count", s.active_sharelink_count);
    flag("bundled", s.bundled);
    flag("immutable", s.immutable);
    flag("placeholder", s.placeholder);
    // The User kind is expressed by the missing member. The other kinds are written as a plain
    // string, the first form that read_author accepts.
    if (s.author.kind != StyleAuthor::Kind::User) {
        b.key("author");
        append_json_string(
            out, s.author.kind == StyleAuthor::Kind::TavoCore ? "TavoCore" : s.author.name);
    }
    if (s.description) {
        b.key("description");
        append_json_string(out, *s.description);
    }
    // An empty list is left out altogether, so the file does not show "links": [].
    if (!s.links.empty()) {
        b.key("links");
        Block links(out, b.inner(), '[', ']');
        for (const auto& link : s.links) {
            links.element();
            append_json_string(out, link);
        }
        links.finish();
    }
    if (s.cluster_score) {
        // The key is written for any score that is present, and a non-finite one gets the value
        // null from float_text.
        b.key("cluster_score");
        out += float_text(*s.cluster_score);
    }
    b.finish();
}

}  // namespace

// The enumerator indexes the array directly, with no bounds check, so the value has to be one of
// the named enumerators. The same holds for the two overloads below.
std::string_view to_string(StyleStatus status) {
    return kStatusNames[static_cast<std::size_t>(status)];
}
std::string_view to_string(TrainingType type) {
    return kTrainingTypeNames[static_cast<std::size_t>(type)];
}
std::string_view to_string(PresetType type) {
    return kPresetTypeNames[static_cast<std::size_t>(type)];
}

// The whole text is parsed before any record is filled, so a syntax error near the end is reported
// ahead of a wrong value near the start. All three top-level members are required.
base::Result<DownloadableStyleIndex> read_style_index(std::string_view bytes) {
    TAVO_TRY(const Json doc, base::json::read_tree(bytes, kLimits));
    static constexpr base::json::Field<DownloadableStyleIndex> kFields[] = {
        field<&DownloadableStyleIndex::version, read_version>("version", Need::Required),
        field<&DownloadableStyleIndex::generated, read_timestamp>("generated", Need::Required),
        field<&DownloadableStyleIndex::styles, read_styles>("styles", Need::Required),
    };
    DownloadableStyleIndex index;
    TAVO_TRY_VOID(base::json::read_record(doc, index, kFields,
                                          {.name = "struct DownloadableStyleIndex",
                                           .array = base::json::ArrayForm::Exact,
                                           .describe = describe}));
    return index;
}

// Nothing in the body returns an error; the result type merely leaves room for one.
base::Result<std::string> write_style_index(const DownloadableStyleIndex& index) {
    std::string out;
    // A rough size to avoid repeated growth, not a limit: 10 styles reserve 128 + 10 * 512 = 5248
    // bytes.
    out.reserve(128 + index.styles.size() * 512);
    Block top(out, 0, '{', '}');
    top.key("version");
    append_json_string(out, std::to_string(index.version));
    top.key("generated");
    append_json_string(out, base::format_rfc3339(index.generated, true));
    top.key("styles");
    Block styles(out, top.inner(), '[', ']');
    for (const auto& s : index.styles) {
        styles.element();
        // Each style is written at the level inside the array, so its closing brace lines up with
        // its opening one.
        write_style(out, styles.inner(), s);
    }
    // The array has to be closed before the object around it, since both append to out.
    styles.finish();
    top.finish();
    return out;
}

}  // namespace tavo::edit::style
