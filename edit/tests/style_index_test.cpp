// The style index document: what the tolerant reader accepts and rejects, and the one
// canonical form the writer produces.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "edit/style/index.hpp"

namespace tavo::edit::style {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written in lower case with hyphens, the form to_hyphenated() returns, so parsed ids can be
// compared with these strings directly.
constexpr const char* kStyleA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kVersionA = "9f0c2f6e-4b3f-4c7e-8d3b-1f2a3b4c5d6e";

// A document with one style record whose members are `members` (JSON object content).
std::string doc_with(const std::string& members, const std::string& version = "\"17\"") {
    // The version is inserted as raw JSON, so a string value must bring its own quotes, as the
    // default does.
    return R"({"version":)" + version + R"(,"generated":"2024-05-01T12:00:00Z","styles":[{)" +
           members + "}]}";
}

// Holds the members a record needs, plus an id. Whatever is in `extra` comes last, so a fault
// there is met after valid members, and naming a member again there makes a duplicate:
// `"locked":null` puts "locked" in the record twice.
std::string minimal_members(const std::string& extra = "") {
    std::string m = std::string(R"("id":")") + kStyleA + R"(","version_id":")" + kVersionA +
                    R"(","created_at":"2024-01-02T03:04:05Z","name":"Warm","locked":false,)"
                    R"("allow_corrections":true,"status":"Complete")";
    if (!extra.empty()) m += "," + extra;
    return m;
}

// Returns a default record when the document fails to read or does not hold exactly one style, so
// front() is never called on an empty list.
StyleInfo only_style(const std::string& doc) {
    auto index = read_style_index(doc);
    EXPECT_TRUE(index.ok()) << (index.ok() ? "" : index.error().message());
    if (!index.ok() || index->styles.size() != 1) return {};
    return index->styles.front();
}

// Success yields the marker "(read)" in place of a message, so a document that is wrongly accepted
// shows up as a readable mismatch, and tables can also expect acceptance.
std::string error_of(const std::string& doc) {
    auto index = read_style_index(doc);
    if (index.ok()) return "(read)";
    return index.error().message();
}

// The input may be in any accepted form; the result is the writer's form of it. On failure it
// records the failure and returns an empty string, which the caller's comparison then rejects too.
std::string round_trip(const std::string& doc) {
    auto index = read_style_index(doc);
    EXPECT_TRUE(index.ok()) << (index.ok() ? "" : index.error().message());
    if (!index.ok()) return {};
    auto text = write_style_index(*index);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
}

TEST(StyleIndexReader, Version) {
    // `value` is empty for a version that must be rejected, and only then is `error` set; it is
    // compared as the beginning of the message.
    struct Case {
        const char* version;
        std::optional<std::uint32_t> value;
        const char* error;
    };
    // The version must be a JSON string holding an unsigned 32-bit number. 4294967295 is the
    // largest that fits and 4294967296 is one too many; a leading plus is accepted, while a minus
    // or a space is an invalid digit.
    const Case cases[] = {
        {"\"17\"", 17, nullptr},
        {"\"+17\"", 17, nullptr},
        {"\"4294967295\"", 4294967295u, nullptr},
        {"17", std::nullopt, "invalid type: integer `17`, expected a string"},
        {"\"\"", std::nullopt, "cannot parse integer from empty string"},
        {"\"-1\"", std::nullopt, "invalid digit found in string"},
        {"\" 1\"", std::nullopt, "invalid digit found in string"},
        {"\"4294967296\"", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        const auto doc = std::string(R"({"version":)") + c.version +
                         R"(,"generated":"2024-05-01T12:00:00Z","styles":[]})";
        auto index = read_style_index(doc);
        if (c.value) {
            ASSERT_TRUE(index.ok()) << c.version << ": " << index.error().message();
            EXPECT_EQ(index->version, *c.value) << c.version;
        } else {
            ASSERT_FALSE(index.ok()) << c.version;
            EXPECT_THAT(index.error().message(), StartsWith(c.error)) << c.version;
            // The reader appends the position to the message. The column varies with the case, but
            // the document has no line breaks, so the line is 1.
            EXPECT_THAT(index.error().message(), HasSubstr(" at line 1 column "));
        }
    }
    // The version is kept as a number, so the plus sign is gone once it is written back as a
    // string.
    EXPECT_THAT(round_trip(R"({"version":"+17","generated":"2024-05-01T12:00:00Z","styles":[]})"),
                HasSubstr(R"("version": "17")"));
}

TEST(StyleIndexReader, DocumentShapes) {
    // A document may also be an array with its fields in fixed order: version, generated, styles.
    // The version is still a string in this form.
    auto array_form = read_style_index(R"(["3","2024-05-01T12:00:00Z",[]])");
    ASSERT_TRUE(array_form.ok());
    EXPECT_EQ(array_form->version, 3u);
    EXPECT_TRUE(array_form->styles.empty());

    struct Case {
        const char* doc;
        const char* error;
    };
    // Besides wrong shapes, the table separates the ways a timestamp fails: a bare date ends too
    // early, text after the "Z" is trailing input, month 13 is out of range, and an "X" in place
    // of the "T" is an invalid character. A null is not accepted as an empty list of styles.
    const Case cases[] = {
        {R"(["3","2024-05-01T12:00:00Z"])",
         "invalid length 2, expected struct DownloadableStyleIndex with 3 elements"},
        {R"(["3","2024-05-01T12:00:00Z",[],1])",
         "invalid length 4, expected struct DownloadableStyleIndex with 3 elements"},
        {R"("text")", "invalid type: string \"text\", expected struct DownloadableStyleIndex"},
        {"", "EOF while parsing a value"},
        {R"({"generated":"2024-05-01T12:00:00Z","styles":[]})", "missing field `version`"},
        {R"({"version":"1","styles":[]})", "missing field `generated`"},
        {R"({"version":"1","version":"2","generated":"2024-05-01T12:00:00Z","styles":[]})",
         "duplicate field `version`"},
        {R"({"version":"1","generated":"2024-05-01T12:00:00Z","styles":null})",
         "invalid type: null, expected a sequence"},
        {R"({"version":"1","generated":"2024-05-01T12:00:00Z","styles":[]} x)",
         "trailing characters"},
        {R"({"version":"1","generated":"2024-05-01T12:00:00Z","styles":[],})", "trailing comma"},
        {R"({"version":"1","generated":"2024-05-01","styles":[]})", "premature end of input"},
        {R"({"version":"1","generated":"2024-05-01T12:00:00Zjunk","styles":[]})", "trailing input"},
        {R"({"version":"1","generated":"2024-13-01T12:00:00Z","styles":[]})",
         "input is out of range"},
        {R"({"version":"1","generated":"2024-05-01X12:00:00Z","styles":[]})",
         "input contains invalid characters"},
        {R"({"version":"1","generated":5,"styles":[]})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
    };
    for (const auto& c : cases) {
        // Only the beginning is compared, because the position follows the text.
        EXPECT_THAT(error_of(c.doc), StartsWith(c.error)) << c.doc;
    }
    // Unknown top-level members are parsed and dropped.
    EXPECT_TRUE(
        read_style_index(
            R"({"extra":{"a":[1,2,{"b":null}]},"version":"1","generated":"2024-05-01T12:00:00Z","styles":[]})")
            .ok());
}

TEST(StyleIndexReader, RecursionLimit) {
    // Puts `depth` nested arrays inside an unknown member, so the limit is tested on a value that
    // is dropped anyway. That member comes first, ahead of the fields the reader needs.
    auto nested = [](int depth) {
        std::string inner(static_cast<std::size_t>(depth), '[');
        inner += std::string(static_cast<std::size_t>(depth), ']');
        return R"({"x":)" + inner +
               R"(,"version":"1","generated":"2024-05-01T12:00:00Z","styles":[]})";
    };
    EXPECT_TRUE(read_style_index(nested(127)).ok());  // 128 levels with the document
    // 128 arrays inside the document's object make 129 levels, one more than allowed.
    EXPECT_THAT(error_of(nested(128)), StartsWith("recursion limit exceeded"));
    // Far beyond the limit the outcome must still be an ordinary error, not a recursion as deep as
    // the input.
    EXPECT_THAT(error_of(nested(5000)), StartsWith("recursion limit exceeded"));
}

TEST(StyleIndexReader, StyleRecordFailures) {
    struct Case {
        std::string members;
        const char* error;
    };
    // All the required members except the status, and no id either. The first case expects the
    // complaint to name `status`, so leaving out the id is not an error.
    const std::string ids = std::string(R"("version_id":")") + kVersionA +
                            R"(","created_at":"2024-01-02T03:04:05Z","name":"n","locked":false,)"
                            R"("allow_corrections":false)";
    // Both spellings of a key fill one field, so "version-id" beside "version_id" is a duplicate,
    // reported under the underscore name. A repeated key is reported before its value is judged:
    // the second "locked" is null, yet the error is the duplicate. Null is no substitute for
    // leaving a member out with `author`, `bundled` or `links`.
    const Case cases[] = {
        {ids, "missing field `status`"},
        {ids + R"(,"status":"Done")",
         "unknown variant `Done`, expected one of `Unknown`, `Failed`, `Incomplete`, "
         "`Preprocessing`, `Uploading`, `Training`, `Complete`"},
        {ids + R"(,"status":null)", "invalid type: null, expected enum StyleStatus"},
        {ids + R"(,"status":"Complete","status":"Failed")", "duplicate field `status`"},
        {minimal_members(std::string(R"("version-id":")") + kVersionA + "\""),
         "duplicate field `version_id`"},
        {minimal_members(R"("inserted-at":"2024-01-02T03:04:05Z")"),
         "duplicate field `created_at`"},
        {R"("status":"Complete","created_at":"2024-01-02T03:04:05Z","name":"n","locked":false,"allow_corrections":false)",
         "missing field `version_id`"},
        {std::string(R"("status":"Complete","version_id":")") + kVersionA +
             R"(","name":"n","locked":false,"allow_corrections":false)",
         "missing field `created_at`"},
        {std::string(R"("status":"Complete","version_id":")") + kVersionA +
             R"(","created_at":"2024-01-02T03:04:05Z","name":"n","locked":false)",
         "missing field `allow_corrections`"},
        {minimal_members(R"("author":null)"),
         "data did not match any variant of untagged enum StyleAuthor"},
        {minimal_members(R"("author":3)"),
         "data did not match any variant of untagged enum StyleAuthor"},
        {minimal_members(R"("author":{"User":1})"),
         "data did not match any variant of untagged enum StyleAuthor"},
        {minimal_members(R"("bundled":null)"), "invalid type: null, expected a boolean"},
        {minimal_members(R"("links":null)"), "invalid type: null, expected a sequence"},
        {minimal_members(R"("image_count":-1)"), "invalid value: integer `-1`, expected u64"},
        {minimal_members(R"("image_count":2.5)"),
         "invalid type: floating point `2.5`, expected u64"},
        {minimal_members(R"("model_sharelink_id":"nope")"), "UUID parsing failed: "},
        {minimal_members(R"("select_info":{"training_type":"partial"})"),
         "unknown variant `partial`, expected `full` or `correction`"},
        {minimal_members(R"("select_info":["full"])"),
         "invalid length 1, expected struct PresetSelectInfo with 2 elements"},
        {minimal_members(R"("project_info":{"preset-type":"bw","preset_type":"colour"})"),
         "duplicate field `preset_type`"},
        {minimal_members(R"("locked":null)"), "duplicate field `locked`"},
    };
    for (const auto& c : cases) {
        // A second, valid record after the bad one: the whole document still fails.
        const auto doc = R"({"version":"17","generated":"2024-05-01T12:00:00Z","styles":[{)" +
                         c.members + "},{" + minimal_members() + "}]}";
        EXPECT_THAT(error_of(doc), StartsWith(c.error)) << c.members;
    }
    // A style record has to be an object, although the document itself may be an array.
    EXPECT_THAT(error_of(R"({"version":"1","generated":"2024-05-01T12:00:00Z","styles":[[]]})"),
                StartsWith("invalid type: sequence, expected struct StyleInfo"));
}

TEST(StyleIndexReader, AlternativeFormsAndDefaults) {
    // Gathers the alternatives in one record: hyphenated keys, a status written as an object with
    // a null value, a preset given as an array, and nulls for optional members.
    const auto s = only_style(
        doc_with(std::string(R"("version-id":")") + kVersionA +
                 R"(","inserted-at":"2024-01-02T05:04:05.12+02:00","name":"Warm","locked":true,)"
                 R"("allow-corrections":false,"status":{"Complete":null},"cluster_score":1,)"
                 R"("select-info":{"training-type":{"correction":null},"cluster_id":null},)"
                 R"("project-info":["bw","slug-1",null],"unknown":{"deep":[1]},"author":"Ana",)"
                 R"("image_count":null,"purchased":null)"));
    // The record has no id, which reads as the nil id and not as an error.
    EXPECT_TRUE(s.id.is_nil());
    EXPECT_EQ(s.version_id.to_hyphenated(), kVersionA);
    // 05:04:05.12 at two hours ahead of UTC is 03:04:05.12 in UTC, and the fraction is printed
    // with three digits.
    EXPECT_EQ(base::format_rfc3339(s.created_at, true), "2024-01-02T03:04:05.120Z");
    EXPECT_EQ(s.status, StyleStatus::Complete);
    // The document holds the integer 1, which a floating-point field accepts.
    EXPECT_EQ(s.cluster_score, 1.0);
    ASSERT_TRUE(s.select_info);
    EXPECT_EQ(s.select_info->training_type, TrainingType::Correction);
    EXPECT_FALSE(s.select_info->cluster_id);
    ASSERT_TRUE(s.project_info);
    EXPECT_EQ(s.project_info->preset_type, PresetType::Bw);
    // In the array form the preset type comes first and the slug second.
    EXPECT_EQ(s.project_info->purchased_preset_slug, "slug-1");
    // A string that names no known kind of author is taken as a person's name, whereas "User"
    // below selects the built-in kind.
    EXPECT_EQ(s.author, StyleAuthor::named("Ana"));
    // `image_count` and `purchased` were given as null, which reads the same as absent; `bundled`
    // and `links` were left out and take their defaults.
    EXPECT_FALSE(s.image_count);
    EXPECT_FALSE(s.purchased);
    EXPECT_FALSE(s.bundled);
    EXPECT_TRUE(s.links.empty());

    // Without an author the record belongs to the user.
    EXPECT_EQ(only_style(doc_with(minimal_members())).author, StyleAuthor::user());
    EXPECT_EQ(only_style(doc_with(minimal_members(R"("author":"User")"))).author,
              StyleAuthor::user());
    EXPECT_EQ(only_style(doc_with(minimal_members(R"("author":{"TavoCore":null})"))).author,
              StyleAuthor::tavo_core());
    // Uppercase and braced ids read as the same id.
    const auto braced = only_style(doc_with(
        minimal_members(R"("model_sharelink_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}")")));
    EXPECT_EQ(braced.model_sharelink_id->to_hyphenated(), kStyleA);
}

TEST(StyleIndexWriter, CanonicalForm) {
    const auto text = round_trip(doc_with(
        std::string(R"("version-id":")") + kVersionA +
        R"(","inserted-at":"2024-01-02T05:04:05+02:00","name":"Tab\tand \"quote\" é\u0001",)"
        R"("locked":false,"allow_corrections":true,"status":{"Training":null},)"
        R"("updated_at":"2024-01-02T03:04:05.0000015Z","bundled":false,"placeholder":true,)"
        R"("author":"TavoCore","links":[],"select_info":{},"cluster_score":1,"junk":1)"));
    // What is left out matters as much as what is written. Bundled false, the empty links, the
    // absent counts and the unknown "junk" disappear, but `purchased` stays as null, `locked` as
    // false and the empty `select_info` as {}. Whole seconds get no fraction, while 1500 ns is
    // written with nine digits. The score 1 becomes 1.0, so it remains a floating-point number.
    const std::string expected = std::string(R"({
  "version": "17",
  "generated": "2024-05-01T12:00:00Z",
  "styles": [
    {
      "id": "00000000-0000-0000-0000-000000000000",
      "version_id": ")") + kVersionA +
                                 R"(",
      "created_at": "2024-01-02T03:04:05Z",
      "name": "Tab\tand \"quote\" é\u0001",
      "locked": false,
      "purchased": null,
      "allow_corrections": true,
      "select_info": {},
      "status": "Training",
      "updated_at": "2024-01-02T03:04:05.000001500Z",
      "placeholder": true,
      "author": "TavoCore",
      "cluster_score": 1.0
    }
  ]
})";
    EXPECT_EQ(text, expected);

    const auto empty =
        round_trip(R"({"version":"0","generated":"1970-01-01T00:00:00Z","styles":[]})");
    // An empty list stays on one line, and there is no newline after the closing brace.
    EXPECT_EQ(empty,
              "{\n  \"version\": \"0\",\n  \"generated\": \"1970-01-01T00:00:00Z\",\n  "
              "\"styles\": []\n}");
}

TEST(StyleIndexWriter, ReadsBackEqual) {
    DownloadableStyleIndex index;
    index.version = 42;
    // Nanoseconds since the Unix epoch, here 2024-05-01T12:00:00.123Z; the 123 ms would reveal a
    // writer or reader that drops fractions.
    index.generated = base::Timestamp(std::chrono::nanoseconds(1'714'564'800'123'000'000));
    StyleInfo s;
    s.id = *base::Uuid::parse(kStyleA);
    s.version_id = *base::Uuid::parse(kVersionA);
    s.created_at = index.generated;
    s.name = "Ảnh cưới";
    s.locked = true;
    s.purchased = true;
    s.allow_corrections = true;
    s.select_info = PresetSelectInfo{TrainingType::Full, s.id};
    s.project_info = PresetProjectInfo{PresetType::Colour, "slug", "pid"};
    s.status = StyleStatus::Uploading;
    // The largest unsigned 64-bit value, which would not survive a detour through a double.
    s.image_count = 18446744073709551615ull;
    // A zero that is present has to come back as zero, not as an absent count.
    s.correction_count = 0;
    s.updated_at = index.generated;
    s.model_sharelink_id = s.version_id;
    s.editable_sharelink_id = s.id;
    s.active_sharelink_count = 3;
    s.bundled = true;
    s.immutable = true;
    s.author = StyleAuthor::named("Minh");
    s.description = "line\nbreak";
    s.links = {"https://a.example/x", "b"};
    // 0.1 has no exact binary form, so equality below requires enough digits to be written to
    // restore the same double.
    s.cluster_score = 0.1;
    // The same record twice, ids included: neither writer nor reader may reject or merge repeated
    // styles.
    index.styles = {s, s};
    auto text = write_style_index(index);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->back(), '\n');
    auto back = read_style_index(*text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Compares whole indexes, so the fields set above are checked together instead of one by one.
    EXPECT_EQ(*back, index);

    // A score that is not finite is written as null and comes back absent.
    index.styles[0].cluster_score = std::numeric_limits<double>::infinity();
    auto inf = read_style_index(*write_style_index(index));
    ASSERT_TRUE(inf.ok());
    EXPECT_FALSE(inf->styles[0].cluster_score);
}

TEST(StyleIndexReader, TextLevelFaults) {
    // A valid record whose last member, on a line of its own, is `member`.
    auto with = [](const std::string& member) {
        return doc_with(minimal_members() + ",\n" + member);
    };
    struct Case {
        std::string doc;
        const char* error;  // the whole message; empty when the document reads
    };
    // Some faults depend on where they stand. 1e400 is out of range for `cluster_score` but
    // accepted in an unknown member, and keys may repeat inside an unknown object but not in
    // `select_info`. 1e3 is a floating-point number even though its value is whole. In [01] the
    // number ends after the 0, so the 1 in column 3 is what is unexpected. A leading byte order
    // mark is not skipped.
    const Case cases[] = {
        // Escapes inside strings.
        {with(R"("description":"a\x")"), "invalid escape at line 2 column 18"},
        {with(R"("description":"\u12g4")"), "invalid escape at line 2 column 20"},
        {with(R"("description":"\uDC00")"),
         "lone leading surrogate in hex escape at line 2 column 21"},
        {with(R"("description":"\uD800x")"), "unexpected end of hex escape at line 2 column 21"},
        {with(R"("description":"\uD800\u0041")"),
         "lone leading surrogate in hex escape at line 2 column 27"},
        {with("\"description\":\"a\x01\""),
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 17"},
        {with("\"description\":\"a\xC0\xAF\""), "invalid unicode code point at line 2 column 17"},
        {with(R"("description":"\uD83D\uDE00\u0000\/")"), ""},
        // Numbers beyond what a field holds.
        {with(R"("image_count":18446744073709551616)"),
         "invalid type: integer `18446744073709551616`, expected u64 at line 2 column 34"},
        {with(R"("image_count":1e3)"),
         "invalid type: floating point `1000`, expected u64 at line 2 column 17"},
        {with(R"("cluster_score":1e400)"), "number out of range at line 2 column 21"},
        {with(R"("cluster_score":-0.0,"junk":1e400)"), ""},
        // Members of no field may repeat; the record's own may not.
        {with(R"("junk":1,"junk":[2],"x":{"a":1,"a":2})"), ""},
        {with(R"("select_info":{"cluster_id":null,"cluster-id":null})"),
         "duplicate field `cluster_id` at line 2 column 50"},
        // Lines and columns count from the value's last byte.
        {"{\n  \"version\":\n  17}",
         "invalid type: integer `17`, expected a string at line 3 column 4"},
        {"{\"version\":\"1\",\n\"styles\":[]}", "missing field `generated` at line 2 column 12"},
        {"[\"1\",\n\"x\"", "EOF while parsing a list at line 2 column 3"},
        {"{\"version\" \"1\"}", "expected `:` at line 1 column 12"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[tru]", "expected value at line 1 column 2"},
        {"[01]", "expected `,` or `]` at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const std::string message = error_of(c.doc);
        // Unlike the tables above, this compares the entire message, position included; an empty
        // expectation stands for the "(read)" marker of error_of().
        EXPECT_EQ(message, *c.error == '\0' ? "(read)" : c.error) << c.doc;
    }
}

}  // namespace
}  // namespace tavo::edit::style
