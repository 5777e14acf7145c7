#include "data/asset.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "data/jsonapi_resource.hpp"
#include "data/pre_edit_style.hpp"
#include "test_support.hpp"

namespace tavo::data {
namespace {

using testing::at;
using testing::uuid;

TEST(AssetStatusTest, ConvertsStoredIntegers) {
    struct Case {
        std::int64_t stored;
        bool ok;
        std::uint32_t bits;
    };
    for (const Case& c : {
             Case{0, true, 0},
             Case{7, true, 0x7},
             Case{0x1f, true, 0x1f},
             Case{-2147483641, true, 0x80000007u},
             Case{static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min()), true,
                  0x80000000u},
             Case{32, false, 0},
             Case{0x40000000, false, 0},
             Case{-1, false, 0},
             Case{std::int64_t{1} << 32, false, 0},
         }) {
        auto status = AssetStatus::try_from(c.stored);
        ASSERT_EQ(status.ok(), c.ok) << c.stored;
        if (c.ok) {
            EXPECT_EQ(status->bits(), c.bits);
            EXPECT_EQ(status->to_i32(), static_cast<std::int32_t>(c.stored));
        } else {
            EXPECT_EQ(status.error().message(),
                      "Unknown (Asset) ScanStatus value " + std::to_string(c.stored));
        }
    }
    EXPECT_EQ(AssetStatus::COMPLETED_WITH_ERROR.to_i32(), -2147483641);
    EXPECT_EQ(*AssetStatus::try_from(-2147483641), AssetStatus::COMPLETED_WITH_ERROR);
    EXPECT_EQ(AssetStatus::METADATAREAD | AssetStatus::ASSESSED, AssetStatus::COMPLETE);
    EXPECT_TRUE(AssetStatus::COMPLETED_WITH_ERROR.contains(AssetStatus::COMPLETE));
    EXPECT_EQ(AssetStatus::COMPLETE.without(AssetStatus::FACES_ASSESSED),
              AssetStatus::METADATA_AND_FACES_FOUND);
}

TEST(ProjectStatusTest, AcceptsOnlyValuesBelow512) {
    EXPECT_EQ(ProjectStatus::try_from(511)->bits(), 511u);
    EXPECT_EQ(ProjectStatus::try_from(0x16f)->bits(), ProjectStatus::COMPLETE.bits());
    for (std::int64_t bad : {512, 1024, -1}) {
        auto status = ProjectStatus::try_from(bad);
        ASSERT_FALSE(status.ok()) << bad;
        EXPECT_EQ(status.error().message(),
                  "Unknown (Project) ScanStatus value " + std::to_string(bad));
    }
    EXPECT_EQ(ProjectStatus::SCANNED | ProjectStatus::PEOPLE, ProjectStatus::COMPLETE);
}

TEST(StatusDebugTest, NamesFlagsWithoutRepeatingParts) {
    EXPECT_EQ(AssetStatus::UNDEFINED.debug(), "AssetStatus(UNDEFINED)");
    EXPECT_EQ(AssetStatus::ML_UPLOADED.debug(), "AssetStatus(ML_UPLOADED)");
    EXPECT_EQ(AssetStatus::COMPLETE.debug(),
              "AssetStatus(METADATAREAD | FACES_FOUND_AND_SCENE_ASSESSED | FACES_ASSESSED)");
    EXPECT_EQ(AssetStatus::COMPLETED_WITH_ERROR.debug(),
              "AssetStatus(METADATAREAD | FACES_FOUND_AND_SCENE_ASSESSED | FACES_ASSESSED | "
              "COMPLETED_WITH_ERROR)");
    // The top bit alone is covered by no name.
    EXPECT_EQ(AssetStatus::try_from(-2147483647)->debug(),
              "AssetStatus(METADATAREAD | 0x80000000)");
    EXPECT_EQ(ProjectStatus::try_from(0x90)->debug(), "ProjectStatus(ARCHIVED | FAILED)");
    EXPECT_EQ(ProjectStatus::try_from(0x200 - 1)->debug(),
              "ProjectStatus(DISCOVERED | METADATAREAD | ASSESSED | SCENES | PRE_EDIT | "
              "DUPLICATES | PEOPLE | ARCHIVED | FAILED)");
}

TEST(FileTypeTest, CodesAndNamesRoundTrip) {
    const std::pair<int, const char*> table[] = {
        {0, "Unknown"}, {1, "RAW"}, {2, "JPEG"}, {3, "Sidecar"}, {4, "HEIF"}};
    for (const auto& [code, name] : table) {
        auto from_code = FileType::try_from(code);
        ASSERT_TRUE(from_code.ok());
        EXPECT_EQ(from_code->name(), name);
        auto from_name = FileType::from_name(name);
        ASSERT_TRUE(from_name.ok());
        EXPECT_EQ(from_name->code(), code);
    }
    EXPECT_EQ(FileType::try_from(5).error().message(), "Unknown FileType value 5");
    EXPECT_EQ(FileType::try_from(-1).error().message(), "Unknown FileType value -1");
    for (const char* bad : {"jpeg", "raw", "Raw", "JPG", "", " RAW"}) {
        auto type = FileType::from_name(bad);
        ASSERT_FALSE(type.ok()) << bad;
        EXPECT_EQ(type.error().message(), std::string("Unknown FileType value ") + bad);
    }
}

TEST(RotationTest, OnlyExifCodesOneToEight) {
    const char* names[] = {"None",         "MirrorH", "CW180",       "MirrorV",
                           "CW270MirrorV", "CW90",    "CW90MirrorV", "CW270"};
    for (int code = 1; code <= 8; ++code) {
        auto r = Rotation::try_from(code);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->code(), code);
        EXPECT_EQ(r->name(), names[code - 1]);
    }
    for (int bad : {0, 9, -6}) {
        EXPECT_EQ(Rotation::try_from(bad).error().message(),
                  "Unknown Rotation value " + std::to_string(bad));
    }
}

Asset full_asset() {
    Asset a;
    a.id = uuid(testing::kIdA);
    a.project_id = uuid(testing::kIdB);
    a.status = AssetStatus::COMPLETE;
    a.path = "/shoot/IMG_0001";
    a.capture_time = at("2024-06-01T14:03:22.250");
    a.color = "red";
    a.rating = 3;
    a.rotation = Rotation::CW90;
    a.tagged = true;
    a.hide = false;
    a.model = "Canon EOS R";
    a.serial = "123";
    a.lens = "RF 50mm";
    a.pseudo_index = 42;
    a.crop_left = 0.0f;
    a.crop_top = 0.25f;
    a.crop_right = 1.0f;
    a.crop_bottom = 0.75f;
    a.crop_angle = -1.5f;
    a.hot_point_x = 0.5f;
    a.hot_point_y = 0.1f;
    a.hot_point_heat = 3.0f;
    a.iso = 0.1f;
    a.sobel_score = 1.5f;
    a.laplacian_global = 2.0f;
    a.gradient_coherence = 0.5f;
    a.style = PreEditStyle{uuid(testing::kIdC), uuid(testing::kIdD)};
    return a;
}

TEST(AssetSerializeTest, WritesEveryAttribute) {
    EXPECT_EQ(
        testing::text(full_asset().serialize()),
        R"({"attributes":{"capture_time":"2024-06-01T14:03:22","color":"red",)"
        R"("crop":{"angle":-1.5,"bottom":0.75,"left":0.0,"right":1.0,"top":0.25},"hide":false,)"
        R"("hot_point":{"heat":3.0,"x":0.5,"y":0.10000000149011612},"iso":0.10000000149011612,)"
        R"("lens":"RF 50mm","model":"Canon EOS R","path":"/shoot/IMG_0001",)"
        R"("pseudo_capture_index":42,"rating":3,"rotation":6,"saliency_sharpness":)"
        R"({"gradient_coherence":0.5,"laplacian_global":2.0,"sobel_score":1.5},"serial":"123",)"
        R"("status":7,"style":{"model_id":"01234567-89ab-4cde-8f01-23456789abcd",)"
        R"("style_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},"tagged":true},)"
        R"("id":"67e5504410b1426f9247bb680e5fe0c8","relationships":{"project":{"data":)"
        R"({"id":"11111111222243338444555555555555","type":"project"}}},"type":"asset"})");
}

TEST(AssetSerializeTest, LeavesOutAbsentAndIncompleteGroups) {
    Asset a;
    a.id = uuid(testing::kIdA);
    a.project_id = uuid(testing::kIdB);
    a.status = AssetStatus::COMPLETED_WITH_ERROR;
    a.path = "/p";
    a.crop_left = a.crop_top = a.crop_right = a.crop_bottom = 1.0f;  // no angle
    a.hot_point_x = a.hot_point_y = 1.0f;                            // no heat
    a.sobel_score = 1.0f;
    a.iso = std::numeric_limits<float>::quiet_NaN();
    a.style = PreEditStyle{uuid(testing::kIdC), std::nullopt};
    EXPECT_EQ(testing::text(a.serialize()),
              R"({"attributes":{"iso":null,"path":"/p","status":2147483655,)"
              R"("style":{"style_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}},)"
              R"("id":"67e5504410b1426f9247bb680e5fe0c8","relationships":{"project":{"data":)"
              R"({"id":"11111111222243338444555555555555","type":"project"}}},"type":"asset"})");

    // Non-finite members of a complete group are null.
    a.crop_angle = std::numeric_limits<float>::infinity();
    const auto crop = a.serialize().attributes.at("crop");
    EXPECT_TRUE(crop.at("angle").is_null());
    EXPECT_EQ(crop.at("left"), 1.0);
}

TEST(IngestAssetJsonTest, WritesTheSharedAttributesWithoutRelationships) {
    IngestAsset a;
    a.id = uuid(testing::kIdA);
    a.status = AssetStatus::METADATAREAD;
    a.path = "/card/DCIM/IMG_1";
    a.capture_time = at("2023-12-31T23:59:59");
    a.rating = -1;
    a.rotation = Rotation::None;
    a.hide = true;
    a.lens = "L";
    EXPECT_EQ(testing::text(ingest_asset_json(a)),
              R"({"attributes":{"capture_time":"2023-12-31T23:59:59","hide":true,"lens":"L",)"
              R"("path":"/card/DCIM/IMG_1","rating":-1,"rotation":1,"status":1},)"
              R"("id":"67e5504410b1426f9247bb680e5fe0c8","type":"asset"})");
}

TEST(DebugTextTest, FileShowsHashPrefixAndAbsentValues) {
    File f;
    f.id = uuid(testing::kIdA);
    f.asset_id = uuid(testing::kIdB);
    f.path = "/p/IMG_1.CR3";
    f.file_type = FileType::RAW;
    f.hash = std::vector<std::uint8_t>{0x0a, 0xff, 0x01, 0x00, 0x10, 0xab, 0xcd, 0xef};
    f.hash->resize(20, 0x77);
    f.modified = at("2024-01-02T03:04:05.5");
    EXPECT_EQ(f.debug(),
              "File { id: Uuid { wrapped: 67e55044-10b1-426f-9247-bb680e5fe0c8 }, asset_id: Uuid "
              "{ wrapped: 11111111-2222-4333-8444-555555555555 }, path: \"/p/IMG_1.CR3\", type: "
              "RAW, hash: aff1010ab…, modified: 2024-01-02 03:04:05.500, style_id: None }");
    f.hash = std::vector<std::uint8_t>{};
    f.modified.reset();
    f.style_id = uuid(testing::kIdC);
    EXPECT_NE(f.debug().find("hash: …, modified: None, style_id: Uuid { wrapped: aaaaaaaa"),
              std::string::npos)
        << f.debug();
    f.hash.reset();
    EXPECT_NE(f.debug().find("hash: None,"), std::string::npos);
}

TEST(DebugTextTest, AssetAndItsWrappers) {
    Asset a;
    a.id = uuid(testing::kIdA);
    a.project_id = uuid(testing::kIdB);
    a.path = "/p";
    a.rotation = Rotation::CW270;
    a.iso = 0.1f;
    const std::string text = a.debug();
    EXPECT_EQ(text.rfind("Asset { id: Uuid { wrapped: 67e55044-10b1-426f-9247-bb680e5fe0c8 }, ", 0),
              0u)
        << text;
    EXPECT_NE(text.find("status: AssetStatus(UNDEFINED), path: \"/p\", capture_time: None"),
              std::string::npos);
    EXPECT_NE(text.find("rotation: Some(CW270)"), std::string::npos);
    EXPECT_NE(text.find("iso: Some(0.1)"), std::string::npos);
    const AssetGroup group{a};
    EXPECT_EQ(group.debug(), "AssetGroup(" + text + ")");
    EXPECT_EQ(UnstyledFiles{group}.debug(), "UnstyledFiles(AssetGroup(" + text + "))");
}

}  // namespace
}  // namespace tavo::data
