// The index SQL functions, called as the index statements call them.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "rurerizivo/lrcat_query/index_functions.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

using base::log::Level;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture for each test, so every test starts on a fresh connection. A
// test runs register_map before its first call, because the SQL functions exist only on the
// connection they were registered on.
class IndexFunctions : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = LrcatConnection::open_read_write();
        ASSERT_TRUE(opened.ok());
        // Reached only when opening succeeded: ASSERT_TRUE returns from SetUp on failure, and
        // GoogleTest then skips the test body.
        connection_.emplace(std::move(opened).value());
    }
    void register_map(FilePresenceMap map) {
        auto registered = register_file_presence_functions(
            *connection_, std::make_shared<const FilePresenceMap>(std::move(map)));
        ASSERT_TRUE(registered.ok()) << registered.error().chain();
    }
    // The expression is pasted into the statement text, so it can be a literal, a nested call or a
    // subselect, while values for ?1 travel in params. The result is read back as an integer from
    // the column named v.
    Result<std::int64_t> call(const std::string& expression, const Params& params = {}) {
        return query_once(*connection_, "SELECT " + expression + " AS v", params,
                          [](const Row& row) { return row.get_i64("v"); });
    }
    std::optional<LrcatConnection> connection_;
};

TEST_F(IndexFunctions, PresenceOfEachFileId) {
    register_map({{1, {true, false}}, {2, {false, true}}, {3, {true, true}}});
    // Each row is id, original, preview, in the order of the map's pair: {2, {false, true}} must
    // give 0 and 1. Id 99 is not in the map and gives 0 for both, not an error.
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cases = {
        {1, 1, 0}, {2, 0, 1}, {3, 1, 1}, {99, 0, 0}};
    for (const auto& [id, original, preview] : cases) {
        EXPECT_EQ(call("has_original_file(?1)", {id}).value(), original) << id;
        EXPECT_EQ(call("has_smart_preview(?1)", {id}).value(), preview) << id;
    }
    // A file id the left join could not find reads as no file at all.
    EXPECT_EQ(call("has_original_file(NULL)").value(), 0);
    EXPECT_EQ(call("has_smart_preview(NULL)").value(), 0);
    // Text, real and blob arguments fail the whole statement instead of being converted, so '1' is
    // not looked up as id 1.
    for (const char* bad :
         {"has_original_file('1')", "has_smart_preview(1.5)", "has_original_file(x'01')"}) {
        auto failed = call(bad);
        ASSERT_FALSE(failed.ok()) << bad;
        EXPECT_THAT(failed.error().message(), HasSubstr("Invalid function parameter type 0"));
    }
}

TEST_F(IndexFunctions, AnEmptyMapFindsNothing) {
    register_map({});
    EXPECT_EQ(call("has_original_file(1)").value(), 0);
    EXPECT_EQ(call("has_smart_preview(1)").value(), 0);
}

TEST_F(IndexFunctions, MonochromeDevelopSettings) {
    // The develop text check takes nothing from the map, but it is registered by the same call, so
    // an empty map is enough.
    register_map({});
    base::log::ScopedCapture capture;
    // Saturation still counts when the flag is false: -95 gives 1. The limit lies between -91,
    // which gives 1, and -90, which gives 0. Types matter too: the real -100.0 and the string
    // 'true' both give 0.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"s = { ConvertToGrayscale = true }", 1},
        {"s = { ConvertToGrayscale = false, Saturation = -95 }", 1},
        {"s = { Saturation = -91 }", 1},
        {"s = { Saturation = -90 }", 0},
        {"s = { Saturation = -100.0 }", 0},
        {"s = { ConvertToGrayscale = 'true' }", 0},
        {"s = { 1, 2 }", 0},
        {"x = 1", 0},
        {"s = {", 0},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(call("is_develop_text_monochrome(?1)", {text}).value(), expected) << text;
    }
    // Only the unclosed "s = {" fails to evaluate. Text that evaluates but has no s, such as "x =
    // 1", gives 0 without a warning.
    EXPECT_EQ(capture->count(Level::Warn), 1u);
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to check is_develop_text_monochrome: "
                                  "Failed to evaluate Lua table: "));
    EXPECT_EQ(call("is_develop_text_monochrome(NULL)").value(), 0);
    // A develop text that is no UTF-8 text answers NULL with the failure, for its image alone.
    for (const char* bad : {"5", "x'7b7d'", "CAST(x'ff' AS TEXT)"}) {
        // A new capture for each value, so a warning from an earlier one cannot satisfy the check.
        base::log::ScopedCapture bad_capture;
        // IFNULL turns the NULL answer into -1, which keeps it apart from the 0 of a text that is
        // not monochrome.
        EXPECT_EQ(call(std::string("IFNULL(is_develop_text_monochrome(") + bad + "), -1)").value(),
                  -1)
            << bad;
        EXPECT_TRUE(
            bad_capture->contains(Level::Warn, "Failed to check is_develop_text_monochrome: "))
            << bad;
    }
}

TEST_F(IndexFunctions, AreCalledOnlyByTheEnginesOwnStatements) {
    register_map({{1, {true, false}}});
    // Shows that the function works when called directly here, so the failures below come from its
    // use in the schema.
    EXPECT_EQ(call("has_original_file(1)").value(), 1);
    // A schema's index or view cannot call them, on this connection or on a file's.
    for (const char* index : {"CREATE TABLE t (id INTEGER, text TEXT); CREATE INDEX t_file ON t "
                              "(has_original_file(id));",
                              "CREATE TABLE u (text TEXT); CREATE INDEX u_grey ON u "
                              "(is_develop_text_monochrome(text));"}) {
        auto created = execute_batch(*connection_, index);
        ASSERT_FALSE(created.ok()) << index;
        EXPECT_THAT(created.error().chain(), HasSubstr("unsafe use of")) << index;
    }
    // SQLite does not resolve the functions in a view's body when the view is created, so this
    // succeeds and the refusal comes only when the view is read.
    ASSERT_TRUE(
        execute_batch(*connection_, "CREATE VIEW v AS SELECT has_smart_preview(1) AS x;").ok());
    auto through_view = call("(SELECT x FROM v)");
    ASSERT_FALSE(through_view.ok());
    EXPECT_THAT(through_view.error().chain(), HasSubstr("unsafe use of"));
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
