// The plug-in documents as the engine writes and reads them: byte-exact commands and
// states, answers read in their two untagged forms with every failure text, and state
// timestamps in every form the plug-in may send.

#include "zivivuzev/messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavo::zivivuzev {
namespace {

const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string written(ZivivuzevRequest message) {
    auto text = write_request(ZivivuzevRequestMessage{kId, std::move(message)});
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
}

TEST(PluginMessages, CommandsAreWrittenCompactInKeyOrder) {
    const std::string head = R"({"id":")" + kId + R"(","type":)";
    EXPECT_EQ(written(request::Die{}), head + R"("Die"})");
    EXPECT_EQ(written(request::Cancel{}), head + R"("Cancel"})");
    EXPECT_EQ(written(request::Echo{"hi \"there\""}),
              head + R"("Echo","data":{"message":"hi \"there\""}})");
    EXPECT_EQ(written(request::ShowMessageDialog{"Restart", std::nullopt, std::nullopt}),
              head + R"("ShowMessageDialog","data":{"message":"Restart"}})");
    EXPECT_EQ(
        written(request::ShowMessageDialog{"m", "i", "critical"}),
        head + R"("ShowMessageDialog","data":{"message":"m","info":"i","style":"critical"}})");
    EXPECT_EQ(written(request::ShowSnapshotHintDialog{true}),
              head + R"("ShowSnapshotHintDialog","data":{"force":true}})");
    EXPECT_EQ(
        written(request::ApplyImageSnapshots{{{"u1", "Tavo"}, {"u2", "Tavo 2"}}, false}),
        head +
            R"("ApplyImageSnapshots","data":{"items":[{"image_uuid":"u1","snapshot_name":"Tavo"},)" +
            R"({"image_uuid":"u2","snapshot_name":"Tavo 2"}],"force_snapshot_hint":false}})");
    EXPECT_EQ(written(request::GetDevelopSettings{"u1"}),
              head + R"("GetDevelopSettings","data":{"image_uuid":"u1"}})");
    // Develop settings go out as they came, key order included.
    EXPECT_EQ(written(request::Reship{{{"/p/a.CR3", "Tavo", JsonValue{R"({"b":1,"a":[2]})"}}}}),
              head +
                  R"("Reship","data":{"items":[{"file_path":"/p/a.CR3","snapshot_name":"Tavo",)" +
                  R"("settings":{"b":1,"a":[2]}}]}})");
    EXPECT_EQ(*write_request(std::nullopt), "null");

    const auto made = ZivivuzevRequestMessage::make(request::Die{});
    EXPECT_EQ(made.id.size(), 36u);
    EXPECT_NE(made.id, ZivivuzevRequestMessage::make(request::Die{}).id);
    EXPECT_NE(made.debug().find("ZivivuzevRequestMessage"), std::string::npos);
    EXPECT_NE(made.debug().find("Die"), std::string::npos);
}

TEST(PluginMessages, AnswersReadInTheirTwoForms) {
    struct Case {
        std::string body;
        ZivivuzevResult want;
    };
    const auto ok = [](ZivivuzevResponse r, ResultStatus s = ResultStatus::Completed) {
        return ZivivuzevResult(ResultOk{s, std::move(r)});
    };
    const std::vector<Case> cases = {
        {R"({"id":"x","status":"completed","type":"Echo","data":{"message":"hi"}})",
         ok(response::Echo{"hi"})},
        {R"({"type":"ShowMessageDialog","status":"completed","id":"x"})",
         ok(response::ShowMessageDialog{})},
        {R"({"id":"x","status":"cancelled","type":"Die","data":null})",
         ok(response::Die{}, ResultStatus::Cancelled)},
        {R"({"id":"x","status":1,"type":1})", ok(response::Cancel{}, ResultStatus::Cancelled)},
        {R"({"id":"x","error":"boom"})", ResultError{"boom"}},
        {R"({"id":"x","error":"boom","type":"Reship"})", ResultError{"boom"}},
        // Both forms fit: the one with a status wins, the error is skipped.
        {R"({"id":"x","status":"completed","type":"Reship","data":{"errors":[]},"error":"e"})",
         ok(response::Reship{})},
        {R"({"id":"x","status":"completed","type":"ApplyImageSnapshots",)"
         R"("data":{"errors":{"u1":"Photo not found"},"hint_do_not_show_again":true}})",
         ok(response::ApplyImageSnapshots{{{"u1", "Photo not found"}}})},
        {R"({"id":"x","status":"completed","type":"ShowSnapshotHintDialog",)"
         R"("data":{"do_not_show_again":true}})",
         ok(response::ShowSnapshotHintDialog{true})},
        {R"({"id":"x","status":"completed","type":"GetDevelopSettings","data":{"settings":[1,{"k":"v"}]}})",
         ok(response::GetDevelopSettings{JsonValue{R"([1,{"k":"v"}])"}})},
    };
    for (const auto& c : cases) {
        const auto got = read_response(c.body);
        ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message();
        EXPECT_EQ(got->id, "x");
        EXPECT_EQ(got->message, c.want) << c.body << " read as " << got->debug();
    }
}

TEST(PluginMessages, AnswersThatDoNotRead) {
    const std::string untagged = "data did not match any variant of untagged enum ZivivuzevResult";
    const auto data = [](const std::string& errors) {
        return R"({"id":"x","status":"completed","type":"Reship","data":{"errors":)" + errors +
               "}}";
    };
    struct Case {
        std::string body;
        std::string error;  // the text, or its beginning for the reader's own ones
    };
    const std::vector<Case> cases = {
        {R"({"id":"x","status":"completed"})", untagged},
        {R"({"id":"x","status":"done","type":"Die"})", untagged},
        {R"({"id":"x"})", untagged},
        {R"({"id":"x","error":5})", untagged},
        {data("[1]"), "Expected empty array for no errors"},
        {data(R"({"u1":3})"), "Expected string value for key u1"},
        {data(R"("none")"), "Expected array or object for errors field"},
        {R"({"id":"x","status":"completed","type":"ApplyImageSnapshots","data":{"hint":1}})",
         "missing field `errors`"},
        {R"({"id":"x","status":"completed","type":"die"})", "unknown variant `die`"},
        {R"({"id":"x","status":"completed","type":"Echo","data":{"message":"a","message":"b"}})",
         "duplicate field `message`"},
        {R"({"status":"completed","type":"Die"})", "missing field `id`"},
        {R"({"id":"x","id":"y","error":"e"})", "duplicate field `id`"},
        {R"({"id":7,"error":"e"})", "invalid type"},
        {R"([1])", "invalid type"},
        {R"({"id":"x",)", "EOF while parsing an object at line 1 column 10"},
        // A repeat is refused at any depth, not only in the members the engine reads.
        {R"({"id":"x","status":"completed","type":"Echo","data":{"message":"a","x":{"k":1,"k":2}}})",
         "duplicate field `k`"},
        {std::string(300, '[') + std::string(300, ']'), "JSON nested too deep"},
    };
    for (const auto& c : cases) {
        const auto got = read_response(c.body);
        ASSERT_FALSE(got.ok()) << c.body;
        EXPECT_TRUE(got.error().message().starts_with(c.error))
            << c.body << ": " << got.error().message();
    }
}

base::Timestamp at(std::string_view text) { return *base::parse_timestamp(text); }

TEST(PluginMessages, StatesAndTheirTimestamps) {
    const auto empty = read_state("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, LightroomState{});
    EXPECT_EQ(*write_state(*empty),
              R"({"timestamp":"1970-01-01T00:00:00Z","current_task":null,"progress":null})");
    EXPECT_EQ(*write_state(std::nullopt), "null");

    const auto full = read_state(
        R"({"module":"Library","timestamp":"2024-05-01 10:00:00+02:00","lr_version":"13.2",)"
        R"("current_catalog":"/c/Cat.lrcat","hash":"abc","current_task":"Reship","progress":42,)"
        R"("other":[1]})");
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_EQ(full->timestamp, at("2024-05-01T08:00:00Z"));
    EXPECT_EQ(full->progress, 42.0);
    EXPECT_EQ(*write_state(*full),
              R"({"timestamp":"2024-05-01T08:00:00Z","lr_version":"13.2",)"
              R"("current_catalog":"/c/Cat.lrcat","module":"Library","hash":"abc",)"
              R"("current_task":"Reship","progress":42.0})");
    LightroomState fraction;
    fraction.timestamp = at("2024-05-01T08:00:00Z") + std::chrono::milliseconds(250);
    fraction.progress = std::numeric_limits<double>::infinity();
    EXPECT_EQ(*write_state(fraction),
              R"({"timestamp":"2024-05-01T08:00:00.250Z","current_task":null,"progress":null})");

    struct Case {
        std::string timestamp;
        std::optional<base::Timestamp> want;  // none: fails
        std::string error;
    };
    const std::vector<Case> cases = {
        {"1700000000.9", at("2023-11-14T22:13:20Z"), ""},
        {"-1", at("1969-12-31T23:59:59Z"), ""},
        {"null", base::Timestamp{}, ""},
        {R"("2024-05-01T10:00:00.5Z")", at("2024-05-01T10:00:00Z") + std::chrono::milliseconds(500),
         ""},
        {R"("2024-05-01t10:00:00utc")", at("2024-05-01T10:00:00Z"), ""},
        {"true", std::nullopt, "Timestamp must be a number or string"},
        {"[1]", std::nullopt, "Timestamp must be a number or string"},
        {R"("yesterday")", std::nullopt, "Failed to parse timestamp string: "},
        {R"("2024-02-30T10:00:00Z")", std::nullopt, "Failed to parse timestamp string: "},
        {"100000000000000", std::nullopt, "Invalid Unix timestamp: 100000000000000"},
        {"18446744073709551615", std::nullopt, "Invalid Unix timestamp: "},
    };
    for (const auto& c : cases) {
        const auto got = read_state(R"({"timestamp":)" + c.timestamp + "}");
        if (c.want) {
            ASSERT_TRUE(got.ok()) << c.timestamp << ": " << got.error().message();
            EXPECT_EQ(got->timestamp, *c.want) << c.timestamp;
        } else {
            ASSERT_FALSE(got.ok()) << c.timestamp;
            EXPECT_TRUE(got.error().message().starts_with(c.error))
                << c.timestamp << ": " << got.error().message();
        }
    }
    for (const std::string& bad :
         {std::string(R"({"lr_version":null})"), std::string(R"({"hash":1})"),
          std::string(R"({"progress":"x"})"), std::string(R"({"module":"a","module":"b"})"),
          std::string("[]")}) {
        EXPECT_FALSE(read_state(bad).ok()) << bad;
    }
    EXPECT_FALSE(read_state(R"({"current_task":null,"progress":null})")->current_task);
}

}  // namespace
}  // namespace tavo::zivivuzev
