/*
 * Checks the JSON decoder by what it accepts and by the exact text of what it refuses, mostly
 * through tables of literals that are parsed and compared row by row. A small record with its own
 * field table drives the object and array readers, while later tests call the scalar, date-time
 * and status readers directly. Readers return a result holding either a value or an error, so a
 * row expects one or the other. The tests share constants but no mutable state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "cloud/decode.hpp"
#include "cloud/statuses.hpp"

namespace tavo::cloud::decode {
namespace {

// A record with every presence kind, an alias and a field that may end the array form.
struct Sample {
    base::Uuid id;
    std::string name;
    std::optional<std::string> note;
    // Absence of the key leaves this initializer in place. Being non-zero, it lets the test tell
    // an untouched member from a zeroed one.
    std::uint64_t total = 7;
    std::optional<std::int32_t> grade;
};

// Row order matters: the array form assigns elements by position, so `[id,"a",null,3,-4]` puts 3
// in `total` and -4 in `grade`. Swapping rows would change which JSON arrays are valid.
constexpr Field<Sample> kSampleFields[] = {
    {"id", Presence::Required,
     [](Sample& s, const Json& v) -> base::Result<void> {
         // A failed read has to leave the lambda here with its error, because the next line
         // reports success.
         TAVO_DECODE_INTO(s.id, uuid(v));
         return {};
     }},
    {"name", Presence::Required,
     [](Sample& s, const Json& v) -> base::Result<void> {
         // Reached through `name` or its alias `title`. Giving both counts as a duplicate, and the
         // error uses the primary name whichever key came second.
         TAVO_DECODE_INTO(s.name, string(v));
         return {};
     },
     "title"},
    {"note", Presence::Optional,
     [](Sample& s, const Json& v) -> base::Result<void> {
         TAVO_DECODE_INTO(s.note, string(v));
         return {};
     }},
    {"total", Presence::Defaulted,
     [](Sample& s, const Json& v) -> base::Result<void> {
         TAVO_DECODE_INTO(s.total, u64(v));
         return {};
     }},
    {"grade",
     Presence::Optional,
     [](Sample& s, const Json& v) -> base::Result<void> {
         // The closing `true` of this row lets an array stop before `grade`. Together with the
         // defaulted `total`, that makes three elements enough, while two fail because `note` is
         // still owed.
         TAVO_DECODE_INTO(s.grade, i32(v));
         return {};
     },
     {},
     {},
     true},
};

// The name passed last shows up in messages such as "expected struct Sample", so the tables below
// depend on its spelling.
base::Result<Sample> sample(const std::string& text) {
    return read_record(Json::parse(text), kSampleFields, "Sample");
}

// Kept in lowercase hyphenated form because it serves both as input and as the expected output of
// `to_hyphenated()`.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Decode, RecordsFromObjectsAndArrays) {
    struct Case {
        std::string json;
        std::string error;  // empty: reads
    };
    // The quotes are included so the id can be spliced into object and array texts as a complete
    // JSON string.
    const std::string id = std::string("\"") + kId + "\"";
    // "Invalid type" marks the wrong JSON kind, "invalid value" an integer out of range: 120.0 is
    // refused for u64 as a float, though it is whole, while 2147483648 is an integer one past the
    // i32 maximum. Unknown keys such as `extra` are skipped. Null passes for optional fields but
    // not for the defaulted `total`.
    const std::vector<Case> cases = {
        {"{\"id\":" + id + ",\"name\":\"a\"}", ""},
        {"{\"id\":" + id + ",\"title\":\"a\",\"extra\":[1,{}]}", ""},
        {"{\"id\":" + id + ",\"name\":\"a\",\"note\":null,\"grade\":null}", ""},
        {"{\"name\":\"a\"}", "missing field `id`"},
        {"{}", "missing field `id`"},
        {"{\"id\":" + id + ",\"name\":\"a\",\"title\":\"b\"}", "duplicate field `name`"},
        {"{\"id\":" + id + ",\"name\":5}", "invalid type: integer `5`, expected a string"},
        {"{\"id\":" + id + ",\"name\":\"a\",\"total\":null}", "invalid type: null, expected u64"},
        {"{\"id\":" + id + ",\"name\":\"a\",\"total\":-1}",
         "invalid value: integer `-1`, expected u64"},
        {"{\"id\":" + id + ",\"name\":\"a\",\"total\":120.0}",
         "invalid type: floating point `120.0`, expected u64"},
        {"{\"id\":" + id + ",\"name\":\"a\",\"grade\":7.0}",
         "invalid type: floating point `7.0`, expected i32"},
        {"{\"id\":" + id + ",\"name\":\"a\",\"grade\":2147483648}",
         "invalid value: integer `2147483648`, expected i32"},
        {"{\"id\":null,\"name\":\"a\"}", "invalid type: null, expected a formatted UUID string"},
        // A type error met first in byte order wins over a missing field.
        {"{\"note\":1}", "invalid type: integer `1`, expected a string"},
        // An optional field is no defaulted one: its element must be there.
        {"[" + id + ",\"a\"]", "invalid length 2, expected struct Sample with 5 elements"},
        {"[" + id + ",\"a\",null]", ""},
        {"[" + id + ",\"a\",null,3,-4]", ""},
        {"[" + id + "]", "invalid length 1, expected struct Sample with 5 elements"},
        {"[" + id + ",\"a\",null,3,-4,6]", "invalid length 6, expected fewer elements in array"},
        {"\"text\"", "invalid type: string \"text\", expected struct Sample"},
        {"null", "invalid type: null, expected struct Sample"},
    };
    for (const auto& c : cases) {
        auto r = sample(c.json);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so `error()` is
            // not called on a successful result.
            EXPECT_TRUE(r.ok()) << c.json << ": " << r.error().message();
        } else {
            // Must be an ASSERT: the next line reads the error, which exists only if decoding
            // failed.
            ASSERT_FALSE(r.ok()) << c.json;
            EXPECT_EQ(r.error().message(), c.error) << c.json;
        }
    }
    // The table proves only that good input is accepted; these checks prove the values land in the
    // right members.
    auto full = sample(std::string("[\"") + kId + "\",\"a\",null,3,-4]").value();
    EXPECT_EQ(full.total, 3u);
    EXPECT_EQ(full.grade, -4);
    auto defaults = sample(std::string("{\"id\":\"") + kId + "\",\"name\":\"a\"}").value();
    EXPECT_EQ(defaults.total, 7u);
    EXPECT_FALSE(defaults.note.has_value());
}

TEST(Decode, ValueRules) {
    // An integer literal is accepted where a double is wanted, but a number inside a string is
    // not.
    EXPECT_EQ(f64(Json::parse("-12")).value(), -12.0);
    EXPECT_EQ(f64(Json::parse("0.5")).value(), 0.5);
    EXPECT_EQ(f64(Json::parse("\"0.5\"")).error().message(),
              "invalid type: string \"0.5\", expected f64");
    EXPECT_EQ(boolean(Json::parse("1")).error().message(),
              "invalid type: integer `1`, expected a boolean");
    // 4294967296 is 2^32, one past the largest u32, and must be refused, not wrapped to 0.
    EXPECT_EQ(u32(Json::parse("4294967296")).error().message(),
              "invalid value: integer `4294967296`, expected u32");
    // A count written "-0" is nothing, not a negative count.
    EXPECT_EQ(u32(Json::parse("-0")).value(), 0u);
    EXPECT_EQ(u64(Json::parse("-0")).value(), 0u);
    EXPECT_EQ(u64(Json::parse("-1")).error().message(),
              "invalid value: integer `-1`, expected u64");
    // Uppercase, unhyphenated, braced and URN spellings of one id must all normalize to the same
    // text.
    for (const char* form :
         {"\"67E55044-10B1-426F-9247-BB680E5FE0C8\"", "\"67e5504410b1426f9247bb680e5fe0c8\"",
          "\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"",
          "\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\""}) {
        EXPECT_EQ(uuid(Json::parse(form)).value().to_hyphenated(), kId) << form;
    }
    // Eight hex digits are only the first group of the 32 a UUID needs.
    EXPECT_FALSE(uuid(Json::parse("\"67e55044\"")).ok());
    // The container kind is checked even though an empty map has no element for `f64` to reject.
    EXPECT_EQ(sequence<double>(Json::parse("{}"), &f64).error().message(),
              "invalid type: map, expected a sequence");
}

TEST(Decode, Rfc3339DateTimes) {
    struct Case {
        const char* text;
        const char* utc;  // null: refused
    };
    // Times are converted to UTC by subtracting the offset: 10:15:30.5 at +02:00 becomes
    // 08:15:30.500, and 10:15:30 at -01:30 becomes 11:45:30. A lowercase `t` or `z` and a space
    // separator are accepted, but a time without an offset is refused.
    for (const auto& c : std::vector<Case>{
             {"2025-03-01T10:15:30Z", "2025-03-01T10:15:30+00:00"},
             {"2025-03-01T10:15:30.5+02:00", "2025-03-01T08:15:30.500+00:00"},
             {"2025-03-01t10:15:30.123456z", "2025-03-01T10:15:30.123456+00:00"},
             {"2025-03-01 10:15:30-01:30", "2025-03-01T11:45:30+00:00"},
             {"2025-03-01T10:15:30", nullptr},
             {"2025-03-01", nullptr},
             {"yesterday", nullptr},
         }) {
        auto t = parse_rfc3339(c.text);
        if (c.utc == nullptr) {
            EXPECT_FALSE(t.ok()) << c.text;
        } else {
            // Stops the test before `*t` is dereferenced on a failed parse.
            ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
            EXPECT_EQ(base::format_rfc3339(*t), c.utc) << c.text;
        }
    }
    EXPECT_EQ(date_time(Json::parse("5")).error().message(),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
}

TEST(Statuses, ReadingWritingAndDisplay) {
    struct Case {
        const char* json;
        std::string image;  // variant name read, or the error
        std::string project;
        std::string task;
    };
    const std::string image_list = "expected one of `registered`, `processed`, `failed`";
    const std::string project_list =
        "expected one of `pending`, `processing`, `completed`, `failed`";
    // Both capitalizations are listed because this reader accepts both, unlike the other two.
    const std::string task_list =
        "expected one of `Pending`, `pending`, `Completed`, `completed`, `Failed`, `failed`";
    // Folds success and failure into one string, so a single table column can hold either the wire
    // name or the error.
    auto image = [](const Json& v) -> std::string {
        auto r = read_cloud_image_status(v);
        return r.ok() ? std::string(wire_name(*r)) : r.error().message();
    };
    auto project = [](const Json& v) -> std::string {
        auto r = read_cloud_project_status(v);
        return r.ok() ? std::string(wire_name(*r)) : r.error().message();
    };
    auto task = [](const Json& v) -> std::string {
        auto r = read_xmp_clustering_task_status(v);
        return r.ok() ? std::string(wire_name(*r)) : r.error().message();
    };
    // A status may be a plain string or a map with one key whose value is null. Matching is
    // case-sensitive, and the task reader maps `completed` and `Completed` to the same variant,
    // written back as `Completed`. Two keys are refused even when both name known variants.
    const std::vector<Case> cases = {
        {"\"processed\"", "processed", "unknown variant `processed`, " + project_list,
         "unknown variant `processed`, " + task_list},
        {"\"Processed\"", "unknown variant `Processed`, " + image_list,
         "unknown variant `Processed`, " + project_list,
         "unknown variant `Processed`, " + task_list},
        {"\"completed\"", "unknown variant `completed`, " + image_list, "completed", "Completed"},
        {"\"Completed\"", "unknown variant `Completed`, " + image_list,
         "unknown variant `Completed`, " + project_list, "Completed"},
        {"\"COMPLETED\"", "unknown variant `COMPLETED`, " + image_list,
         "unknown variant `COMPLETED`, " + project_list,
         "unknown variant `COMPLETED`, " + task_list},
        {"\"archived\"", "unknown variant `archived`, " + image_list,
         "unknown variant `archived`, " + project_list, "unknown variant `archived`, " + task_list},
        {"{\"failed\":null}", "failed", "failed", "Failed"},
        {"{\"failed\":1}", "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
        {"{}", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {"{\"failed\":null,\"pending\":null}", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {"null", "invalid type: null, expected string or map",
         "invalid type: null, expected string or map",
         "invalid type: null, expected string or map"},
        {"3", "invalid type: integer `3`, expected string or map",
         "invalid type: integer `3`, expected string or map",
         "invalid type: integer `3`, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map",
         "invalid type: sequence, expected string or map",
         "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        const Json v = Json::parse(c.json);
        EXPECT_EQ(image(v), c.image) << c.json;
        EXPECT_EQ(project(v), c.project) << c.json;
        EXPECT_EQ(task(v), c.task) << c.json;
    }
    // Every written status reads back as itself.
    for (auto s : {CloudProjectStatus::Pending, CloudProjectStatus::Processing,
                   CloudProjectStatus::Completed, CloudProjectStatus::Failed}) {
        EXPECT_EQ(read_cloud_project_status(Json(std::string(wire_name(s)))).value(), s);
    }
    for (auto s : {XmpClusteringTaskStatus::Pending, XmpClusteringTaskStatus::Completed,
                   XmpClusteringTaskStatus::Failed}) {
        // The written form is capitalized here, so this round trip covers that spelling; lowercase
        // input is covered by the table.
        EXPECT_EQ(read_xmp_clustering_task_status(Json(std::string(wire_name(s)))).value(), s);
    }
    // Display text wraps the variant name as an optional and differs from the wire form, which is
    // lowercase `processing`.
    EXPECT_EQ(display(CloudProjectStatus::Processing), "Some(Processing)");
    EXPECT_EQ(display(std::nullopt), "None");
}

}  // namespace
}  // namespace tavo::cloud::decode
