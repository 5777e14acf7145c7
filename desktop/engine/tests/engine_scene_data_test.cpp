/*
 * Checks how scene similarities are read from the engine's SQLite database: which photos are
 * paired, how a pair gets its value, and when a kept result is used instead of a new read. The
 * fixture copies a schema that is migrated once, fills the copy through its own connection, and
 * lets the reader open the same file by path. Kept results outlive a single call, so the fixture
 * clears them before and after each test. Many expected values come from descriptors simple enough
 * to work out by hand.
 */
#include "desktop/engine/engine_scene_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;

// Ids are 16 bytes: the project (or asset) number in the last byte, the kind in the first.
std::string hex_id(int kind, int n) { return fmt::format("{:02x}{:028x}{:02x}", kind, 0, n); }
std::string project_hex(int n) { return hex_id(0x10, n); }
std::string asset_hex(int n) { return hex_id(0xa0, n); }

// Big-endian single-precision numbers, as the engine stores identities.
std::string identity_hex(const std::vector<float>& values) {
    std::string out;
    // Printing the bits as one number puts the highest byte first, whatever the machine's own byte
    // order: 1.0f becomes 3F800000.
    for (const float v : values) out += fmt::format("{:08X}", std::bit_cast<std::uint32_t>(v));
    return out;
}

// 32 values (128 bytes): a unit step in `axis`, plus `lean` on the next axis.
std::vector<float> descriptor(int axis, float lean = 0.0f) {
    std::vector<float> v(32, 0.0f);
    v[static_cast<std::size_t>(axis % 32)] = 1.0f;
    v[static_cast<std::size_t>((axis + 1) % 32)] = lean;
    return v;
}

// Similarities are rounded in single precision and then widened, so the expected number has to
// take the same way: 0.4 as a double does not equal the float 0.4 widened.
double as_f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// The engine's schema, migrated once for every test of the run.
const fs::path& migrated_schema() {
    // Both statics are built on the first call, the folder before the file in it, and the folder
    // lasts until the process ends so that later tests can still copy from it.
    static TempDir dir;
    static const fs::path path = [] {
        const fs::path file = dir / "schema.db";
        auto conn = db::open_migration_connection(file.string());
        // EXPECT is used because ASSERT returns without a value, which a function that returns a
        // path cannot do.
        EXPECT_TRUE(conn.ok());
        if (conn.ok()) EXPECT_TRUE(db::run_migrations(*conn).ok());
        return file;
    }();
    return path;
}

// Each test works on its own copy of the database. The writer stays open during the test, as the
// engine's own connection would while the desktop reads.
class SceneData : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_scene_similarity_cache();
        fs::copy_file(migrated_schema(), database);
        auto conn = db::Connection::open(database.string());
        ASSERT_TRUE(conn.ok()) << conn.error().message();
        writer = std::move(*conn);
        // In this mode new rows go to a "-wal" file beside the database first. Tests that depend
        // on the main file's time or on copying that file alone must deal with this themselves.
        exec("PRAGMA journal_mode=WAL");
        // Six projects are enough for the test that gives each of its five cases a project of its
        // own, numbers 2 to 6.
        for (int p = 1; p <= 6; ++p)
            exec(
                fmt::format("INSERT INTO projects (id, created_at, name, path, status, "
                            "generate_previews) VALUES (x'{}', '2024-01-01 10:00:00', 'P{}', "
                            "'/shoot', 0, 0)",
                            project_hex(p), p));
    }
    void TearDown() override { clear_scene_similarity_cache(); }

    // A failed ASSERT leaves this helper only; the test that called it is marked as failed but
    // runs on.
    void exec(const std::string& sql) {
        auto done = writer.exec(sql);
        ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
    }
    // An asset with its file and, when given, an identity of raw bytes (hex).
    void photo(int n, int project, const std::string& path, int minute,
               std::optional<std::string> identity) {
        exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path, capture_time) VALUES "
                        "(x'{}', x'{}', 7, '{}', '2024-06-01 10:{:02}:00')",
                        asset_hex(n), project_hex(project), path, minute));
        exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES (x'{}', x'{}', "
                        "'{}', 1)",
                        hex_id(0xf0, n), asset_hex(n), path));
        if (identity)
            exec(
                fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES (x'{}', "
                            "x'{}')",
                            asset_hex(n), *identity));
    }
    // The similarity is SQL text, so a case can pass a real or an integer literal. The row's id is
    // a * 16 + b, which stays unique and within one byte while both numbers are below 16: 4 and 5
    // give 0x45.
    void duplicate(int a, int b, const std::string& similarity) {
        exec(
            fmt::format("INSERT INTO duplicate_assessments (id, asset_id_a, asset_id_b, "
                        "msms_similarity) VALUES (x'{}', x'{}', x'{}', {})",
                        hex_id(0xd0, a * 16 + b), asset_hex(a), asset_hex(b), similarity));
    }
    // Returns a null json when the read fails, after recording the failure.
    json read(int project = 1) {
        auto result = read_scene_data_from(database, project_hex(project));
        EXPECT_TRUE(result.ok()) << result.error().message();
        return result.ok() ? *result : json();
    }
    // A pair has one key, smaller id first, in whatever order the photos are named. Asset ids
    // differ in their last byte alone, so comparing the numbers orders the ids as well.
    static std::string key(int a, int b) {
        return asset_hex(std::min(a, b)) + ":" + asset_hex(std::max(a, b));
    }

    TempDir dir;
    fs::path database = dir / "data.db";
    db::Connection writer;
};

TEST(SceneProjectId, HexDigitsAloneNameTheProject) {
    const auto plain = parse_project_id("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    ASSERT_TRUE(plain);
    // The bytes stand in the order they are written, without the swapped groups some GUID layouts
    // use.
    EXPECT_EQ((*plain)[0], 0x6F);
    EXPECT_EQ((*plain)[15], 0xFF);
    EXPECT_EQ(parse_project_id("6f9619ff-8b86-d011-b42d-00c04fc964ff"), plain);
    EXPECT_EQ(parse_project_id("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), plain);
    // Other characters are skipped, and exactly 32 hex digits must remain. These have 8, 0, 33
    // and, without the two z's, 28.
    for (const char* bad : {"6F9619FF", "", "6F9619FF-8B86-D011-B42D-00C04FC964FF0",
                            "zz9619FF-8B86-D011-B42D-00C04FC964"}) {
        EXPECT_FALSE(parse_project_id(bad)) << bad;
        // The file does not exist either, and a missing file alone would give an empty answer. The
        // error therefore shows that the id is checked first.
        auto result = read_scene_data_from("/nonexistent/data.db", bad);
        ASSERT_FALSE(result.ok()) << bad;
        EXPECT_EQ(result.error().message(), "Invalid project UUID format");
    }
}

TEST(SceneProjectId, HexIdsAreLowerCaseAndRoundTrip) {
    const auto id = parse_project_id("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    ASSERT_TRUE(id);
    EXPECT_EQ(format_hex_id(*id), "6f9619ff8b86d011b42d00c04fc964ff");
    EXPECT_EQ(parse_project_id(*format_hex_id(*id)), id);
    const std::array<std::uint8_t, 16> zero{};
    EXPECT_EQ(format_hex_id(zero), std::string(32, '0'));
    // An id of any other length than 16 bytes gives no text; the all-zero id above is still a
    // valid one.
    const std::array<std::uint8_t, 15> short_id{};
    EXPECT_FALSE(format_hex_id(short_id));
}

TEST(SceneDatabase, MissingFileOrFolderGivesTheEmptyAnswer) {
    TempDir dir;
    // The second path is the folder itself: something that exists but is no regular file counts as
    // no database, not as an error.
    for (const fs::path& path : {dir / "data.db", fs::path(dir.path())}) {
        auto result = read_scene_data_from(path, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->dump(), R"({"descriptors":{},"pairSimilarities":{}})");
    }
}

TEST(SceneDatabase, AFileThatIsNoDatabaseFailsWithTheLibrarysText) {
    TempDir dir;
    write_file(dir / "data.db", std::string(4096, 'x'));
    auto result = read_scene_data_from(dir / "data.db", "6F9619FF8B86D011B42D00C04FC964FF");
    ASSERT_FALSE(result.ok());
    // Opening is lazy in SQLite: the first statement is where a foreign file shows.
    EXPECT_TRUE(result.error().message().starts_with("Cannot open revera engine database: ") ||
                result.error().message().starts_with("Asset count query failed: "))
        << result.error().message();
    // The reader must leave a file it cannot use exactly as it was.
    EXPECT_EQ(testing::read_file(dir / "data.db"), std::string(4096, 'x'));
}

TEST_F(SceneData, EachPhotoMeetsTheEightThatFollowItInItsFolder) {
    for (int n = 1; n <= 10; ++n)
        photo(n, 1, fmt::format("/shoot/a/IMG_{:02}.CR3", n), n, identity_hex(descriptor(n, 0.5f)));
    // The other folder's photos are taken in between, yet never paired with folder a.
    for (int n = 11; n <= 12; ++n)
        photo(n, 1, fmt::format("/shoot/b/IMG_{}.CR3", n), n, identity_hex(descriptor(n)));
    const json pairs = read()["pairSimilarities"];
    // Ten photos make 45 pairs, and only 1 with 10 lies more than eight apart, which leaves 44.
    // Folder b adds one. Pairs with similarity 0 are listed too, so they count here.
    EXPECT_EQ(pairs.size(), 36u + 8u + 1u);
    EXPECT_FALSE(pairs.contains(key(1, 10)));
    EXPECT_TRUE(pairs.contains(key(2, 10)));
    EXPECT_TRUE(pairs.contains(key(11, 12)));
    EXPECT_FALSE(pairs.contains(key(10, 11)));
    // Neighbours share one axis: (0.5) / (1 + 0.25) = 0.4, in single precision.
    EXPECT_EQ(pairs[key(1, 2)].get<double>(), as_f32(0.4));
    // Two steps apart nothing is shared.
    EXPECT_EQ(pairs[key(1, 3)].get<double>(), 0.0);
    EXPECT_EQ(pairs[key(11, 12)].get<double>(), 0.0);
}

TEST_F(SceneData, FolderSpellingsOfOneFolderFormOneGroup) {
    // The three spellings differ in letter case, leading spaces, slash direction, and a composed
    // or combining accent. All must be folded to the same folder before photos are grouped.
    photo(1, 1, "/Shoot/Caf\xC3\xA9/IMG_1.CR3", 1, identity_hex(descriptor(0)));
    photo(2, 1, "  /shoot/cafe\xCC\x81/IMG_2.CR3", 2, identity_hex(descriptor(0, 1.0f)));
    photo(3, 1, "\\shoot\\CAF\xC3\x89\\IMG_3.CR3", 3, identity_hex(descriptor(0)));
    photo(4, 1, "/shoot/other/IMG_4.CR3", 4, identity_hex(descriptor(0)));
    const json pairs = read()["pairSimilarities"];
    EXPECT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[key(1, 3)].get<double>(), 1.0);
    // The vectors (1, 0) and (1, 1) give 1 / sqrt(2) = 0.70710..., which is kept to four decimals.
    EXPECT_EQ(pairs[key(1, 2)].get<double>(), as_f32(0.7071));
    EXPECT_FALSE(pairs.contains(key(1, 4)));
}

TEST_F(SceneData, OnlyWholeDescriptorsOfAtLeast128BytesAreCompared) {
    const std::string full = identity_hex(descriptor(0));
    // Each identity is hex text, two digits to a byte. The 132-byte one is whole floats and long
    // enough by itself; it fails only because its partner has 128 bytes.
    const struct {
        std::string identity;
        std::optional<double> similarity;  // with a full descriptor on axis 0
    } cases[] = {
        {full.substr(0, 124 * 2), std::nullopt},                     // 124 bytes
        {full + "0000", std::nullopt},                               // 130 bytes: not whole floats
        {full, 1.0},                                                 // 128 bytes
        {full + identity_hex({7.0f}), std::nullopt},                 // 132 bytes: lengths differ
        {identity_hex(std::vector<float>(32, 0.0f)), std::nullopt},  // all zero
    };
    int n = 0;
    for (const auto& c : cases) {
        clear_scene_similarity_cache();
        // Numbers and projects move on with each case, so no ids collide and each read sees one
        // pair: the first case uses photos 2 and 3 in project 2, the last 10 and 11 in project 6.
        const int a = ++n * 2;
        const int project = 1 + n;
        photo(a, project, "/s/x/A.CR3", 1, full);
        photo(a + 1, project, "/s/x/B.CR3", 2, c.identity);
        const json pairs = read(project)["pairSimilarities"];
        if (c.similarity) {
            // This stops the test before the lookup below, because operator[] on a const json
            // requires the key to be there.
            ASSERT_EQ(pairs.size(), 1u) << c.identity.size() / 2;
            EXPECT_EQ(pairs[key(a, a + 1)].get<double>(), *c.similarity);
        } else {
            EXPECT_TRUE(pairs.empty()) << c.identity.size() / 2;
        }
    }
}

TEST_F(SceneData, ValuesThatAreNotFiniteCountAsZero) {
    auto with_nan = descriptor(0, 1.0f);
    // Left in the sum, either value would spoil the dot product and the norm. Taken as zero, both
    // descriptors are the same (1, 1) and the similarity is 1.
    with_nan[5] = std::numeric_limits<float>::quiet_NaN();
    with_nan[6] = std::numeric_limits<float>::infinity();
    photo(1, 1, "/s/x/A.CR3", 1, identity_hex(descriptor(0, 1.0f)));
    photo(2, 1, "/s/x/B.CR3", 2, identity_hex(with_nan));
    const json pairs = read()["pairSimilarities"];
    EXPECT_EQ(pairs[key(1, 2)].get<double>(), 1.0);
}

TEST_F(SceneData, DuplicatesFillOnlyOpenPairsOfOneFolder) {
    photo(1, 1, "/s/x/A.CR3", 1, identity_hex(descriptor(0)));
    photo(2, 1, "/s/x/B.CR3", 2, identity_hex(descriptor(0)));
    // Photos 3 to 5 have no descriptor, so a pair with one of them can get its value from a
    // duplicate row alone.
    photo(3, 1, "/s/x/C.CR3", 3, std::nullopt);
    photo(4, 1, "/s/x/D.CR3", 4, std::nullopt);
    photo(5, 1, "/s/y/E.CR3", 5, std::nullopt);
    duplicate(1, 2, "0.2");      // the descriptors already gave 1
    duplicate(3, 1, "1.3");      // clamped
    duplicate(4, 3, "0.12345");  // rounded to four decimals in single precision
    duplicate(2, 4, "-7");       // an integer is a similarity too
    duplicate(4, 5, "0.9");      // across folders: dropped
    const json pairs = read()["pairSimilarities"];
    // The pairs are 1-2, 1-3, 3-4 and 2-4. Pairs 1-4 and 2-3 have neither two descriptors nor a
    // duplicate row, so they are left out instead of being listed as 0.
    EXPECT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[key(1, 2)].get<double>(), 1.0);
    // The row named photo 3 first; the key is ordered all the same, and 1.3 is cut to the upper
    // bound 1 just as -7 is cut to -1.
    EXPECT_EQ(pairs[key(1, 3)].get<double>(), 1.0);
    EXPECT_EQ(pairs[key(3, 4)].get<double>(), as_f32(0.1235));
    EXPECT_EQ(pairs[key(2, 4)].get<double>(), -1.0);
    EXPECT_FALSE(pairs.contains(key(4, 5)));
    // The front-end reads the widened single-precision value as it is printed.
    EXPECT_NE(pairs.dump().find("0.12349999696016312"), std::string::npos) << pairs.dump();
}

TEST_F(SceneData, AProjectWithoutPhotosHasNoPairsAndOtherProjectsStayApart) {
    photo(1, 2, "/s/x/A.CR3", 1, identity_hex(descriptor(0)));
    photo(2, 2, "/s/x/B.CR3", 2, identity_hex(descriptor(0)));
    // Project 1 exists but has no photos, and its answer is the same as for a missing database.
    EXPECT_EQ(read(1).dump(), R"({"descriptors":{},"pairSimilarities":{}})");
    EXPECT_EQ(read(2)["pairSimilarities"].size(), 1u);
}

// Sets the file's modification time back to `when`.
void set_mtime(const fs::path& path, const struct timespec& when) {
    // The first entry is the access time, the second the modification time. Both carry
    // nanoseconds, so a time read by mtime_of is put back exactly.
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec mtime_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

TEST_F(SceneData, KeptResultsHoldUntilTheFilesOrCountsChange) {
    // With the write-ahead log off, updates go straight into the main file and no "-wal" file lies
    // beside it. Otherwise the log itself would count as a change and the checks below would not
    // test what they mean to.
    exec("PRAGMA journal_mode=DELETE");
    for (int p = 1; p <= 5; ++p) {
        photo(p * 10, p, "/s/x/A.CR3", 1, identity_hex(descriptor(0)));
        photo(p * 10 + 1, p, "/s/x/B.CR3", 2, identity_hex(descriptor(0)));
    }
    const auto sim = [&](int p) {
        return read(p)["pairSimilarities"][key(p * 10, p * 10 + 1)].get<double>();
    };
    // Changes that leave size, time and counts alone are not seen by a kept result.
    const auto change_unseen = [&](int p) {
        const auto before = mtime_of(database);
        exec(fmt::format("UPDATE scene_assessments SET identity = x'{}' WHERE asset_id = x'{}'",
                         identity_hex(descriptor(1)), asset_hex(p * 10 + 1)));
        set_mtime(database, before);
    };
    EXPECT_EQ(sim(1), 1.0);
    change_unseen(1);
    EXPECT_EQ(sim(1), 1.0) << "an unchanged database answers from the kept result";

    // A write-ahead log appearing beside the file is a change.
    write_file(fs::path(database.string() + "-wal"), "");
    EXPECT_EQ(sim(1), 0.0);
    fs::remove(fs::path(database.string() + "-wal"));

    // Four projects are kept; the least recently used goes for a fifth.
    for (int p = 2; p <= 4; ++p) EXPECT_EQ(sim(p), 1.0);
    EXPECT_EQ(sim(1), 0.0);  // project 1 is used again, project 2 is now the oldest
    // The order of use was 2, 3, 4, 1, so project 5 pushes out project 2 and leaves 3, 4, 1, 5.
    EXPECT_EQ(sim(5), 1.0);
    change_unseen(2);
    change_unseen(3);
    // Project 3 has to be asked before project 2: reading 2 afresh stores it again and would push
    // out 3, which is the oldest by then.
    EXPECT_EQ(sim(3), 1.0) << "project 3 was kept";
    EXPECT_EQ(sim(2), 0.0) << "project 2 was evicted and is read afresh";

    // A new photo changes the counts, whatever the file's time says.
    const auto before = mtime_of(database);
    // The photo has no identity and lies in another folder, so it adds no pair. It only makes the
    // kept result stale, and the new read then finds the identity changed earlier.
    photo(39, 3, "/s/z/C.CR3", 9, std::nullopt);
    set_mtime(database, before);
    EXPECT_EQ(sim(3), 0.0);
}

TEST_F(SceneData, ReadsWhileTheEngineHoldsItsDatabaseOpenInWalMode) {
    photo(1, 1, "/s/x/A.CR3", 1, identity_hex(descriptor(0)));
    photo(2, 1, "/s/x/B.CR3", 2, identity_hex(descriptor(0)));
    // The log exists because the writer is still open, which is the state this test is about.
    ASSERT_TRUE(fs::exists(database.string() + "-wal"));
    const auto size_before = fs::file_size(database);
    EXPECT_EQ(read()["pairSimilarities"].size(), 1u);
    // The reader wrote nothing into the engine's file.
    EXPECT_EQ(fs::file_size(database), size_before);
}

TEST_F(SceneData, TheCommandReadsTheEnginesOwnDatabase) {
    TempDir support;
    // The command is given no path and finds the database under this variable, so it is pointed at
    // an empty folder before the first call.
    testing::ScopedEnv data_home("XDG_DATA_HOME", support.path().string());
    const fs::path engine_data = support / "Tavo Raw" / "revera-engine";
    fs::create_directories(engine_data);
    auto app = std::make_shared<testing::FakeApp>();
    const auto ask = [&](const std::string& id) {
        return testing::call(app, "get_project_scene_similarities", json{{"projectId", id}});
    };
    const std::string project = project_hex(1);
    // There is no data.db yet. This empty answer must not stick, since the same project is asked
    // again once the file is in place.
    auto empty = ask(project);
    ASSERT_TRUE(empty->outcome.ok()) << empty->text();
    EXPECT_EQ(empty->outcome->dump(), R"({"descriptors":{},"pairSimilarities":{}})");

    photo(1, 1, "/s/x/A.CR3", 1, identity_hex(descriptor(0)));
    photo(2, 1, "/s/x/B.CR3", 2, identity_hex(descriptor(0)));
    // Moves the logged rows into the main file and empties the log. The next line copies the main
    // file alone, and without this step the photos could be missing from the copy.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    fs::copy_file(database, engine_data / "data.db");
    auto found = ask("{" + project + "}");
    ASSERT_TRUE(found->outcome.ok()) << found->text();
    EXPECT_EQ((*found->outcome)["pairSimilarities"][key(1, 2)], 1.0);

    EXPECT_EQ(ask("6F9619FF")->text(), "Invalid project UUID format");
}

}  // namespace
}  // namespace tavo::desktop
