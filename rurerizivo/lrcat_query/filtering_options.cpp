/*
 * Converts the image filter between its record and its JSON form, and writes the log text of the
 * filter and of the index request. Reading goes from text to a node tree, then through the kFields
 * table, whose entries each check one member and store it in the Target's options. Target also
 * keeps the source text, so that a wrong value found in the tree can be reported by line and
 * column. The same name tables serve both directions, indexed by the enumerators' numeric values,
 * so their order and that of the enumerations must change together.
 */
#include "rurerizivo/lrcat_query/filtering_options.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/json_record.hpp"
#include "base/json_tree.hpp"
#include "base/utf8.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

using base::Error;
using base::Result;

// Read by position: "Blue" is found at index 4, which is cast to LrcatColorLabel::Blue, and
// json_text goes the other way. A name inserted in one place but not in the enumeration would
// shift the meaning of those after it.
constexpr std::array<std::string_view, 6> kColorLabels = {"NoColor", "Red",  "Yellow",
                                                          "Green",   "Blue", "Purple"};
// The index is also the number of stars that build_where_clause writes into the SQL condition.
constexpr std::array<std::string_view, 6> kStarRatings = {"NoStar",     "OneStar",   "TwoStars",
                                                          "ThreeStars", "FourStars", "FiveStars"};
constexpr std::array<std::string_view, 3> kPickedStatus = {"Unflagged", "Flagged", "Rejected"};
constexpr std::array<std::string_view, 2> kHistorySteps = {"Edited", "EditedAndExported"};
// These differ from the enumerators' own names, BW and Colour, which appear in the log text
// instead.
constexpr std::array<std::string_view, 2> kColourTypes = {"bw", "colour"};

// The order decides three things: which element of the array form belongs to which member, the
// order serialize writes in, and, through the size, how many elements the array form may have.
constexpr std::array<std::string_view, 6> kMembers = {"color_labels",
                                                      "star_ratings",
                                                      "picked_status",
                                                      "history_steps",
                                                      "file_or_smart_preview_exists",
                                                      "colour_type"};

// The options are one small record: nesting past this (the record and 128 levels in a
// skipped member) is refused rather than followed.
constexpr base::json::ReadLimits kLimits{std::numeric_limits<std::size_t>::max(), 129};

using base::json::Node;

// The record being read, with the text it comes from: errors name the place where the
// reader stood, the byte just past what it had read, counted from 1 ("column 7" is the
// seventh byte of the line; at the end of the text, the last one).
struct Target {
    // A view, not a copy: the JSON text has to outlive the Target, which holds here because
    // read_document keeps both within one call.
    std::string_view text;
    LrcatFilteringOptions options;

    // `offset` counts bytes from the start of the whole text, as the nodes' `end` values do. At
    // the end of the text there is no further byte to step onto, so the column is then left as
    // position_at gives it.
    [[nodiscard]] Error fail(std::string_view message, std::size_t offset) const {
        base::json::Position p = base::json::position_at(text, offset);
        if (offset < text.size()) ++p.column;
        return base::json::error_at(message, p);
    }
    [[nodiscard]] Error invalid_type(const Node& v, std::string_view expected) const;
    // The next byte at or after `offset` that is not white space.
    [[nodiscard]] std::size_t skip_space(std::size_t offset) const {
        // These four characters are the white space JSON allows between tokens. When nothing else
        // follows, the result is text.size(), which `fail` accepts.
        while (offset < text.size() && (text[offset] == ' ' || text[offset] == '\t' ||
                                        text[offset] == '\n' || text[offset] == '\r'))
            ++offset;
        return offset;
    }
};

// The place reported is just past the offending value, not its start.
Error Target::invalid_type(const Node& v, std::string_view expected) const {
    return fail(fmt::format("invalid type: {}, expected {}", base::json::describe(v), expected),
                v.end);
}

// An enumerator: its JSON text, or an object {"<text>": null}.
template <std::size_t N>
Result<std::size_t> read_enumerator(const Target& t, const Node& v,
                                    const std::array<std::string_view, N>& names,
                                    std::string_view type_name) {
    // Shared by the string form and the object form, which is why the end offset is passed in: the
    // name ends at the value's end in one and at the key's end in the other. Matching is exact,
    // including case.
    auto lookup = [&](const std::string& text, std::size_t end) -> Result<std::size_t> {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == text) return i;
        }
        std::string accepted;
        // Three names read "`Unflagged`, `Flagged` or `Rejected`", preceded by "one of "; two
        // names read "`bw` or `colour`" without it.
        for (std::size_t i = 0; i < N; ++i) {
            if (i > 0) accepted += i + 1 == N ? " or " : ", ";
            accepted += fmt::format("`{}`", names[i]);
        }
        return t.fail(fmt::format("unknown variant `{}`, expected {}{}", text,
                                  N > 2 ? "one of " : "", accepted),
                      end);
    };
    if (v.type == Node::Type::String) return lookup(v.text, v.end);
    if (v.type != Node::Type::Object) return t.invalid_type(v, fmt::format("enum {}", type_name));
    // The enumerator named by the one member, which carries no value.
    if (v.members.empty()) return t.fail("expected a variant name", v.end - 1);
    // The checks follow the order of the text: the key, then its value, then whatever comes after.
    // An object with several mistakes is therefore reported at the first of them.
    const base::json::Member& variant = v.members.front();
    TAVO_TRY(const std::size_t index, lookup(variant.key, variant.key_end));
    if (variant.value.type != Node::Type::Null)
        return t.invalid_type(variant.value, "unit variant");
    // In {"Red":null,"Blue":null} the error points at the comma, where the closing brace was
    // expected.
    if (v.members.size() > 1) return t.fail("expected `}`", t.skip_space(variant.value.end));
    return index;
}

// Order and repetitions are kept as given. The first bad element ends the read with its error, and
// a null in place of the list is refused, unlike for the optional members.
template <typename E, std::size_t N>
Result<std::vector<E>> read_list(const Target& t, const Node& v,
                                 const std::array<std::string_view, N>& names,
                                 std::string_view type_name) {
    if (v.type != Node::Type::Array) return t.invalid_type(v, "a sequence");
    std::vector<E> values;
    values.reserve(v.items.size());
    for (const Node& item : v.items) {
        TAVO_TRY(const std::size_t index, read_enumerator(t, item, names, type_name));
        values.push_back(static_cast<E>(index));
    }
    return values;
}

// An explicit null means the same as leaving the member out; anything else has to be a valid
// enumerator.
template <typename E, std::size_t N>
Result<std::optional<E>> read_optional_enumerator(const Target& t, const Node& v,
                                                  const std::array<std::string_view, N>& names,
                                                  std::string_view type_name) {
    if (v.type == Node::Type::Null) return std::optional<E>();
    TAVO_TRY(const std::size_t index, read_enumerator(t, v, names, type_name));
    return std::optional<E>(static_cast<E>(index));
}

// Numbers and strings such as 1 or "true" are not converted but refused.
Result<std::optional<bool>> read_optional_bool(const Target& t, const Node& v) {
    if (v.type == Node::Type::Null) return std::optional<bool>();
    if (v.type == Node::Type::Bool) return std::optional<bool>(v.boolean);
    return t.invalid_type(v, "a boolean");
}

// `Member` is the pointer to the field to fill, and `read` returns a Result of a type assignable
// to it, so one function serves lists, enumerators and the boolean. The field is assigned only
// after a successful read; on an error it keeps its earlier value.
template <auto Member, typename Read>
Result<void> store(Target& t, Read read) {
    auto value = read();
    if (!value.ok()) return std::move(value).error();
    t.options.*Member = std::move(value).value();
    return {};
}

// The members in declaration order: the array form gives them by position.
constexpr base::json::Field<Target> kFields[] = {
    {kMembers[0],
     [](Target& t, const Node& v) {
         // The readers take the enumeration's name as text because it appears in the "expected
         // enum ..." message; it has no part in the matching.
         return store<&LrcatFilteringOptions::color_labels>(
             t, [&] { return read_list<LrcatColorLabel>(t, v, kColorLabels, "LrcatColorLabel"); });
     }},
    {kMembers[1],
     [](Target& t, const Node& v) {
         return store<&LrcatFilteringOptions::star_ratings>(
             t, [&] { return read_list<LrcatStarRating>(t, v, kStarRatings, "LrcatStarRating"); });
     }},
    {kMembers[2],
     [](Target& t, const Node& v) {
         return store<&LrcatFilteringOptions::picked_status>(t, [&] {
             return read_list<LrcatPickedStatus>(t, v, kPickedStatus, "LrcatPickedStatus");
         });
     }},
    {kMembers[3],
     [](Target& t, const Node& v) {
         return store<&LrcatFilteringOptions::history_steps>(t, [&] {
             return read_optional_enumerator<LrcatHistoryStepFilter>(t, v, kHistorySteps,
                                                                     "LrcatHistoryStepFilter");
         });
     }},
    {kMembers[4],
     [](Target& t, const Node& v) {
         // Keeps three states apart, absent, false and true, although absent and false filter
         // alike.
         return store<&LrcatFilteringOptions::file_or_smart_preview_exists>(
             t, [&] { return read_optional_bool(t, v); });
     }},
    {kMembers[5],
     [](Target& t, const Node& v) {
         return store<&LrcatFilteringOptions::colour_type>(t, [&] {
             return read_optional_enumerator<LrcatColourType>(t, v, kColourTypes,
                                                              "LrcatColourType");
         });
     }},
};

Result<LrcatFilteringOptions> read_document(std::string_view text) {
    // Done before parsing, so the later steps can rely on valid UTF-8. This error carries no line
    // or column.
    if (!base::is_valid_utf8(text)) return Error("invalid UTF-8 in JSON text");
    TAVO_TRY(const Node doc, base::json::read_tree(text, kLimits));
    // Created after the parse: syntax and nesting errors come from read_tree itself, while Target
    // reports those about the meaning of the values.
    Target target{text, {}};
    if (doc.type != Node::Type::Object && doc.type != Node::Type::Array) {
        return target.invalid_type(doc, "struct LrcatFilteringOptions");
    }
    // Tested before any element is read, so an array of seven or more is refused whatever its
    // elements hold. Shorter arrays pass on to read_record and leave the remaining members at
    // their defaults.
    if (doc.type == Node::Type::Array && doc.items.size() > kMembers.size()) {
        // Where the element past the last member starts.
        const std::size_t comma = target.skip_space(doc.items[kMembers.size() - 1].end);
        return target.fail("trailing characters", target.skip_space(comma + 1));
    }
    // A repeated member is named at the byte after its colon.
    auto blame = [](std::string_view message, base::json::Position at) {
        ++at.column;
        return base::json::error_at(message, at);
    };
    // Walks the document and calls the matching kFields entry for each known member; the entries
    // fill target.options. Their errors, and the one `blame` builds for a repeated member, end the
    // function here.
    TAVO_TRY_VOID(base::json::read_record(doc, target, kFields,
                                          {.name = "struct LrcatFilteringOptions",
                                           .array = base::json::ArrayForm::UpTo,
                                           .repeat_at = base::json::RepeatAt::AfterColon,
                                           .describe = &base::json::describe},
                                          blame));
    // The move is needed to avoid a copy, since a member of a local object is not moved implicitly
    // on return.
    return std::move(target.options);
}

// Writing.

template <typename E, std::size_t N>
void write_list(std::string& out, std::string_view name, const std::vector<E>& values,
                const std::array<std::string_view, N>& names) {
    // An empty list is left out because reading takes a missing member as the empty default.
    if (values.empty()) return;
    // `out` starts as "{", so a size above 1 means a member has already been written and a comma
    // is due. This lets any of the earlier members be absent.
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":[", name);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        // The names are plain ASCII letters from the tables above, so they need no JSON escaping.
        out += fmt::format("\"{}\"", names[static_cast<std::size_t>(values[i])]);
    }
    out += ']';
}

// `json_value` is inserted as it stands: callers pass finished JSON, with the quotes already
// around a string.
void write_member(std::string& out, std::string_view name, std::string_view json_value) {
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":{}", name, json_value);
}

// Unlike write_list, it shows names without quotes and an empty list as "[]", so each member
// appears in the log line.
template <typename E, std::size_t N>
std::string debug_list(const std::vector<E>& values, const std::array<std::string_view, N>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += names[static_cast<std::size_t>(values[i])];
    }
    return out + "]";
}

template <typename T, typename F>
std::string debug_optional(const std::optional<T>& value, F&& show) {
    return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

// A float as a log line shows it: always with a fraction, so 1 reads as 1.0.
std::string debug_float(double value) {
    std::string text = fmt::format("{}", value);
    // The `e` leaves exponent forms such as 1e+20 alone, and the `n` does the same for "inf" and
    // "nan", which would make no sense with ".0" added.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// The value indexes the table without a range check, here and in the overloads below, so it must
// be a declared enumerator. The view refers to constant text and stays valid.
std::string_view json_text(LrcatColorLabel value) {
    return kColorLabels[static_cast<std::size_t>(value)];
}
std::string_view json_text(LrcatStarRating value) {
    return kStarRatings[static_cast<std::size_t>(value)];
}
std::string_view json_text(LrcatPickedStatus value) {
    return kPickedStatus[static_cast<std::size_t>(value)];
}
std::string_view json_text(LrcatHistoryStepFilter value) {
    return kHistorySteps[static_cast<std::size_t>(value)];
}
std::string_view json_text(LrcatColourType value) {
    return kColourTypes[static_cast<std::size_t>(value)];
}
// The empty result means "no label name", not a text to search for; code that builds a pattern
// from it has to treat NoColor first.
std::string_view english_name(LrcatColorLabel value) {
    return value == LrcatColorLabel::NoColor ? std::string_view() : json_text(value);
}

Result<LrcatFilteringOptions> LrcatFilteringOptions::deserialize(std::string_view json) {
    return read_document(json);
}

// A record with Red and NoColor and the BW type gives
// {"color_labels":["Red","NoColor"],"colour_type":"bw"}. Reading that back yields an equal record,
// because whatever is omitted equals its default.
std::string LrcatFilteringOptions::serialize() const {
    std::string out = "{";
    write_list(out, kMembers[0], color_labels, kColorLabels);
    write_list(out, kMembers[1], star_ratings, kStarRatings);
    write_list(out, kMembers[2], picked_status, kPickedStatus);
    if (history_steps) {
        write_member(out, kMembers[3], fmt::format("\"{}\"", json_text(*history_steps)));
    }
    // Tests for presence, not for truth: a stored false is written out, so it does not turn into
    // an absent value on the way.
    if (file_or_smart_preview_exists) {
        write_member(out, kMembers[4], *file_or_smart_preview_exists ? "true" : "false");
    }
    if (colour_type) write_member(out, kMembers[5], fmt::format("\"{}\"", json_text(*colour_type)));
    return out + "}";
}

// The placeholders are filled by position, so a new member needs its name in the format text and
// its argument at the same place. Doubled braces print as single ones.
std::string debug_text(const LrcatFilteringOptions& options) {
    return fmt::format(
        "LrcatFilteringOptions {{ color_labels: {}, star_ratings: {}, picked_status: {}, "
        "history_steps: {}, file_or_smart_preview_exists: {}, colour_type: {} }}",
        debug_list(options.color_labels, kColorLabels),
        debug_list(options.star_ratings, kStarRatings),
        debug_list(options.picked_status, kPickedStatus),
        debug_optional(options.history_steps, [](auto v) { return json_text(v); }),
        debug_optional(options.file_or_smart_preview_exists,
                       [](bool v) { return v ? "true" : "false"; }),
        debug_optional(options.colour_type, [](LrcatColourType v) {
            return v == LrcatColourType::BW ? "BW" : "Colour";
        }));
}

// Path and ids pass through debug_quoted, and the number through debug_float, so a request time of
// 5 shows as 5.0. Each of the four filters is written in full by the overload above.
std::string debug_text(const LrcatIndexRequest& request) {
    return fmt::format(
        "LrcatIndexRequest {{ lrcat_path: {}, index_batch_id: {}, index_id: {}, requested_at: {}, "
        "catalogs_image_count_filter_options: {}, "
        "catalogs_available_image_count_filter_options: {}, "
        "catalogs_edited_image_count_filter_options: {}, "
        "catalogs_exports_and_edited_image_count_filter_options: {} }}",
        base::debug_quoted(request.lrcat_path.native()), base::debug_quoted(request.index_batch_id),
        base::debug_quoted(request.index_id), debug_float(request.requested_at),
        debug_text(request.catalogs_image_count_filter_options),
        debug_text(request.catalogs_available_image_count_filter_options),
        debug_text(request.catalogs_edited_image_count_filter_options),
        debug_text(request.catalogs_exports_and_edited_image_count_filter_options));
}

}  // namespace tavo::rurerizivo::lrcat_query
