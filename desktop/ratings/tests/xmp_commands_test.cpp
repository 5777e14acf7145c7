/*
 * Runs the XMP write, read, restore and recovery commands against a real temporary folder and
 * checks the outcome as reply JSON, as file bytes and as tags read back by independent tools. In
 * the fixture tests a rating is first stored through its own command and then written out, because
 * the write request carries only photo ids and options, not stars. Later tests skip the command
 * layer and call the reapply, inspection and ratings-tree functions on photo records built by
 * hand, so that times, sources and ids can be chosen freely. The last groups cover the folder's
 * metadata edits file with its fallback copy, and the decoding of edit recipes from named or
 * positional JSON.
 */
#include "desktop/ratings/xmp_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/commands.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/export/edit_recipe.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/xmp_oracle.hpp"
#include "desktop/xmp/folder_metadata_edits.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call;
using testing::FakeApp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A sidecar another application wrote: its own settings, a comment and its own layout.
constexpr std::string_view kForeignCommandSidecar =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <!-- kept by the other editor -->\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
    "   xmp:Rating=\"1\"\n"
    "   crs:Exposure2012=\"+0.35\"/>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

// The application with a shoot folder holding a RAW+JPEG pair, a lone JPEG with a
// sidecar of another application, and one file name in two subfolders.
class XmpCommands : public ::testing::Test {
  protected:
    // States must be registered before access is granted, since the grant goes into the shared
    // state that registration returns. Files are in place before any command runs, so the first
    // command to list the folder finds them.
    void SetUp() override {
        shared = register_desktop_states(app->states(), /*start_threads=*/false);
        const auto jpeg = testing::jpeg_file(testing::ExifFacts{});
        // DUP.JPG sits in two subfolders so that the bare name is ambiguous, while Day1/DUP.JPG
        // and Day2/DUP.JPG each name one photo.
        for (const char* name : {"IMG_1.JPG", "IMG_2.JPG", "Day1/DUP.JPG", "Day2/DUP.JPG"})
            write_file(shoot() / name, jpeg);
        // Shares its stem with IMG_1.JPG, which makes the two a pair around IMG_1.xmp. The three
        // bytes are no real image, so a test that needs decoded RAW data cannot use this file.
        write_file(shoot() / "IMG_1.CR3", std::string_view("raw"));
        write_file(shoot() / "IMG_2.xmp", kForeignCommandSidecar);
        // Opened in this run, as the page opens a folder before rating in it.
        grant_folder_access(shared->granted_folders, folder());
    }
    fs::path shoot() const { return m_tmp / "Shoot"; }
    std::string folder() const { return shoot().string(); }

    // Fills in the folder path on each call, replacing one already in the arguments. Tests of a
    // bad path therefore use call directly.
    testing::Reply run(const std::string& name, json args) {
        args["folderPath"] = folder();
        auto reply = call(app, name, std::move(args));
        // This has to be EXPECT: the ASSERT macros of gtest return without a value and do not
        // compile in a function that returns one. The fallback reply below lets the test go on to
        // its own checks.
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(testing::Reply{});
    }
    // Goes through the save command rather than the store, so the value passes the same checks as
    // one from the page. Stars may be out of range on purpose: 7 is accepted here and comes out as
    // 5 in the sidecar.
    void rate(const std::string& id, int stars, const std::string& label) {
        const auto r = run("save_photo_rating", {{"photoId", id},
                                                 {"stars", stars},
                                                 {"pickFlag", 1},
                                                 {"colorLabel", label},
                                                 {"quickBin", 0}});
        // A failure here leaves only this helper; the calling test carries on with its next line.
        ASSERT_TRUE(r.outcome.ok()) << r.text();
    }
    // Every file below the shoot folder, with its bytes.
    std::map<std::string, std::string> files() const {
        // A map keyed by relative path makes two snapshots comparable whatever order the directory
        // walk takes. Folders are not recorded, so an added empty folder would go unnoticed.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(shoot()))
            if (e.is_regular_file()) out[fs::relative(e.path(), shoot()).string()] = read_file(e);
        return out;
    }

    // Declared first and so destroyed last: the application and its shared state are gone before
    // the folder they worked in.
    TempDir m_tmp;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<AppSharedState> shared;
};

// One request mixes good and bad items in both accepted forms, objects with named fields and
// arrays read by position, so that the routing of each photo is checked beside the others.
TEST_F(XmpCommands, WriteMirrorsRatingsAndMetadataIntoTheRightSidecars) {
    rate("IMG_1.JPG", 7, "red");
    rate("IMG_2.JPG", 2, "None");
    rate("Day2/DUP.JPG", 3, "green");
    const auto r =
        run("write_photo_metadata_to_xmp",
            {{"items", json::array({{{"photo_id", "IMG_1.JPG"}, {"recipe", {{"exposure", 1.5}}}},
                                    {{"photo_id", "IMG_9.JPG"}},
                                    json::array({"IMG_2.JPG"}),
                                    {{"photo_id", "DUP.JPG"}},
                                    {{"photo_id", "Day1/DUP.JPG"}, {"ratings", false}},
                                    {{"photo_id", "Day2/DUP.JPG"}}})}});
    // Photos that cannot be resolved do not fail the command; they are listed in its answer while
    // the rest are written.
    ASSERT_TRUE(r.outcome.ok()) << r.text();
    // The four written are IMG_1.JPG, IMG_2.JPG, Day1/DUP.JPG and Day2/DUP.JPG. The failures keep
    // the order of the request, and object keys compare reliably as text because nlohmann's
    // default object sorts them.
    EXPECT_EQ(r.outcome->dump(),
              json({{"failed",
                     {{{"error", "Không tìm thấy ảnh IMG_9.JPG trong thư mục đang mở"},
                       {"photo_id", "IMG_9.JPG"}},
                      {{"error", "Tên ảnh DUP.JPG trùng ở nhiều thư mục con, cần mã ảnh đầy đủ"},
                       {"photo_id", "DUP.JPG"}}}},
                    {"written", 4}})
                  .dump());

    // A lone JPEG keeps its stars and label in its own packet and gets no sidecar; one that
    // has a sidecar already has both say the same.
    const auto lone = testing::exiftool_read(shoot() / "Day2/DUP.JPG");
    EXPECT_EQ(lone.value("XMP-xmp:Rating", json()), 3);
    // Labels are matched without regard to case and written in one spelling: "green" was stored,
    // "Green" comes out.
    EXPECT_EQ(lone.value("XMP-xmp:Label", json()), "Green");
    EXPECT_FALSE(fs::exists(shoot() / "Day2/DUP.xmp"));
    EXPECT_EQ(testing::exiftool_read(shoot() / "IMG_2.JPG").value("XMP-xmp:Rating", json()), 2);

    // The JPEG without a sidecar of its own writes into its RAW partner's, capped at 5.
    const auto pair = testing::exiftool_read(shoot() / "IMG_1.xmp");
    EXPECT_EQ(pair.value("XMP-xmp:Rating", json()), 5);
    EXPECT_EQ(pair.value("XMP-xmp:Label", json()), "Red");
    // A JPEG beside a RAW file has two possible sidecars: IMG_1.xmp, shared through the stem, and
    // IMG_1.JPG.xmp, its own. A plain rating must use the first and not create the second.
    EXPECT_FALSE(fs::exists(shoot() / "IMG_1.JPG.xmp"));
    EXPECT_EQ(read_file(shoot() / "IMG_1.xmp").find("Exposure"), std::string::npos)
        << "a recipe never reaches the sidecar";

    // The other application's sidecar: backed up once, only the rating and label changed.
    EXPECT_EQ(read_file(shoot() / "IMG_2.xmp.bak"), kForeignCommandSidecar);
    // Searched as raw text, because a tag reader would not show whether the comment and the
    // foreign attribute kept their form. The rating is changed as an attribute, from "1" to "2",
    // and is not added a second time as an element.
    const std::string written = read_file(shoot() / "IMG_2.xmp");
    EXPECT_EQ(testing::xmp_toolkit_refusal(written), std::nullopt);
    EXPECT_NE(written.find("crs:Exposure2012=\"+0.35\""), std::string::npos);
    EXPECT_NE(written.find("<!-- kept by the other editor -->"), std::string::npos);
    EXPECT_NE(written.find("xmp:Rating=\"2\""), std::string::npos);
    // No label is no property: another editor reads an empty one as a colour.
    EXPECT_EQ(written.find("xmp:Label"), std::string::npos);

    // Without ratings a missing sidecar is still made, holding no rating.
    const std::string bare = read_file(shoot() / "Day1/DUP.xmp");
    // Day1/DUP.JPG was never rated and its item also turns ratings off, yet it counts as written,
    // so a file has to exist and has to be valid XMP.
    EXPECT_EQ(bare.find("xmp:Rating"), std::string::npos);
    EXPECT_EQ(testing::xmp_toolkit_refusal(bare), std::nullopt);

    // With metadata the JPEG writes its own sidecar, never the partner's.
    const auto meta = run(
        "write_photo_metadata_to_xmp",
        {{"items",
          json::array({json::array(
              {"IMG_1.JPG", nullptr, true, {{"title", "Vows"}, {"keywords", "aisle, rings"}}})})}});
    // The item was given by position: photo id, recipe, ratings flag, metadata. The null in second
    // place stands for no recipe and is needed to reach the later fields.
    ASSERT_TRUE(meta.outcome.ok()) << meta.text();
    EXPECT_EQ((*meta.outcome)["written"], 1);
    const auto own = testing::exiftool_read(shoot() / "IMG_1.JPG.xmp");
    EXPECT_EQ(own.value("XMP-dc:Title", json()), "Vows");
    // Keywords arrive as one string and are split at the comma with the blanks around them
    // removed, so "aisle, rings" becomes two subjects.
    EXPECT_EQ(own.value("XMP-dc:Subject", json()), json::array({"aisle", "rings"}));
    EXPECT_EQ(own.value("XMP-xmp:Rating", json()), 5);
    // A missing tag yields the default, a null JSON value, so this proves that the title did not
    // leak into the sidecar shared with the RAW file.
    EXPECT_EQ(testing::exiftool_read(shoot() / "IMG_1.xmp").value("XMP-dc:Title", json()), json());

    // A second write keeps the backup of the first.
    rate("IMG_2.JPG", 4, "Blue");
    ASSERT_TRUE(
        run("write_photo_metadata_to_xmp", {{"items", json::array({{{"photo_id", "IMG_2.JPG"}}})}})
            .outcome.ok());
    // By now the sidecar holds the 2 stars of the first write. Backing it up again would replace
    // the other application's original with our own output, and a restore could no longer bring it
    // back.
    EXPECT_EQ(read_file(shoot() / "IMG_2.xmp.bak"), kForeignCommandSidecar);
    EXPECT_EQ(testing::exiftool_read(shoot() / "IMG_2.xmp").value("XMP-xmp:Label", json()), "Blue");
}

// Photos are handled independently: the blocked one comes first in the list, so the second is
// written only if the loop goes on after a failure.
TEST_F(XmpCommands, AFailedSidecarIsReportedAndTheOthersAreStillWritten) {
    rate("IMG_2.JPG", 4, "Green");
    fs::create_directories(shoot() / "IMG_1.xmp");  // in the way of the pair's sidecar
    const auto r =
        run("write_photo_metadata_to_xmp",
            {{"items", json::array({{{"photo_id", "IMG_1.JPG"}}, {{"photo_id", "IMG_2.JPG"}}})}});
    ASSERT_TRUE(r.outcome.ok()) << r.text();
    EXPECT_EQ((*r.outcome)["written"], 1);
    ASSERT_EQ((*r.outcome)["failed"].size(), 1u);
    EXPECT_EQ((*r.outcome)["failed"][0]["photo_id"], "IMG_1.JPG");
    EXPECT_THAT((*r.outcome)["failed"][0]["error"].get<std::string>(),
                ::testing::StartsWith("Không"));
    // The failed write must not clear away what stands at its target path, even when that is not a
    // file.
    EXPECT_TRUE(fs::is_directory(shoot() / "IMG_1.xmp"));
    EXPECT_EQ(testing::exiftool_read(shoot() / "IMG_2.xmp").value("XMP-xmp:Rating", json()), 4);
}

TEST_F(XmpCommands, MalformedItemsFailTheWholeWriteAndTouchNothing) {
    // Taken before the first bad request, so that one comparison at the end covers sidecars,
    // backups and the JPEG bytes across all the requests.
    const auto before = files();
    // Each list breaks one rule: a null flag, a numeric id, a missing id, an empty array, five
    // values for four fields, a number given as text, a word for a number, a bare string. In two
    // of them a valid item comes first, which shows that the whole list is decoded before anything
    // is written.
    const json bad[] = {
        json::array({{{"photo_id", "IMG_1.JPG"}, {"ratings", nullptr}}}),
        json::array({{{"photo_id", 7}}}),
        json::array({{{"ratings", true}}}),
        json::array({{{"photo_id", "IMG_1.JPG"}}, json::array()}),
        json::array({{{"photo_id", "IMG_1.JPG"}},
                     json::array({"IMG_2.JPG", nullptr, true, nullptr, nullptr})}),
        json::array({{{"photo_id", "IMG_1.JPG"}, {"recipe", {{"exposure", "1"}}}}}),
        json::array({{{"photo_id", "IMG_1.JPG"}, {"metadata", {{"iso", "fast"}}}}}),
        json::array({"IMG_1.JPG"}),
    };
    for (const json& items : bad) {
        const auto r = run("write_photo_metadata_to_xmp", {{"items", items}});
        ASSERT_FALSE(r.outcome.ok()) << items.dump();
        EXPECT_THAT(r.text(), ::testing::StartsWith("invalid args `items`")) << items.dump();
    }
    EXPECT_EQ(files(), before);
}

// An empty request is not a shortcut: the folder is still checked and listed, so a bad path is
// refused even when there is nothing to do.
TEST_F(XmpCommands, EmptyListsStillOpenTheFolder) {
    const auto w = run("write_photo_metadata_to_xmp", {{"items", json::array()}});
    ASSERT_TRUE(w.outcome.ok()) << w.text();
    EXPECT_EQ(w.outcome->dump(), R"({"failed":[],"written":0})");
    const auto r = run("read_photo_metadata_from_xmp", {{"photoIds", json::array()}});
    ASSERT_TRUE(r.outcome.ok()) << r.text();
    EXPECT_EQ(r.outcome->dump(), "[]");
    // Both commands named the same folder, so they share one cached photo list. A count of 0 would
    // mean that the empty request had returned before opening the folder.
    EXPECT_EQ(shared->photo_list_cache.with([](PhotoListMap& c) { return c.size(); }).value(), 1u);

    auto refused = call(app, "write_photo_metadata_to_xmp",
                        json{{"folderPath", ""}, {"items", json::array()}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->text(), "Đường dẫn thư mục trống");
}

TEST_F(XmpCommands, ReadAnswersEachIdInPlace) {
    // The text is tidied on reading: 2.5 stars round up to 3, and " RED " loses its blanks and
    // takes the standard spelling "Red".
    write_file(shoot() / "IMG_1.xmp", testing::rated_sidecar("2.5", " RED "));
    // Neither value is usable: -1 lies below the star range and "Orange" is not a known label, so
    // both are answered as null while the photo still gets its entry.
    write_file(shoot() / "Day1/DUP.xmp", testing::rated_sidecar("-1", "Orange"));
    write_file(shoot() / "Day2/DUP.xmp", testing::rated_sidecar("6", ""));
    const auto r = run(
        "read_photo_metadata_from_xmp",
        {{"photoIds",
          {"IMG_1.JPG", "Day1/DUP.JPG", "Day2/DUP.JPG", "IMG_1.CR3", "IMG_1.JPG", "nope.JPG"}}});
    ASSERT_TRUE(r.outcome.ok()) << r.text();
    // Answers line up with the request by index, so six ids give six entries, with the repeated
    // IMG_1.JPG answered twice and the unknown id holding its place with an error.
    const auto& items = *r.outcome;
    ASSERT_EQ(items.size(), 6u);
    // The JPEG reads its partner's stars and label, never its metadata.
    EXPECT_EQ(items[0].dump(),
              R"({"photo_id":"IMG_1.JPG","found":true,"stars":3,"color_label":"Red",)"
              R"("recipe_delta":null,"error":null})");
    EXPECT_EQ(items[1]["stars"], nullptr);
    EXPECT_EQ(items[1]["color_label"], nullptr);
    // Reading does not cap as writing does: 6 stars in a sidecar count as no rating, whereas 7
    // stored stars are written as 5.
    EXPECT_EQ(items[2]["stars"], nullptr);
    EXPECT_EQ(items[2]["color_label"], "None");
    EXPECT_EQ(items[4], items[0]);
    EXPECT_EQ(
        items[5].dump(),
        R"({"photo_id":"nope.JPG","found":false,"stars":null,"color_label":null,)"
        R"("recipe_delta":null,"error":"Không tìm thấy ảnh nope.JPG trong thư mục đang mở"})");
}

TEST_F(XmpCommands, RestorePutsBackupsBackOncePerSidecar) {
    rate("IMG_1.JPG", 3, "Green");
    rate("IMG_2.JPG", 5, "Red");
    // Has to be there before the write, since the backup is a copy of what the write finds. These
    // bytes are what the restore must bring back.
    write_file(shoot() / "IMG_1.xmp", testing::rated_sidecar("1", "Blue"));
    ASSERT_TRUE(
        run("write_photo_metadata_to_xmp",
            {{"items", json::array({{{"photo_id", "IMG_1.JPG"}}, {{"photo_id", "IMG_2.JPG"}}})}})
            .outcome.ok());
    // Makes sure that the write changed the sidecar; otherwise the check after the restore would
    // pass without any restore.
    ASSERT_NE(read_file(shoot() / "IMG_2.xmp"), kForeignCommandSidecar);
    // A backup that is not text fails its photo and leaves its sidecar alone.
    write_file(shoot() / "Day1/DUP.xmp", std::string_view("current"));
    // The bytes FF and FE never occur in valid UTF-8, so the backup exists but cannot be read as
    // text.
    write_file(shoot() / "Day1/DUP.xmp.bak", std::string_view("\xFF\xFE bad"));

    const auto r = run("restore_folder_xmp_from_bak", json::object());
    ASSERT_TRUE(r.outcome.ok()) << r.text();
    // IMG_1.JPG and IMG_1.CR3 share IMG_1.xmp; Day2/DUP has no backup.
    EXPECT_EQ((*r.outcome)["written"], 2);
    // Five photos give four outcomes: IMG_1.xmp and IMG_2.xmp are restored, Day2/DUP is skipped
    // and Day1/DUP fails. The second photo of the IMG_1 pair adds to no count.
    EXPECT_EQ((*r.outcome)["skipped"], 1);
    ASSERT_EQ((*r.outcome)["failed"].size(), 1u);
    EXPECT_THAT((*r.outcome)["failed"][0].get<std::string>(),
                ::testing::StartsWith("Day1/DUP.JPG: Đọc .xmp.bak lỗi: "));
    EXPECT_EQ(read_file(shoot() / "IMG_2.xmp"), kForeignCommandSidecar);
    EXPECT_EQ(read_file(shoot() / "IMG_1.xmp"), testing::rated_sidecar("1", "Blue"));
    EXPECT_EQ(read_file(shoot() / "Day1/DUP.xmp"), "current");
    // The backup is copied back, not moved, so the same restore can be run again.
    EXPECT_TRUE(fs::exists(shoot() / "IMG_2.xmp.bak"));
}

TEST_F(XmpCommands, RecoveryCommandsRefuseUnsafeFolders) {
    for (const char* name : {"restore_folder_xmp_from_bak", "inspect_folder_xmp_recovery",
                             "load_folder_metadata_edits"}) {
        // The middle path leads back to the granted folder itself and is still refused: the check
        // looks at the path as written and does not accept ".." even where it resolves to a
        // permitted place.
        for (const std::string& bad :
             {std::string("/"), folder() + "/../Shoot", std::string("relative")}) {
            const auto r = call(app, name, json{{"folderPath", bad}});
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->text(), "Đường dẫn thư mục không hợp lệ") << name << " " << bad;
        }
    }
    const auto r = call(app, "reapply_folder_ratings_to_xmp",
                        json{{"folderPath", "/"}, {"onlyChanged", true}});
    EXPECT_EQ(r->text(), "Đường dẫn thư mục không hợp lệ");
    // The folder is valid here, so the refusal comes from the argument alone: times are whole
    // milliseconds, and 1.5 is rejected instead of being rounded.
    const auto frac =
        call(app, "reapply_folder_ratings_to_xmp",
             json{{"folderPath", folder()}, {"onlyChanged", true}, {"minUpdatedMs", 1.5}});
    EXPECT_THAT(frac->text(), ::testing::StartsWith("invalid args `minUpdatedMs`"));
    const auto save = call(app, "save_folder_metadata_edits",
                           json{{"folderPath", "/"}, {"edits", json::object()}});
    EXPECT_EQ(save->text(), "Đường dẫn thư mục không hợp lệ");
}

// ---- reapply and inspection on records built by hand --------------------------------

PhotoItemMetadata command_record(const fs::path& path, std::string id) {
    // The id is passed separately from the path, so a test can use a folder-relative id such as
    // sub/IMG_1.CR3 or leave it out.
    PhotoItemMetadata p;
    p.id = std::move(id);
    p.file_path = path.string();
    p.file_name = path.filename().string();
    p.stem = path.stem().string();
    // Drops the leading dot, so ".CR3" becomes "CR3". The path must have an extension: substr(1)
    // on an empty string throws std::out_of_range.
    p.ext = path.extension().string().substr(1);
    p.is_raw = is_raw_extension(p.ext);
    return p;
}

// The source defaults to "manual" because inspection reports only such ratings as drift. The
// update time decides the newest-first order, the minimum-time filter and which of two stores
// wins.
SavedPhotoRating stored(std::uint8_t stars, std::int8_t pick, std::string label,
                        std::int64_t updated_ms, std::string source = "manual") {
    return SavedPhotoRating{stars, pick, std::move(label), 0, std::move(source), updated_ms};
}

TEST(XmpReapply, WritesStoredRatingsAsAskedAndCountsTheRest) {
    // RAW files: their sidecars are the ones compared and counted (a lone JPEG keeps its
    // rating in its own packet).
    TempDir tmp;
    const fs::path dir = tmp.path();
    for (const char* n : {"A.CR3", "B.CR3", "C.CR3", "D.CR3", "E.CR3"})
        write_file(dir / n, std::string_view("x"));
    write_file(dir / "A.xmp",
               testing::rated_sidecar("3", "Red"));  // agrees except for the pick flag
    const std::vector<PhotoItemMetadata> photos = {
        command_record(dir / "A.CR3", "A.CR3"), command_record(dir / "B.CR3", "B.CR3"),
        command_record(dir / "C.CR3", "C.CR3"), command_record(dir / "D.CR3", "D.CR3"),
        command_record(dir / "E.CR3", "")};
    const FolderCullState ratings = {
        {"A.CR3", stored(3, -1, "red", 100)},
        {"B.CR3", stored(0, 1, "None", 200)},  // no sidecar, nothing to say
        {"C.CR3", stored(9, 5, "Purple", 300)},
        {"E.CR3", stored(1, 0, "Green", 50)},  // found under its file name
    };

    // Every photo is told as it is done, skipped ones too, so a window can show the progress.
    std::vector<std::pair<std::size_t, std::size_t>> told;
    // With only changed ratings asked for, C is written because it has no sidecar and E likewise.
    // A is left alone because 3 stars and "red" already match its sidecar, and the pick flag has
    // no part in the comparison.
    const auto changed = reapply_ratings_to_xmp(
        photos, ratings, true, std::nullopt,
        [&told](std::size_t done, std::size_t total) { told.emplace_back(done, total); });
    ASSERT_EQ(told.size(), photos.size());
    for (std::size_t i = 0; i < told.size(); ++i)
        EXPECT_EQ(told[i], std::make_pair(i + 1, photos.size()));
    EXPECT_EQ(changed.written, 2u);
    EXPECT_EQ(changed.skipped, 3u);  // A and B agree, D has no rating
    EXPECT_TRUE(changed.failed.empty());
    EXPECT_FALSE(fs::exists(dir / "B.xmp"));
    const auto c = testing::exiftool_read(dir / "C.xmp");
    EXPECT_EQ(c.value("XMP-xmp:Rating", json()), 5);
    EXPECT_EQ(c.value("XMP-xmp:Label", json()), "Purple");

    // Without that filter each stored rating is written, whether or not it agrees: A, B, C and E.
    // B even gets a sidecar for its zero stars, and D is still skipped for want of a rating.
    const auto all = reapply_ratings_to_xmp(photos, ratings, false, std::nullopt);
    EXPECT_EQ(all.written, 4u);
    EXPECT_EQ(all.skipped, 1u);
    EXPECT_TRUE(fs::exists(dir / "B.xmp"));

    // Only C, updated at 300, passes the minimum of 250; the times 100, 200 and 50 fall below it,
    // and those photos count as skipped together with D.
    const auto late = reapply_ratings_to_xmp(photos, ratings, false, 250);
    EXPECT_EQ(late.written, 1u);
    EXPECT_EQ(late.skipped, 4u);
    EXPECT_EQ(reapply_ratings_to_xmp(photos, {}, false, std::nullopt).skipped, photos.size());

    // A sidecar that cannot be written fails its photo under the photo's key.
    fs::create_directories(dir / "D.xmp");
    // D is the only photo rated in this call, so the others are skipped and the single failure has
    // to be its own.
    const auto blocked =
        reapply_ratings_to_xmp(photos, {{"D.CR3", stored(2, 0, "", 1)}}, false, std::nullopt);
    ASSERT_EQ(blocked.failed.size(), 1u);
    EXPECT_THAT(blocked.failed[0], ::testing::StartsWith("D.CR3: "));
}

TEST(XmpReapply, RatingsTreeBringsInSubfolderStores) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    write_file(dir / "sub/IMG_1.CR3", std::string_view("x"));
    // The subfolder's store knows the photo by its bare file name, while the parent's store below
    // uses the path from the parent. The update times, 10 against 5, settle which rating is kept.
    ASSERT_TRUE(
        save_folder_cull_state((dir / "sub").string(), {{"IMG_1.CR3", stored(4, 0, "Yellow", 10)}})
            .ok());
    ASSERT_TRUE(
        save_folder_cull_state(dir.string(), {{"sub/IMG_1.CR3", stored(1, 0, "Red", 5)}}).ok());
    const std::vector<PhotoItemMetadata> photos = {
        command_record(dir / "sub/IMG_1.CR3", "sub/IMG_1.CR3")};
    const auto tree = load_folder_ratings_tree(dir.string(), photos);
    // The subfolder's entry is moved to the parent-relative key; under its bare name the rating
    // would not match the photo's id.
    ASSERT_EQ(tree.count("sub/IMG_1.CR3"), 1u);
    EXPECT_EQ(tree.at("sub/IMG_1.CR3").stars, 4) << "the newer subfolder rating wins";
    const auto s = reapply_ratings_to_xmp(photos, tree, false, std::nullopt);
    EXPECT_EQ(s.written, 1u);
    EXPECT_EQ(testing::exiftool_read(dir / "sub/IMG_1.xmp").value("XMP-xmp:Rating", json()), 4);
}

TEST(XmpInspection, ReportsManualDriftNewestFirstAndBackups) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    std::vector<PhotoItemMetadata> photos;
    FolderCullState ratings;
    // Each photo drifts in the same way, 2 stars and Red against 1 star and Blue in the sidecar.
    // The index serves as update time, so P199 is the newest.
    for (int i = 0; i < 200; ++i) {
        const std::string name = fmt::format("P{:03}.JPG", i);
        write_file(dir / name, std::string_view("x"));
        write_file(dir / fmt::format("P{:03}.xmp", i), testing::rated_sidecar("1", "Blue"));
        photos.push_back(command_record(dir / name, name));
        ratings[name] = stored(2, 0, "Red", i);
    }
    // Agreeing stars and label with another pick flag, an automatic rating, and an
    // unknown sidecar label against "None": none of them is drift.
    const std::string quiet[] = {"Q1.JPG", "Q2.JPG", "Q3.JPG"};
    for (const auto& q : quiet) {
        write_file(dir / q, std::string_view("x"));
        photos.push_back(command_record(dir / q, q));
    }
    write_file(dir / "Q1.xmp", testing::rated_sidecar("3", "Green"));
    // These quiet photos carry the time 999, newer than any of the drifting ones. If one were
    // wrongly reported, it would take the front of the list from P199.
    ratings["Q1.JPG"] = stored(3, 1, "green", 999);
    write_file(dir / "Q2.xmp", testing::rated_sidecar("0", "None"));
    // Stars and label both differ from the sidecar here, so nothing but the source "auto" keeps
    // this photo out of the report.
    ratings["Q2.JPG"] = stored(5, 0, "Red", 999, "auto");
    write_file(dir / "Q3.xmp", testing::rated_sidecar("2", "Orange"));
    ratings["Q3.JPG"] = stored(2, 0, "None", 999);
    write_file(dir / "P005.xmp.bak", std::string_view("old"));
    write_file(dir / "P007.xmp.bak", std::string_view("old"));
    // utimensat takes the access time first and the modification time second. The nanoseconds
    // check the conversion: 123,456,789 ns are cut to 123 ms.
    struct timespec times[2] = {{0, 0}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "P007.xmp.bak").c_str(), times, 0), 0);
    times[1] = {1'600'000'000, 0};
    // P005 gets the older time though it is stamped last, so the latest backup has to be found by
    // comparing modification times and not by the order of writing.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "P005.xmp.bak").c_str(), times, 0), 0);

    const auto report = inspect_xmp_recovery(photos, ratings);
    EXPECT_EQ(report.total_photos, 203u);
    EXPECT_EQ(report.total_xmp, 203u);
    // The count covers all 200 drifting photos, while the list is cut at its limit. From P199 down
    // to P050 that makes 150 entries, so the cut has to come after sorting.
    EXPECT_EQ(report.diff_count, 200u);
    ASSERT_EQ(report.diffs.size(), kMaxRecoveryDiffs);
    EXPECT_EQ(report.diffs.front().photo_id, "P199.JPG");
    EXPECT_EQ(report.diffs.back().photo_id, "P050.JPG");
    EXPECT_EQ(report.bak_count, 2u);
    EXPECT_EQ(report.bak_latest_ms, 1'700'000'000'123);
    const auto j = to_json(report);
    EXPECT_EQ(j["diffs"][0].dump(),
              R"({"photo_id":"P199.JPG","file_name":"P199.JPG","tavo_stars":2,"tavo_label":"Red",)"
              R"("xmp_stars":1,"xmp_label":"Blue","tavo_updated_ms":199})");

    TempDir empty;
    write_file(empty.path() / "A.JPG", std::string_view("x"));
    EXPECT_EQ(
        to_json(inspect_xmp_recovery({command_record(empty.path() / "A.JPG", "A.JPG")}, {})).dump(),
        R"({"total_photos":1,"total_xmp":0,"diff_count":0,"diffs":[],"bak_count":0,)"
        R"("bak_latest_ms":null})");
}

// ---- the folder's metadata edits file ------------------------------------------------

class FolderEditsFile : public XmpCommands {};

TEST_F(FolderEditsFile, SaveLoadRoundTripAndFallback) {
    // The second photo is given by position, with nulls to pass over the first two fields, and its
    // third value, the latitude, is text that must come out as a number. The zero-day offset
    // changes nothing and is dropped on saving.
    const json edits = {
        {"IMG_1.JPG", {{"title", "Vows"}, {"iso", ""}, {"date_offset", {{"days", 0}}}}},
        {"IMG_2.JPG", json::array({nullptr, nullptr, "48.85"})}};
    auto saved = run("save_folder_metadata_edits", {{"edits", edits}});
    ASSERT_TRUE(saved.outcome.ok()) << saved.text();
    EXPECT_EQ(saved.outcome->dump(), R"({"ok":true})");
    const fs::path primary = metadata_edits_primary_path(folder());
    EXPECT_EQ(read_file(primary),
              "{\n  \"IMG_1.JPG\": {\n    \"iso\": \"\",\n    \"title\": \"Vows\"\n  },\n"
              "  \"IMG_2.JPG\": {\n    \"gps_lat\": 48.85\n  }\n}");
    auto loaded = run("load_folder_metadata_edits", json::object());
    ASSERT_TRUE(loaded.outcome.ok()) << loaded.text();
    EXPECT_EQ(loaded.outcome->dump(),
              R"({"IMG_1.JPG":{"iso":"","title":"Vows"},"IMG_2.JPG":{"gps_lat":48.85}})");

    // The folder's cache cannot be written: the application's copy takes the edits and
    // wins the next load; the next save to the folder removes it.
    fs::remove_all(shoot() / ".tavo_cache");
    write_file(shoot() / ".tavo_cache", std::string_view("in the way"));
    ASSERT_TRUE(
        run("save_folder_metadata_edits", {{"edits", {{"A", {{"make", "X"}}}}}}).outcome.ok());
    const fs::path fallback = metadata_edits_fallback_path(folder());
    EXPECT_TRUE(fs::exists(fallback));
    EXPECT_EQ(run("load_folder_metadata_edits", json::object()).outcome->dump(),
              R"({"A":{"make":"X"}})");
    // Once the obstacle is gone the folder can be written again, and the save below recreates the
    // cache folder.
    fs::remove(shoot() / ".tavo_cache");
    // Saving no edits still writes the file and still removes the fallback. If the copy stayed,
    // the next load would prefer it and bring the deleted edits back.
    ASSERT_TRUE(run("save_folder_metadata_edits", {{"edits", json::object()}}).outcome.ok());
    EXPECT_FALSE(fs::exists(fallback));
    EXPECT_EQ(read_file(primary), "{}");
}

TEST_F(FolderEditsFile, BothWritesFailingReportsBothAndChangesNothing) {
    write_file(shoot() / ".tavo_cache", std::string_view("in the way"));
    const fs::path fallback = metadata_edits_fallback_path(folder());
    // With a plain file in the way of the cache and a folder in the way of the copy, neither
    // target can be written, and the save has to report an error.
    fs::create_directories(fallback);  // a folder where the copy would go
    const auto r = run("save_folder_metadata_edits", {{"edits", {{"A", {{"make", "X"}}}}}});
    ASSERT_FALSE(r.outcome.ok());
    // Both causes are joined into one message, so neither hides the other.
    EXPECT_THAT(r.text(), ::testing::HasSubstr("; "));
    EXPECT_EQ(read_file(shoot() / ".tavo_cache"), "in the way");
    EXPECT_TRUE(fs::is_directory(fallback));
    fs::remove_all(fallback);
}

TEST_F(FolderEditsFile, DamagedFilesAreReportedAndLeftInPlace) {
    const fs::path primary = metadata_edits_primary_path(folder());
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"A": {"title": "x", "title": "y"}})", "duplicate field `title`"},
        {R"({"A": {"gps_lat": "north"}})", "gps_lat"},
        {R"([1])", "invalid type"},
        {"{\"A\": {\"title\": \"\xFF\"}}", ""},
        {R"({"A": {}} x)", ""},
    };
    // Each text replaces the one before it, so a load that moved or repaired the file would be
    // caught by the byte comparison at the end of the round.
    for (const auto& [text, detail] : cases) {
        write_file(primary, text);
        const auto r = run("load_folder_metadata_edits", json::object());
        ASSERT_FALSE(r.outcome.ok()) << text;
        EXPECT_THAT(r.text(),
                    ::testing::StartsWith(fmt::format("File {} bị hỏng: ", primary.string())));
        EXPECT_THAT(r.text(), ::testing::HasSubstr(std::string(detail)));
        EXPECT_EQ(read_file(primary), text) << "the damaged file stays where it is";
    }
    write_file(primary, R"({"A": {"keywords": "a, ,b,,c "}, "B": ["2024:01:01 10:00:00"]})");
    const auto ok = read_metadata_edits_file(primary);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    // The first star opens the result and the second the optional inside it. Keywords are split at
    // commas, trimmed, and blank pieces dropped, so "a, ,b,,c " leaves three.
    EXPECT_EQ((**ok).at("A").keywords, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ((**ok).at("B").date_time_original, "2024:01:01 10:00:00");
    // A file that is not there is a success without a value, which keeps "no edits yet" apart from
    // a damaged file.
    EXPECT_FALSE(read_metadata_edits_file(shoot() / "none.json").value().has_value());
}

// ---- the edit recipe -----------------------------------------------------------------

TEST(EditRecipe, DefaultsFormsAndRefusals) {
    const BlendFilmRecipe& d = default_recipe();
    EXPECT_EQ(d.camera_profile_id, "auto");
    EXPECT_EQ(d.tone_response_curve, "Film Standard");
    EXPECT_EQ(d.temp_kelvin, 5500);
    EXPECT_EQ(d.wheel_blending, 50);
    EXPECT_EQ(d.grain_color, 25);
    EXPECT_EQ(d.curves.luma, identity_tone_curve());
    // Absent fields take their defaults in both forms, so an object or an array without entries is
    // a complete recipe.
    EXPECT_EQ(decode_recipe(json::object()).value(), d);
    EXPECT_EQ(decode_recipe(json::array()).value(), d);

    // A whole number is accepted for a fractional field, and naming one curve leaves the other
    // curves at the identity.
    const auto one = decode_recipe({{"exposure", 1}, {"curves", {{"rgb", {{0, 10}, {255, 240}}}}}});
    ASSERT_TRUE(one.ok()) << one.error().message();
    EXPECT_EQ(one->exposure, 1.0f);
    EXPECT_EQ(one->curves.rgb, (ToneCurve{{0, 10}, {255, 240}}));
    EXPECT_EQ(one->curves.r, identity_tone_curve());
    EXPECT_EQ(one->temp_kelvin, 5500);

    // By position: the eighth value is the colour temperature.
    const auto positional = decode_recipe(json::array({"p", "c", "", "", "", 1, 2, 4000}));
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(positional->temp_kelvin, 4000);
    // The array stops after the eighth value, and the fields behind it keep their defaults.
    EXPECT_EQ(positional->tint, 0);

    json too_long = json::array();
    // One value more than there are fields: a short array is filled up with defaults, but a long
    // one is refused, not cut.
    for (std::size_t i = 0; i < kRecipeFieldCount + 1; ++i) too_long.push_back(0);
    // Leaving a field out is allowed, but null is not. The others have a wrong type or length,
    // such as a curve point of three numbers, seven hue values or six curves.
    const json refused[] = {
        {{"exposure", "1"}},
        {{"exposure", nullptr}},
        {{"curves", {{"rgb", {{0, 0, 0}}}}}},
        {{"hsl_hue", {0, 0, 0, 0, 0, 0, 0}}},
        {{"point_colors", {{0, 0, 0, 0, 0, 0, 0, 0}}}},
        {{"curves", json::array({json::array(), json::array(), json::array(), json::array(),
                                 json::array(), json::array()})}},
        too_long,
        "recipe",
    };
    for (const json& r : refused) EXPECT_FALSE(decode_recipe(r).ok()) << r.dump();

    // The exposures 1, 2 and 3 only mark which recipe was picked in the lookups below.
    BlendFilmRecipe by_id = d;
    by_id.exposure = 1;
    BlendFilmRecipe by_name = d;
    by_name.exposure = 2;
    BlendFilmRecipe run = d;
    run.exposure = 3;
    const std::optional<RecipesMap> map =
        RecipesMap{{"a/IMG_1.JPG", by_id}, {"IMG_1.JPG", by_name}};
    // The lookup goes from the most to the least specific: the full id, then the bare file name,
    // then the recipe for the run, and the defaults last. With a/IMG_1.JPG both map keys would fit
    // and the id wins; b/IMG_1.JPG has no entry and falls to the name.
    EXPECT_EQ(recipe_for_photo(map, run, "a/IMG_1.JPG", "IMG_1.JPG").exposure, 1);
    EXPECT_EQ(recipe_for_photo(map, run, "b/IMG_1.JPG", "IMG_1.JPG").exposure, 2);
    EXPECT_EQ(recipe_for_photo(map, run, "IMG_2.JPG", "IMG_2.JPG").exposure, 3);
    EXPECT_EQ(recipe_for_photo(map, std::nullopt, "IMG_2.JPG", "IMG_2.JPG"), d);
}

}  // namespace
}  // namespace tavo::desktop
