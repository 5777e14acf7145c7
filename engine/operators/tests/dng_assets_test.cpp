// The asset records announced before DNG files are uploaded.

#include <gtest/gtest.h>

#include "engine/operators/edit/dng_assets.hpp"

namespace tavo::engine::operators {
namespace {

TEST(DngAssetRecords, OnePerFileInOrderNamedByItsPath) {
    EXPECT_TRUE(edit::dng_asset_records({}, "{}").empty());

    const auto a = base::Uuid::new_v4();
    const auto b = base::Uuid::new_v4();
    const std::string meta = R"({"style":"warm","count":2})";
    // The second path holds a byte that is not UTF-8; its record is made all the same.
    const auto records = edit::dng_asset_records(
        {{"/training data/Ceremony/IMG_0001.dng", a}, {std::string("/t/caf\xe9.dng"), b}}, meta);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, a);
    EXPECT_EQ(records[0].name, "/training data/Ceremony/IMG_0001.dng");
    EXPECT_EQ(records[1].id, b);
    EXPECT_EQ(records[1].name, "/t/caf\xEF\xBF\xBD.dng");
    for (const auto& record : records) {
        EXPECT_EQ(record.mimetype, "image/x-adobe-dng");
        EXPECT_EQ(record.hash, std::string(32, '0'));
        EXPECT_EQ(record.meta_json, meta);
    }
}

}  // namespace
}  // namespace tavo::engine::operators
