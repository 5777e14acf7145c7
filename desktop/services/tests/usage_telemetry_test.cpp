/*
 * Checks the usage switch, the decoding of usage counts and the queue of daily batches by calling
 * the telemetry functions and reading the files they leave behind. The fixture gives each test a
 * folder of its own, with the switch in config.json next to queue.json. Tests either write a file
 * and see how it is read, or record counts and compare the stored text or the loaded batches.
 * Times are passed in as Unix seconds, so the expected days do not depend on the clock.
 */
#include "desktop/services/usage_telemetry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::int64_t kNoonUtc = 1718020800;  // 2024-06-10 12:00:00 UTC

// Members are initialised in this order: home has to come before the paths built from it, and
// queue before the store. The store is given the queue path alone, yet the switch is expected in
// config.json in the same folder.
class Telemetry : public ::testing::Test {
  protected:
    TempDir home;
    fs::path queue = home / "telemetry" / "queue.json";
    fs::path config = home / "telemetry" / "config.json";
    UsageTelemetryStore store{queue};

    json stored_queue() { return json::parse(read_file(queue)); }
};

// The switch is off for the JSON boolean false and nothing else tried here: a missing file, broken
// JSON, a missing key or a string in its place all read as on.
TEST_F(Telemetry, SwitchReadsOnUnlessTheFileSaysFalse) {
    EXPECT_TRUE(read_telemetry_enabled(store));  // no file, no folder
    const struct {
        std::string_view content;
        bool enabled;
    } cases[] = {
        {"{}", true},
        {"not json", true},
        {R"({"enabled":"no"})", true},
        {R"({"enabled":true})", true},
        {R"({"enabled":false})", false},
    };
    for (const auto& c : cases) {
        write_file(config, c.content);
        EXPECT_EQ(read_telemetry_enabled(store), c.enabled) << c.content;
    }
}

TEST_F(Telemetry, SwitchIsWrittenCompactAndSurvivesARestart) {
    auto written = write_telemetry_enabled(store, false);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_FALSE(*written);
    EXPECT_EQ(read_file(config), R"({"enabled":false})");
    // A second store on the same path stands in for a restart, so the value has to come from the
    // file and not from memory.
    UsageTelemetryStore restarted{queue};
    EXPECT_FALSE(read_telemetry_enabled(restarted));

    // With the folder gone, the next write has to create it again before it can store the switch.
    fs::remove_all(home / "telemetry");
    ASSERT_TRUE(write_telemetry_enabled(restarted, true).ok());
    EXPECT_EQ(read_file(config), R"({"enabled":true})");
}

TEST_F(Telemetry, FolderThatCannotBeMadeLeavesNothingWritten) {
    // A regular file already has the folder's name, so creating the folder fails whatever rights
    // the test runs with.
    write_file(home / "telemetry", "a file where the folder belongs");
    auto written = write_telemetry_enabled(store, false);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().message().starts_with("Cannot create telemetry dir: "))
        << written.error().message();
    EXPECT_EQ(read_file(home / "telemetry"), "a file where the folder belongs");
}

// Counts are listed in the order sessions, scanned, kept, exported. An array fills them from the
// front and the rest stay 0, so [1,2] gives 1, 2, 0, 0, while a fifth element is refused. A case
// without counts must fail with a message that starts with the given fault. 4294967296 is one more
// than a 32-bit count can hold.
TEST(UsageDeltas, DecodingObjectsAndArrays) {
    const struct {
        const char* input;
        std::optional<std::array<std::uint32_t, 4>> counts;
        std::string_view fault;
    } cases[] = {
        {"{}", std::array<std::uint32_t, 4>{0, 0, 0, 0}, ""},
        {R"({"photosKept":3})", std::array<std::uint32_t, 4>{0, 0, 3, 0}, ""},
        {"[1,2]", std::array<std::uint32_t, 4>{1, 2, 0, 0}, ""},
        {"[1,2,3,4]", std::array<std::uint32_t, 4>{1, 2, 3, 4}, ""},
        {R"({"photosKept":3,"bogus":1})", std::nullopt, "unknown field `bogus`"},
        {"[1,2,3,4,5]", std::nullopt, "invalid length 5"},
        {R"({"cullSessions":-1})", std::nullopt, "invalid value: integer `-1`"},
        {R"({"cullSessions":1.5})", std::nullopt, "invalid type: floating point"},
        {R"({"cullSessions":4294967296})", std::nullopt, "invalid value: integer `4294967296`"},
        {R"("3")", std::nullopt, "invalid type: string"},
    };
    for (const auto& c : cases) {
        auto d = decode_usage_deltas(json::parse(c.input));
        if (c.counts) {
            ASSERT_TRUE(d.ok()) << c.input << ": " << d.error().message();
            const auto& n = *c.counts;
            EXPECT_EQ(d->cull_sessions, n[0]) << c.input;
            EXPECT_EQ(d->photos_scanned, n[1]) << c.input;
            EXPECT_EQ(d->photos_kept, n[2]) << c.input;
            EXPECT_EQ(d->photos_exported, n[3]) << c.input;
        } else {
            ASSERT_FALSE(d.ok()) << c.input;
            EXPECT_TRUE(d.error().message().starts_with(c.fault)) << d.error().message();
        }
    }
}

// Both calls fall on the same day and end up in one batch. Scanned photos would come to 2 + 900000
// = 900002 but are held at 500000, and counts that stayed 0 get no key.
TEST_F(Telemetry, CountsAddUpInTodaysBatchCappedAndOnlyNonZero) {
    auto first = add_usage_to_queue(store, {1, 2, 0, 0}, kNoonUtc);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(*first);
    ASSERT_TRUE(add_usage_to_queue(store, {0, 900000, 0, 0}, kNoonUtc + 60).ok());
    const json q = stored_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]["dayYmd"], "2024-06-10");
    EXPECT_EQ(q[0]["attempted"], false);
    EXPECT_EQ(q[0]["deltas"], json({{"cull_sessions", 1}, {"photos_scanned", 500000}}));
    // The batch id differs from run to run, so just its length is checked: 36 is a UUID written
    // with hyphens.
    EXPECT_EQ(q[0]["batchId"].get<std::string>().size(), 36u);
}

// Noon plus five hours is 17:00 UTC, which is 00:00 on the next day in UTC+7, so the batch already
// belongs to June 11.
TEST_F(Telemetry, TheDayTurnsAtMidnightInUtcPlusSeven) {
    ASSERT_TRUE(add_usage_to_queue(store, {1, 0, 0, 0}, kNoonUtc + 5 * 3600).ok());  // 17:00 UTC
    const json q = stored_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]["dayYmd"], "2024-06-11");
}

// Recording nothing is a success with the value false, not an error, and it does not even create
// the queue file.
TEST_F(Telemetry, NothingIsRecordedForZerosOrWhileSwitchedOff) {
    auto zeros = add_usage_to_queue(store, {0, 0, 0, 0}, kNoonUtc);
    ASSERT_TRUE(zeros.ok());
    EXPECT_FALSE(*zeros);
    ASSERT_TRUE(write_telemetry_enabled(store, false).ok());
    auto off = add_usage_to_queue(store, {5, 0, 0, 0}, kNoonUtc);
    ASSERT_TRUE(off.ok());
    EXPECT_FALSE(*off);
    EXPECT_FALSE(fs::exists(queue));
}

// Days 0 to 104 make 105 batches, one a day from June 10. The five oldest, June 10 to 14, are
// dropped, which leaves June 15 at the front.
TEST_F(Telemetry, QueueKeepsTheNewestHundredBatches) {
    for (int day = 0; day < 105; ++day)
        ASSERT_TRUE(add_usage_to_queue(store, {1, 0, 0, 0}, kNoonUtc + day * 86400LL).ok());
    const json q = stored_queue();
    ASSERT_EQ(q.size(), 100u);
    EXPECT_EQ(q.front()["dayYmd"], "2024-06-15");
}

TEST_F(Telemetry, BatchesAreStoredWithTheirProductAndKeysInOrder) {
    ASSERT_TRUE(add_usage_to_queue(store, {0, 3, 0, 1}, kNoonUtc).ok());
    const std::string text = read_file(queue);
    const json q = json::parse(text);
    ASSERT_EQ(q.size(), 1u);
    const std::string id = q[0]["batchId"];
    // The text is compared byte for byte, so the order of the keys and the absence of spaces count
    // too. Inside deltas the names are in alphabetical order, whatever the order of the counts
    // passed in.
    EXPECT_EQ(text, R"([{"batchId":")" + id +
                        R"(","dayYmd":"2024-06-10","product_id":"tavo-raw","deltas":)"
                        R"({"photos_exported":1,"photos_scanned":3},"attempted":false}])");
    // In a UUID's text, position 14 is the version digit, here 4 for a random one, and position 19
    // carries the variant, one of 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
}

// One bad batch empties the whole queue: a good batch followed by one without product_id loads as
// 0, not 1. Repeated keys and counts outside 32 bits are refused as well. A missing "attempted" is
// accepted, and so are two batches with the same id.
TEST_F(Telemetry, ADamagedQueueReadsAsEmpty) {
    const std::string good =
        R"({"batchId":"b","dayYmd":"2024-06-10","product_id":"tavo-raw","deltas":{"photos_kept":2}})";
    const struct {
        std::string text;
        std::size_t batches;
    } cases[] = {
        {"[" + good + "]", 1},
        {"[" + good + "," + good + "]", 2},
        {"[]", 0},
        {"not json", 0},
        {"{}", 0},
        {R"([{"batchId":"b","dayYmd":"2024-06-10","product_id":"tavo-raw"}])", 0},
        {"[" + good + R"(,{"batchId":"c","dayYmd":"d","deltas":{}}])", 0},
        {R"([{"batchId":"b","batchId":"c","dayYmd":"d","product_id":"p","deltas":{}}])", 0},
        {R"([{"batchId":"b","dayYmd":"d","product_id":"p","deltas":{"x":4294967296}}])", 0},
        {R"([{"batchId":"b","dayYmd":"d","product_id":"p","deltas":{"x":-1}}])", 0},
        {R"([{"batchId":"b","dayYmd":"d","product_id":"p","deltas":{"x":1,"x":2}}])", 0},
    };
    for (const auto& c : cases) {
        write_file(queue, c.text);
        const auto loaded = load_usage_queue(queue);
        EXPECT_EQ(loaded.size(), c.batches) << c.text;
    }
    // The next recording replaces the damaged file with the new queue.
    write_file(queue, "not json");
    ASSERT_TRUE(add_usage_to_queue(store, {1, 0, 0, 0}, kNoonUtc).ok());
    EXPECT_EQ(load_usage_queue(queue).size(), 1u);
}

// Batch a is for the right day but already attempted, so b takes the counts and c stays empty.
// Kept photos would be 400000 + 200000 = 600000 and become 500000. Scanned photos start at the
// 32-bit maximum, where adding 1 in 32 bits would wrap to 0; they must come down to the cap
// instead.
TEST_F(Telemetry, OnlyTheDaysFirstOpenBatchTakesCountsUpToTheCap) {
    write_file(queue,
               R"([{"batchId":"a","dayYmd":"2024-06-10","product_id":"tavo-raw",)"
               R"("deltas":{"photos_kept":4294967295},"attempted":true},)"
               R"({"batchId":"b","dayYmd":"2024-06-10","product_id":"tavo-raw",)"
               R"("deltas":{"photos_kept":400000,"photos_scanned":4294967295}},)"
               R"({"batchId":"c","dayYmd":"2024-06-10","product_id":"tavo-raw","deltas":{}}])");
    ASSERT_TRUE(add_usage_to_queue(store, {2, 1, 200000, 0}, kNoonUtc).ok());
    const auto q = load_usage_queue(queue);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].deltas.at("photos_kept"), 4294967295u) << "an attempted batch is left alone";
    EXPECT_EQ(q[1].deltas,
              (std::map<std::string, std::uint32_t>{
                  {"cull_sessions", 2}, {"photos_kept", 500000}, {"photos_scanned", 500000}}));
    EXPECT_FALSE(q[1].attempted);
    EXPECT_TRUE(q[2].deltas.empty());
}

}  // namespace
}  // namespace tavo::desktop
