// The styles of photos looked up by their files' paths in a migrated library database: a
// chunked query per 200 paths, only photos with a style, one entry per path.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/operators/edit/asset_style_lookup.hpp"
#include "query/stored_json.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::operators::asset_style_lookup_test {

using ::tavo::query::testing::lit;
using ::tavo::query::testing::TestDb;
using ::tavo::query::testing::uid;

std::string path_of(int n) { return fmt::format("/shoot/IMG_{:04}.CR3", n); }

// Photos [0, count) of project 1, one file each; even photos have style a, every third b
// (b wins where both apply), the rest none.
void seed(TestDb& db, int count, const data::PreEditStyle& a, const data::PreEditStyle& b) {
    db.project(1);
    db.exec("BEGIN");
    for (int n = 0; n < count; ++n) {
        std::string style = "NULL";
        if (n % 3 == 0) {
            style = "'" + query::style_to_stored(b) + "'";
        } else if (n % 2 == 0) {
            style = "'" + query::style_to_stored(a) + "'";
        }
        const auto id = fmt::format("x'{:032x}'", 0x1000 + n);
        db.exec(fmt::format(
            "INSERT INTO assets (id, project_id, status, path, style) VALUES ({}, {}, 1, '{}', {})",
            id, lit(1), path_of(n), style));
        db.exec(fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 0)",
                            fmt::format("x'{:032x}'", 0x9000 + n), id, path_of(n)));
    }
    db.exec("COMMIT");
}

TEST(AssetStyleLookup, ChunksOfTwoHundredAndOnlyPhotosWithAStyle) {
    TestDb db;
    const data::PreEditStyle a{uid(40), std::nullopt};
    const data::PreEditStyle b{uid(50), uid(51)};
    seed(db, 450, a, b);

    EXPECT_TRUE(edit::lookup_per_asset_styles(db.pool(), {})->empty());

    std::vector<std::string> paths;
    for (int n = 0; n < 450; ++n) paths.push_back(path_of(n));
    paths.push_back(path_of(4));              // given twice: one entry
    paths.push_back("/elsewhere/IMG_9.CR3");  // not in the library
    auto styles = edit::lookup_per_asset_styles(db.pool(), paths);
    ASSERT_TRUE(styles.ok()) << styles.error().chain();
    std::size_t expected = 0;
    for (int n = 0; n < 450; ++n) {
        const auto it = styles->find(path_of(n));
        if (n % 3 == 0) {
            ASSERT_NE(it, styles->end()) << n;
            EXPECT_EQ(it->second, b) << n;
            ++expected;
        } else if (n % 2 == 0) {
            ASSERT_NE(it, styles->end()) << n;
            EXPECT_EQ(it->second, a) << n;
            ++expected;
        } else {
            EXPECT_EQ(it, styles->end()) << n;  // the photo has no style
        }
    }
    EXPECT_EQ(styles->size(), expected);
}

TEST(AssetStyleLookup, AFailingQueryNamesTheLookup) {
    TestDb db;
    db.exec("DROP TABLE files");
    auto styles = edit::lookup_per_asset_styles(db.pool(), {"/shoot/a.CR3"});
    ASSERT_FALSE(styles.ok());
    EXPECT_EQ(styles.error().message(), "Failed to look up per-asset styles");
}

}  // namespace tavo::engine::operators::asset_style_lookup_test
