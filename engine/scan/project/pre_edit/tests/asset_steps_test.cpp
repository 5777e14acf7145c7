/*
 * Runs the steps that load assets for the pre-edit against a test database and checks what they
 * return and which message each failure carries. The fixture stores one project with three assets
 * and one file, and the tests reach it through the pool or, for the plain group load, through a
 * connection. The last test breaks the schema by renaming a table, so nothing that needs the
 * assets can follow it on that database.
 */
#include "engine/scan/project/pre_edit/asset_steps.hpp"

#include <gtest/gtest.h>

#include "query/assets.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

using query::testing::TestDb;
using query::testing::uid;

std::vector<std::string> paths(const std::vector<data::AssetGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.asset.path);
    return out;
}

class PreEditAssetStepsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        // Ids, plain string order and the expected order all differ: by id the names run 10, 2, 1,
        // as strings 1, 10, 2, and the test wants 1, 2, 10.
        db.asset(10, 1, "/p/IMG_10");
        db.asset(11, 1, "/p/IMG_2");
        db.asset(12, 1, "/p/IMG_1");
        db.exec("INSERT INTO files (id, asset_id, path, type) VALUES (" + query::testing::lit(90) +
                ", " + query::testing::lit(11) + ", '/p/IMG_2.CR3', 1)");
    }
    TestDb db;
};

TEST_F(PreEditAssetStepsTest, WidensOnlyWhenTheProjectGrew) {
    struct Case {
        std::uint64_t known;
        bool widened;
    };
    // The project holds three assets, so 0 and 2 known ones mean growth, while 3 (equal) and 5
    // (more than there are) do not.
    for (const Case c : {Case{0, true}, Case{2, true}, Case{3, false}, Case{5, false}}) {
        SCOPED_TRACE(c.known);
        auto out = widen_pre_edit_assets(db.pool(), uid(1), c.known);
        ASSERT_TRUE(out.ok()) << out.error().chain();
        ASSERT_EQ(out->has_value(), c.widened);
        // Without growth the inner optional is empty, and dereferencing it below would be
        // undefined.
        if (!c.widened) continue;
        // In file-name order, with their files.
        EXPECT_EQ(paths(**out), (std::vector<std::string>{"/p/IMG_1", "/p/IMG_2", "/p/IMG_10"}));
        // Index 1 is IMG_2 after the sort, the one asset with a file row.
        EXPECT_EQ((**out)[1].files.size(), 1u);
    }
    // A project without photos, or one that does not exist, never widens.
    db.project(2);
    auto empty = widen_pre_edit_assets(db.pool(), uid(2), 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());
}

TEST_F(PreEditAssetStepsTest, LoadsTheStyledRequestsPhoto) {
    auto found = load_styled_request_asset(db.pool(), uid(11));
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_EQ(found->asset.path, "/p/IMG_2");
    ASSERT_EQ(found->files.size(), 1u);
    EXPECT_EQ(found->files[0].path, "/p/IMG_2.CR3");

    // An unknown id gives a not-found error that callers can recognise, not an empty group.
    auto missing = load_styled_request_asset(db.pool(), uid(13));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(query::assets::is_not_found(missing.error()));
}

TEST_F(PreEditAssetStepsTest, NamesWhatFailed) {
    // Every connection taken: the pool gives none within its time-out.
    db::DbPoolOptions options = TestDb::small_pool();
    options.pool.max_size = 1;
    // Long enough for building the pool on a loaded machine.
    options.pool.connection_timeout = std::chrono::milliseconds(1000);
    TestDb busy(options);  // its own connection is the only one
    auto widen = widen_pre_edit_assets(busy.pool(), uid(1), 0);
    ASSERT_FALSE(widen.ok());
    EXPECT_EQ(widen.error().message(), "Failed to get DB connection to widen pre-edit's assets");
    auto styled = load_styled_request_asset(busy.pool(), uid(11));
    ASSERT_FALSE(styled.ok());
    EXPECT_EQ(styled.error().message(), "Failed to get DB connection for styled request");

    // A broken table: the count fails, and so does the load.
    db.exec("ALTER TABLE assets RENAME TO assets_gone");
    auto count = widen_pre_edit_assets(db.pool(), uid(1), 0);
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message(), "Failed to count the project's assets for pre-edit");
    // Called directly on a connection, because the widening step already stops at the failed count
    // and would never reach this load.
    auto load = load_pre_edit_asset_groups(*db.conn(), uid(1));
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().message(), "Failed to get the project's asset groups");
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
