#include "data/file_resource.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavo::data {
namespace {

using testing::uuid;

TEST(FileResourceTest, WritesTheServedForm) {
    File file;
    file.id = uuid(testing::kIdA);
    file.asset_id = uuid(testing::kIdB);
    file.path = "/shoot/IMG_1.CR3";
    file.file_type = FileType::RAW;
    EXPECT_EQ(testing::text(file_resource(file)),
              R"({"attributes":{"path":"/shoot/IMG_1.CR3","type":"RAW"},)"
              R"("id":"67e5504410b1426f9247bb680e5fe0c8","relationships":{"asset":{"data":)"
              R"({"id":"11111111222243338444555555555555","type":"asset"}}},"type":"file"})");

    file.file_type = FileType::JPEG;
    file.modified = testing::at("2024-05-01T12:30:45");
    file.style_id = uuid(testing::kIdC);
    const auto res = file_resource(file);
    EXPECT_EQ(res.attributes["type"], "JPEG");
    EXPECT_EQ(res.attributes["modified"], "2024-05-01T12:30:45Z");
    EXPECT_EQ(res.attributes["style_id"], "aaaaaaaabbbb4ccc8dddeeeeeeeeeeee");
}

}  // namespace
}  // namespace tavo::data
