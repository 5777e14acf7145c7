// Indexed images resolved to their source files, and a manifest's source files by catalog.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rurerizivo/lrcat_query/source_files.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

using ::testing::HasSubstr;

// Selects literals without a table, so a test sets each column's type and value directly, NULL
// included. The catalog path is fixed because the smart preview folder is derived from it.
Result<LrcatSourceFile> from_row(LrcatConnection& db, const std::string& select) {
    return query_once(db, "SELECT " + select, {}, [](const Row& row) {
        return try_from_lrcat_index_row(row, "/V/Main.lrcat");
    });
}

// The text ends in a comma, so a caller must append further columns. It leaves out
// smart_preview_exists and image_uuid, which the test below supplies.
constexpr const char* kColumns =
    "'/V/Photos/' AS root_path, '2024/' AS folder_path_from_root, 'IMG_1.CR3' AS file_name, "
    "'ABCDEF01-0000' AS file_uuid, 7 AS image_id, 0 AS is_edited_monochrome, "
    "2 AS is_native_monochrome, ";

TEST(SourceFileRow, TheSmartPreviewWinsOnlyWhenRecordedAsOne) {
    auto db = LrcatConnection::open_read_write();
    ASSERT_TRUE(db.ok());
    const std::string uuid = "'0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0' AS image_uuid";
    auto preview = from_row(*db, std::string(kColumns) + "1 AS smart_preview_exists, " + uuid);
    ASSERT_TRUE(preview.ok()) << preview.error().chain();
    EXPECT_EQ(preview->file_type, LrcatSourceFileType::SmartPreview);
    // "Main.lrcat" gives the folder "Main Smart Previews.lrdata". Below it come the first
    // character of file_uuid, "A", then its first four, "ABCD", then the whole uuid as the file
    // name.
    EXPECT_EQ(preview->file_path, "/V/Main Smart Previews.lrdata/A/ABCD/ABCDEF01-0000.dng");
    EXPECT_EQ(preview->image_id, 7);
    EXPECT_FALSE(preview->is_edited_monochrome);
    // The column holds 2 and still reads as true, unlike smart_preview_exists, where 2 does not
    // count as a preview.
    EXPECT_TRUE(preview->is_native_monochrome);
    EXPECT_EQ(preview->image_uuid.to_hyphenated(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // With 0 and 2 alike the path is root, folder and file name joined: "/V/Photos/" + "2024/" +
    // "IMG_1.CR3".
    for (const char* flag : {"0", "2"}) {
        auto raw =
            from_row(*db, std::string(kColumns) + flag + " AS smart_preview_exists, " + uuid);
        ASSERT_TRUE(raw.ok()) << raw.error().chain();
        EXPECT_EQ(raw->file_type, LrcatSourceFileType::Raw);
        EXPECT_EQ(raw->file_path, "/V/Photos/2024/IMG_1.CR3");
    }
    EXPECT_THAT(debug_text(*preview), HasSubstr("LrcatSourceFile { image_id: 7, image_uuid: "));
    EXPECT_THAT(debug_text(*preview), HasSubstr("file_type: SmartPreview"));

    // The index in the message counts from 0, so file_name, the third column selected, is index 2.
    // The preview flag is 0 here, so the file name is needed for the path.
    auto null_name = from_row(*db,
                              "'/V/' AS root_path, '' AS folder_path_from_root, NULL AS "
                              "file_name, 1 AS image_id, 0 AS smart_preview_exists, 'x' AS "
                              "image_uuid, 0 AS is_edited_monochrome, 0 AS is_native_monochrome");
    ASSERT_FALSE(null_name.ok());
    EXPECT_EQ(null_name.error().message(), "Invalid column type Null at index: 2, name: file_name");
    // file_uuid becomes part of the preview's path, so a value with ".." and a slash must fail the
    // row instead of leading out of the preview folder.
    auto bad_uuid = from_row(*db,
                             "'../x' AS file_uuid, 1 AS image_id, 1 AS smart_preview_exists, "
                             "'x' AS image_uuid, 0 AS is_edited_monochrome, 0 AS "
                             "is_native_monochrome");
    ASSERT_FALSE(bad_uuid.ok());
}

TEST(SourceFileRow, ImageUuidsParseOrDeriveTheSameValueEveryTime) {
    const auto plain = image_uuid_from_text("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // Braces, upper case and absent hyphens are only other spellings of the same 128 bits, so the
    // three texts compare equal.
    EXPECT_EQ(image_uuid_from_text("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"), plain);
    EXPECT_EQ(image_uuid_from_text("0F1E2D3C4B5A69788796A5B4C3D2E1F0"), plain);
    const auto derived = image_uuid_from_text("not a uuid");
    EXPECT_EQ(derived, image_uuid_from_text("not a uuid"));
    EXPECT_NE(derived, image_uuid_from_text("not a uuid either"));
    // Version 5 is the name-based kind, a hash of the text, so an image whose id is no uuid keeps
    // the same derived one from run to run.
    EXPECT_EQ(derived.version(), 5);
    // As Python's uuid.uuid5(uuid.NAMESPACE_OID, "1.3.6.1") gives it.
    EXPECT_EQ(image_uuid_from_text("1.3.6.1").to_hyphenated(),
              "1447fa61-5277-5fef-a9b3-fbc6e44f4af3");
}

// The catalogs are inserted as 3, 1, 2 and the first catalog's images as 20, 10, so the order
// expected below cannot come from insertion order.
TEST(SourceFilesByLrcat, ByCatalogIdThenImageId) {
    auto db = LrcatConnection::open_read_write();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        execute_batch(*db,
                      "CREATE TABLE lrcats (id INTEGER, path TEXT);"
                      "CREATE TABLE lrcat_folders (lrcat_id, root_path, path_from_root, id);"
                      "CREATE TABLE lrcat_images (lrcat_id, folder_id, file_name, "
                      "file_uuid, image_id, image_uuid, smart_preview_exists, "
                      "is_edited_monochrome, is_native_monochrome);"
                      "INSERT INTO lrcats VALUES (3, '/B/Second.lrcat'), (1, "
                      "'/A/First.lrcat'), (2, '/C/Empty.lrcat');"
                      // Folder 5 exists in both catalogs: images match their own.
                      "INSERT INTO lrcat_folders VALUES (1, '/A/', 'x/', 5), (3, '/B/', "
                      "'y/', 5);"
                      "INSERT INTO lrcat_images VALUES (1, 5, 'b.CR3', 'U1', 20, 'u20', 0, "
                      "0, 0), (1, 5, 'a.CR3', 'U2', 10, 'u10', 0, 1, 0), (3, 5, 'c.CR3', "
                      "'FFFFF', 10, 'u10b', 1, 0, 0), (3, 9, 'gone.CR3', 'U4', 11, 'u11', "
                      "0, 0, 0);")
            .ok());
    auto sources = get_source_files_by_lrcat(*db);
    ASSERT_TRUE(sources.ok()) << sources.error().chain();
    // Catalog 2 has no images and is still listed, with an empty file list.
    ASSERT_EQ(sources->size(), 3u);
    EXPECT_EQ((*sources)[0].lrcat_path, "/A/First.lrcat");
    ASSERT_EQ((*sources)[0].files.size(), 2u);
    EXPECT_EQ((*sources)[0].files[0].file_path, "/A/x/a.CR3");
    EXPECT_TRUE((*sources)[0].files[0].is_edited_monochrome);
    EXPECT_EQ((*sources)[0].files[1].file_path, "/A/x/b.CR3");
    EXPECT_EQ((*sources)[1].lrcat_path, "/C/Empty.lrcat");
    EXPECT_TRUE((*sources)[1].files.empty());
    // Image 11 points to folder 9, which has no row, so it is left out without failing the query.
    ASSERT_EQ((*sources)[2].files.size(), 1u);
    // The five-character uuid shows the cut: "F", then "FFFF", then all of "FFFFF".
    EXPECT_EQ((*sources)[2].files[0].file_path, "/B/Second Smart Previews.lrdata/F/FFFF/FFFFF.dng");

    // One image without a uuid, here in catalog 1, fails the whole result, so a caller never gets
    // a list that is silently short.
    ASSERT_TRUE(
        execute_batch(*db, "UPDATE lrcat_images SET image_uuid = NULL WHERE image_id = 20;").ok());
    EXPECT_FALSE(get_source_files_by_lrcat(*db).ok());
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
