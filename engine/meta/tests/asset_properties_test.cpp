#include "engine/meta/asset_properties.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <type_traits>
#include <variant>

#include "base/log.hpp"
#include "engine/meta/xmp_journal.hpp"
#include "image/util.hpp"
#include "query/tests/test_db.hpp"
#include "xmp/file_io.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::meta {
namespace {

using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;
using Change = AssetPropertyChange;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// An 8x8 JPEG from the own encoder.
void write_jpeg(const std::filesystem::path& path);

class AssetPropertiesTest : public ::testing::Test {
  protected:
    AssetPropertiesTest() : engine(main.pool()) {
        main.project(1);
        main.project(9, ", project_type", ", 2");
        stem = dir.path() / "IMG_0001";
        main.asset(2, 1, stem.string());
    }
    void file(int n, const std::string& name, int type) {
        main.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', {})",
                        lit(n), lit(2), (dir.path() / name).string(), type));
    }
    base::Result<void> update(std::vector<Change> changes, const base::Uuid& project = uid(1)) {
        return update_asset_properties(engine, rescan, project, uid(2), changes);
    }

    TestDb main;
    db::EngineDatabase engine;
    ::tavo::db::testing::TempDir dir;
    std::filesystem::path stem;
    std::vector<std::pair<base::Uuid, base::Uuid>> rescans;
    RescanAsset rescan = [this](const base::Uuid& p, const base::Uuid& a) {
        rescans.emplace_back(p, a);
    };
};

TEST_F(AssetPropertiesTest, RawOnlyGetsANewSidecarRecordedAsAFile) {
    file(10, "IMG_0001.CR2", 1);
    write_file(dir.path() / "IMG_0001.CR2", "raw bytes");
    ASSERT_TRUE(
        update({{Change::Rating{"+3"}}, {Change::Tagged{true}}, {Change::Color{"Red"}}}).ok());
    EXPECT_EQ(main.integer("SELECT rating FROM assets"), 3);
    EXPECT_EQ(main.integer("SELECT tagged FROM assets"), 1);
    EXPECT_EQ(main.text("SELECT color FROM assets"), "Red");
    const auto sidecar = read_file(dir.path() / "IMG_0001.xmp");
    EXPECT_THAT(sidecar, HasSubstr("<xmp:Rating>+3</xmp:Rating>"));
    EXPECT_THAT(sidecar, HasSubstr("<xmpDM:good>True</xmpDM:good>"));
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM files WHERE type = 3"), 1);
    EXPECT_EQ(main.text("SELECT path FROM files WHERE type = 3"),
              (dir.path() / "IMG_0001.xmp").string());
    EXPECT_TRUE(rescans.empty());
    // The RAW file itself is never touched.
    EXPECT_EQ(read_file(dir.path() / "IMG_0001.CR2"), "raw bytes");
}

// Stems holding dots: the sidecar written beside "Wed.2023.IMG_1.CR2" is
// "Wed.2023.IMG_1.xmp", and that is the file recorded.
TEST_F(AssetPropertiesTest, NewSidecarOfAStemWithDotsIsRecorded) {
    const std::pair<int, std::string> stems[] = {{3, "Wed.2023.IMG_1"}, {4, "a.b"}};
    for (const auto& [n, stem_name] : stems) {
        SCOPED_TRACE(stem_name);
        main.asset(n, 1, (dir.path() / stem_name).string());
        main.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 1)",
                        lit(10 + n), lit(n), (dir.path() / (stem_name + ".CR2")).string()));
        write_file(dir.path() / (stem_name + ".CR2"), "raw bytes");
        ASSERT_TRUE(update_asset_properties(engine, rescan, uid(1), uid(n),
                                            std::vector<Change>{{Change::Rating{"2"}}})
                        .ok());
        const auto sidecar = dir.path() / (stem_name + ".xmp");
        EXPECT_TRUE(std::filesystem::exists(sidecar));
        EXPECT_EQ(main.text(fmt::format("SELECT path FROM files WHERE type = 3 AND asset_id = {}",
                                        lit(n))),
                  sidecar.string());
    }
}

TEST_F(AssetPropertiesTest, ExistingSidecarInAnotherCaseIsRewrittenAndNotRecordedAgain) {
    file(10, "IMG_0001.CR2", 1);
    file(11, "IMG_0001.XMP", 3);
    write_file(dir.path() / "IMG_0001.XMP", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    ASSERT_TRUE(update({{Change::Rotation{6}}}).ok());
    EXPECT_THAT(read_file(dir.path() / "IMG_0001.XMP"),
                HasSubstr("<tiff:Orientation>6</tiff:Orientation>"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "IMG_0001.xmp"));
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM files"), 2);
    EXPECT_EQ(main.integer("SELECT rotation FROM assets"), 6);
    ASSERT_EQ(rescans.size(), 1u);
    EXPECT_EQ(rescans[0], std::pair(uid(1), uid(2)));
}

TEST_F(AssetPropertiesTest, BadInputFailsBeforeAnythingIsStored) {
    file(10, "IMG_0001.CR2", 1);
    struct Case {
        std::vector<Change> changes;
        base::Uuid project;
        int status;
        const char* message;
        const char* cause;
    };
    const Case cases[] = {
        {{{Change::Color{"Red"}}, {Change::Rating{""}}},
         uid(1),
         400,
         "Failed to parse rating value  as integer",
         "cannot parse integer from empty string"},
        {{{Change::Rating{"3.0"}}},
         uid(1),
         400,
         "Failed to parse rating value 3.0 as integer",
         "invalid digit found in string"},
        {{{Change::Rotation{9}}},
         uid(1),
         400,
         "Rotation value is not a valid EXIF rotation",
         "Unknown Rotation value 9"},
        {{{Change::Color{"Red"}}}, uid(9), 409, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto r = update(c.changes, c.project);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().status(), c.status) << r.error().chain();
        if (c.message) {
            EXPECT_EQ(r.error().message(), c.message);
            ASSERT_NE(r.error().cause(), nullptr);
            EXPECT_EQ(r.error().cause()->message(), c.cause);
        } else {
            EXPECT_EQ(r.error().message(),
                      fmt::format("Project {} is a read-only package", uid(9).to_hyphenated()));
        }
    }
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets WHERE color IS NOT NULL"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "IMG_0001.xmp"));
    EXPECT_TRUE(update({}).ok());
}

TEST_F(AssetPropertiesTest, CorruptSidecarIsKeptAndTheWriteFails) {
    file(10, "IMG_0001.CR2", 1);
    file(11, "IMG_0001.xmp", 3);
    const std::string corrupt = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF crs:Exposure2012";
    write_file(dir.path() / "IMG_0001.xmp", corrupt);
    auto r = update({{Change::Rating{"5"}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to write metadata to file");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "Failed to write metadata to at least one location");
    EXPECT_EQ(read_file(dir.path() / "IMG_0001.xmp"), corrupt);
    // The database change stays.
    EXPECT_EQ(main.integer("SELECT rating FROM assets"), 5);
}

TEST_F(AssetPropertiesTest, JpegUnderTheAssetPathGetsEmbeddedXmpAndHeifASidecar) {
    file(10, "IMG_0001.jpg", 2);
    file(11, "IMG_0001.HEIC", 4);
    write_jpeg(dir.path() / "IMG_0001.jpg");
    write_file(dir.path() / "IMG_0001.HEIC", "heif bytes");
    ASSERT_TRUE(update({{Change::Hide{true}}}).ok());
    auto read =
        xmp::file_io::read_file_xmp(dir.path() / "IMG_0001.jpg", xmp::file_io::kReadOnlyXmp);
    ASSERT_TRUE(read.packet.ok());
    ASSERT_TRUE(read.packet->has_value());
    EXPECT_EQ((*read.packet)->get_bool(xmp::ns::xmp_dm, "good"), false);
    // The HEIF's sidecar is the asset's sidecar and is recorded.
    EXPECT_THAT(read_file(dir.path() / "IMG_0001.xmp"),
                HasSubstr("<xmpDM:good>False</xmpDM:good>"));
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM files WHERE type = 3"), 1);
}

// The values each kind of change is tried with in its text form, absent included. A kind
// whose value is of a new type fails to build here until it is given some.
std::vector<std::optional<std::string>> samples(std::type_identity<std::string>) {
    return {"Red", "+3", "", std::nullopt};
}
std::vector<std::optional<std::int32_t>> samples(std::type_identity<std::int32_t>) {
    return {6, 1, std::nullopt};
}
std::vector<std::optional<bool>> samples(std::type_identity<bool>) {
    return {true, false, std::nullopt};
}
std::vector<std::optional<xmp::LocalDateTime>> samples(std::type_identity<xmp::LocalDateTime>) {
    return {xmp::make_local_date_time(2023, 6, 17, 14, 5, 9, 120), std::nullopt};
}
std::vector<std::optional<xmp::Crop>> samples(std::type_identity<xmp::Crop>) {
    return {xmp::Crop{0.1f, 0.2f, 0.9f, 0.8f, -2.5f}, std::nullopt};
}

// Every kind of change of the table survives the journal's text form with each of its
// values: a kind added to the table is tried here without a line of this test.
TEST(XmpJournal, EveryKindOfChangeKeepsItsTextForm) {
    std::vector<Change> changes;
    xmp::for_each_change_kind([&]<class K>(std::type_identity<K>) {
        using Value = typename decltype(K::value)::value_type;
        for (const auto& value : samples(std::type_identity<Value>{}))
            changes.push_back({K{value}});
    });
    std::set<std::size_t> kinds;
    for (const auto& c : changes) kinds.insert(c.change.index());
    ASSERT_EQ(kinds.size(), std::variant_size_v<Change::Kind>);

    const std::string text = changes_to_text(changes);
    const auto back = changes_from_text(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), changes.size()) << text;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ((*back)[i].change.index(), changes[i].change.index()) << i;
        const std::vector<Change> one = {changes[i]}, again = {(*back)[i]};
        EXPECT_EQ(changes_to_text(again), changes_to_text(one)) << i;
    }
    // Each kind is stored under its name in the table, which marks of earlier engines use.
    xmp::for_each_change_kind([&]<class K>(std::type_identity<K>) {
        EXPECT_THAT(text, HasSubstr(fmt::format("{{\"{}\":", K::kName)));
    });
}

// A list is refused only when it is no list; an entry the journal cannot read (a kind of a
// later engine, a value of the wrong type) is left out and the photo's other changes kept.
TEST(XmpJournal, AnUnreadableEntryLeavesTheOthersOfItsList) {
    struct Case {
        const char* text;
        std::optional<std::size_t> kept;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"{}", std::nullopt},
        {"[{\"rating\": \"4\"", std::nullopt},
        {"[]", 0},
        {"[{\"rating\": 3}]", 0},
        {"[{\"size\": 1}, {\"rating\": \"4\"}]", 1},
        {"[{\"crop\": [1]}, {\"rating\": \"4\"}, {\"color\": \"Red\"}]", 2},
        {"[{\"rating\": \"4\", \"color\": \"Red\"}, {\"hide\": true}]", 1},
    };
    base::log::ScopedCapture capture;
    for (const auto& c : cases) {
        const auto read = changes_from_text(c.text);
        ASSERT_EQ(read.has_value(), c.kept.has_value()) << c.text;
        if (read) EXPECT_EQ(read->size(), *c.kept) << c.text;
    }
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Leaving out a pending XMP change"));
}

// An engine killed between storing a rating and writing it into the photo's sidecar left
// the two disagreeing for good. The change stays recorded until its file is written, and
// the next start applies it again: database and file agree, with the user's last rating.
TEST_F(AssetPropertiesTest, ARatingCutByACrashIsWrittenAgainAtTheNextStart) {
    file(10, "IMG_0001.CR2", 1);
    write_file(dir.path() / "IMG_0001.CR2", "raw bytes");
    const XmpJournal journal(dir.path() / "xmp-pending");
    const std::vector<Change> two = {{Change::Rating{"2"}}};
    ASSERT_TRUE(update_asset_properties(engine, rescan, uid(1), uid(2), two, &journal).ok());
    EXPECT_THAT(read_file(dir.path() / "IMG_0001.xmp"), HasSubstr("<xmp:Rating>2</xmp:Rating>"));
    EXPECT_TRUE(journal.pending().empty());

    // The child has its own connections; it is killed once the database holds the new
    // rating and before any file is written.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto pool = ::tavo::db::build_db_pool(main.path(), TestDb::small_pool());
        if (!pool.ok()) ::_exit(3);
        const db::EngineDatabase own(*pool);
        XmpJournal killed(dir.path() / "xmp-pending");
        killed.after_database_write = [] { ::raise(SIGKILL); };
        const std::vector<Change> five = {{Change::Rating{"5"}}, {Change::Color{"Blue"}}};
        (void)update_asset_properties(own, RescanAsset(), uid(1), uid(2), five, &killed);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(main.integer("SELECT rating FROM assets"), 5);
    EXPECT_THAT(read_file(dir.path() / "IMG_0001.xmp"), HasSubstr("<xmp:Rating>2</xmp:Rating>"));
    ASSERT_EQ(journal.pending().size(), 1u);

    // A change this engine does not know in the mark (one a later engine recorded) leaves
    // the rating and the label of the same mark to be replayed.
    const auto marks = journal.pending();
    const auto mark_text = read_file(marks[0].mark);
    const auto at = mark_text.find("\"changes\":[");
    ASSERT_NE(at, std::string::npos) << mark_text;
    std::filesystem::remove(marks[0].mark);
    write_file(marks[0].mark, mark_text.substr(0, at + 11) + "{\"keywords\":[\"bride\"]}," +
                                  mark_text.substr(at + 11));

    // An unreadable mark (cut while it was being recorded) is dropped with a warning.
    write_file(dir.path() / "xmp-pending" / "00000000000000000000-cut.pending", "{\"proj");
    base::log::ScopedCapture capture;
    EXPECT_EQ(replay_pending_xmp_writes(engine, journal), 1u);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Dropping unreadable pending XMP mark"));
    EXPECT_EQ(main.integer("SELECT rating FROM assets"), 5);
    EXPECT_EQ(main.text("SELECT color FROM assets"), "Blue");
    const auto sidecar = read_file(dir.path() / "IMG_0001.xmp");
    EXPECT_THAT(sidecar, HasSubstr("<xmp:Rating>5</xmp:Rating>"));
    EXPECT_THAT(sidecar, HasSubstr("Blue"));
    EXPECT_TRUE(journal.pending().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "xmp-pending"));
    EXPECT_EQ(replay_pending_xmp_writes(engine, journal), 0u);
}

TEST_F(AssetPropertiesTest, WithoutAnyImageNothingIsWritten) {
    // A JPEG elsewhere is not this photo's file.
    main.exec(fmt::format(
        "INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '/other/x.jpg', 2)", lit(10),
        lit(2)));
    auto r = update({{Change::Color{"Blue"}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(),
              fmt::format("Failed to write metadata to file: No associated image for asset {}, "
                          "can't write metadata",
                          uid(2)));
}

void write_jpeg(const std::filesystem::path& path) {
    image::Rgb8Image pixels;
    pixels.width = 8;
    pixels.height = 8;
    pixels.pixels.assign(8 * 8 * 3, 120);
    auto jpeg = image::encode_jpeg(std::move(pixels), 83);
    ASSERT_TRUE(jpeg.ok());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()),
               static_cast<std::streamsize>(jpeg->size()));
}

}  // namespace
}  // namespace tavo::engine::meta
