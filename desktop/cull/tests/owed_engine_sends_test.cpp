/*
 * Exercises the owed engine sends record through both of its forms: JSON to record and back, and
 * record to disk and back. The first test follows one page's record through a store, a load and
 * the store of an empty record. The second feeds in values that must be refused, then a damaged
 * file. Both work on the path `owed_engine_sends_path` gives, so each leaves it without a file at
 * the end.
 */
#include "desktop/cull/owed_engine_sends.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, so the result compares directly with an octal mode such
    // as 0600.
    return st.st_mode & 07777;
}

// The page's record goes to the disk whole and comes back as it was; under the usual umask
// it is the user's alone; an empty record leaves no file.
TEST(OwedEngineSends, TheRecordIsStoredForTheUserAloneAndReadBack) {
    // Under 022 a plainly created file would come out as 0644 and a folder as 0755, so the modes
    // checked below can only come from the storing code itself.
    const mode_t before = ::umask(022);
    const json page = {
        {"a1",
         {{"projectId", "p1"},
          {"assetId", "a1"},
          {"stars", 4},
          {"colorLabel", "Yellow"},
          {"seq", 7}}},
        {"a2", {{"projectId", "p1"}, {"assetId", "a2"}, {"seq", 8}}},
    };
    auto sends = owed_engine_sends_from_json(page);
    ASSERT_TRUE(sends.ok()) << sends.error().message();
    ASSERT_TRUE(store_owed_engine_sends(*sends).ok());
    EXPECT_EQ(mode_of(owed_engine_sends_path()), 0600u);
    EXPECT_EQ(mode_of(owed_engine_sends_path().parent_path()), 0700u);
    auto back = load_owed_engine_sends();
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, *sends);
    EXPECT_EQ(owed_engine_sends_to_json(*back), page);

    ASSERT_TRUE(store_owed_engine_sends({}).ok());
    EXPECT_FALSE(fs::exists(owed_engine_sends_path()));
    // The fallback has one entry on purpose: a failed load yields it and is not empty, so only a
    // load that succeeds with no entries passes.
    EXPECT_TRUE(load_owed_engine_sends().value_or(OwedEngineSends{{"x", {}}}).empty());
    ::umask(before);
}

TEST(OwedEngineSends, ARecordOfAnotherShapeIsRefusedAndADamagedFileMovedAside) {
    const struct {
        json value;
        const char* fault;
    } refused[] = {
        {json::array(), "a map"},
        {{{"a1", {{"assetId", "a1"}, {"seq", 1}}}}, "projectId"},
        {{{"a1", {{"projectId", "p"}, {"assetId", "a2"}, {"seq", 1}}}}, "is not its key"},
        {{{"a1", {{"projectId", "p"}, {"assetId", "a1"}, {"stars", 9}}}}, "stars"},
        {{{"a1", {{"projectId", "p"}, {"assetId", "a1"}, {"colorLabel", 3}}}}, "colorLabel"},
    };
    // The last two values leave out `seq` as well, and the message must still name the wrong
    // field.
    for (const auto& c : refused) {
        const auto read = owed_engine_sends_from_json(c.value);
        ASSERT_FALSE(read.ok()) << c.value;
        EXPECT_THAT(read.error().message(), HasSubstr(c.fault)) << c.value;
    }

    // JSON cut off in the middle, as an interrupted write could leave it.
    testing::write_file(owed_engine_sends_path(), std::string_view("{\"a1\": {"));
    const auto damaged = load_owed_engine_sends();
    ASSERT_FALSE(damaged.ok());
    EXPECT_FALSE(fs::exists(owed_engine_sends_path()));
    bool kept = false;
    for (const auto& e : fs::directory_iterator(owed_engine_sends_path().parent_path()))
        kept |= e.path().filename().string().starts_with("engine_sends_owed.json.corrupt-");
    EXPECT_TRUE(kept);
    // With the damaged file out of the way, the next load succeeds and is empty instead of failing
    // again.
    EXPECT_TRUE(load_owed_engine_sends().value_or(OwedEngineSends{{"x", {}}}).empty());
}

}  // namespace
}  // namespace tavo::desktop
