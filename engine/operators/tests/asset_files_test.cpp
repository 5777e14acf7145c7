// Moving, copying, renaming and deleting photos on a temporary project folder and database:
// where each file ends up, what the rows say afterwards, and that no failure loses or
// overwrites a file (failures are injected into the file moves and into the database's
// final transaction).

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/operators/asset_files.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "engine/scan/scanner/tests/paused_scanner.hpp"
#include "query/asset_outputs.hpp"
#include "query/faces.hpp"
#include "query/scenes.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// A file that is missing or cannot be opened gives an empty string instead of an error, so
// comparing the result with expected text also proves that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a predictable id: a fixed first byte, the asset number in the second and n in the last.
// Numbers above 255 would wrap in the casts and could repeat an id. Tests also use it for bodies,
// faces and people, with asset numbers from 90 up so that they differ from the photos' own file
// ids.
base::Uuid file_id(int asset, int n) {
    base::Uuid::Bytes b{};
    b[0] = 0xf1;
    b[1] = static_cast<std::uint8_t>(asset);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

using scan::scanner::testing::scanner_with_pause;

// File moves whose rename fails with `err` for the sources `fail_for` names.
os::FsOps failing_renames(std::map<std::string, int> fail_for) {
    // Only the no-replace rename is swapped; the other operations stay real. Keys are compared
    // with the exact source string, so a put-back can be made to fail on its own by naming the
    // moved file's target, which is the source on the way back.
    os::FsOps ops = os::default_fs_ops();
    auto real = ops.rename_noreplace;
    ops.rename_noreplace = [real, fail_for](const fs::path& from, const fs::path& to) {
        const auto it = fail_for.find(from.string());
        // The injected errno value is returned before the real rename runs, so a failing move
        // leaves the disk as it was.
        if (it != fail_for.end()) return it->second;
        return real(from, to);
    };
    return ops;
}

// Each test gets its own database, temporary folder and operator. The operator is given the
// sending end of the pause channel and the fixture keeps the receiving end, which lets a test
// count the pauses an operation took.
struct AssetFilesTest : ::testing::Test {
    AssetFilesTest() : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())) {
        auto [tx, rx] = base::mpsc::unbounded<std::shared_ptr<scan::PauseBarrier>>();
        pauses.emplace(std::move(rx));
        // Only the sender of the second channel is passed on. Its receiver dies with the temporary
        // pair at the end of this statement, so requests sent there are not observed by these
        // tests.
        op = std::make_shared<AssetsOperator>(
            registry, scanner_with_pause(std::move(tx)), nullptr,
            base::mpsc::unbounded<scan::scanner::AssetsRequest>().first);
        fs::create_directories(shoot);
        main.project(1);
        // The project row must name the temporary folder, because destinations are checked against
        // the project's path and would otherwise be refused as outside it.
        main.exec("UPDATE projects SET path = '" + shoot.string() + "' WHERE id = " + lit(1));
    }

    // Photo n at <shoot>/<stem>, one file per name (type 1 for RAW names, 3 for sidecars,
    // 2 otherwise), each file holding its own name.
    void photo(int n, const std::string& stem, const std::vector<std::string>& names,
               const std::string& extra_columns = "", const std::string& extra_values = "") {
        // The asset's path is a stem without extension, and files count as lying under it by their
        // own paths. The extra columns and values are spliced into the insert, so callers start
        // them with a comma, as in ", rating" and ", 4".
        main.asset(n, 1, (shoot / stem).string(), extra_columns, extra_values);
        int i = 0;
        for (const auto& name : names) {
            const fs::path p = shoot / name;
            fs::create_directories(p.parent_path());
            // The name as content shows after a move or rename which original ended up at a path,
            // for example "IMG_2.CR3" read back from Day-1.CR3.
            std::ofstream(p) << name;
            // The last suffix decides: A.CR3.xmp is a sidecar, type 3, and a name without
            // extension such as D gets type 2.
            const int type = name.ends_with(".CR3") ? 1 : name.ends_with(".xmp") ? 3 : 2;
            main.exec(
                fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, "
                            "'{}', {})",
                            "x'" + file_id(n, ++i).to_simple() + "'", lit(n), p.string(), type));
        }
    }

    // Reads the row directly instead of through the operator, so the check does not depend on the
    // code under test.
    std::string asset_path(int n) {
        return main.text("SELECT path FROM assets WHERE id = " + lit(n));
    }
    // Keeps the order in which the operator returns the files. Several tests compare whole lists
    // or pick an entry by position, so that order matters to them.
    std::vector<std::string> file_paths(int n) {
        auto files = op->files_for_asset(uid(n));
        EXPECT_TRUE(files.ok());
        std::vector<std::string> out;
        for (const auto& f : *files) out.push_back(f.path);
        return out;
    }
    std::string s(const std::string& rest) const { return (shoot / rest).string(); }

    // The pauses taken since the last call: how many, and whether each was let go.
    std::vector<bool> taken_pauses() {
        // Receiving empties the channel, so each call reports just what happened since the one
        // before. A true entry means the barrier was signalled, that is, the pause was released.
        std::vector<bool> out;
        while (auto barrier = pauses->try_recv()) out.push_back((*barrier)->is_signalled());
        return out;
    }

    // Declaration order matters here: the registry is built from this database's pool, and shoot
    // from dir. Destruction runs in reverse, so the operator is released before the registry, the
    // folder and the database.
    TestDb main;
    ::tavo::db::testing::TempDir dir;
    fs::path shoot = dir.path() / "Shoot";
    std::shared_ptr<engine::db::EngineDatabase> registry;
    // Optional because the receiver only comes into being in the constructor body, where the
    // channel pair is unpacked and its second half is moved in here.
    std::optional<base::mpsc::Receiver<std::shared_ptr<scan::PauseBarrier>>> pauses;
    std::shared_ptr<AssetsOperator> op;
};

// ---- the pieces

TEST(RenameTargets, RepeatsGetNumberedSuffixesInRequestOrder) {
    // The capture has to be in place before the targets are deduplicated, or the warning checked
    // below would be missed.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    // The ids sharing one target come as 3, 1, 2, so numbering by id would give a different result
    // from numbering by request order.
    std::vector<AssetRename> renames = {{uid(3), "/Shoot/Day"},
                                        {uid(1), "/Shoot/Day"},
                                        {uid(2), "/Shoot/Day"},
                                        {uid(4), "/Shoot/Aisle 10"},
                                        {uid(5), "/Shoot/Aisle 9"}};
    dedupe_rename_targets(renames);
    std::vector<std::pair<base::Uuid, std::string>> got;
    for (const auto& r : renames) got.emplace_back(r.id, r.new_path);
    // The list comes back sorted by path, with numbers compared as numbers: Aisle 9 stands before
    // Aisle 10, where a plain string sort would swap them. The first of the repeats keeps its name
    // and the later ones get -1 and -2.
    EXPECT_EQ(got, (std::vector<std::pair<base::Uuid, std::string>>{{uid(5), "/Shoot/Aisle 9"},
                                                                    {uid(4), "/Shoot/Aisle 10"},
                                                                    {uid(3), "/Shoot/Day"},
                                                                    {uid(1), "/Shoot/Day-1"},
                                                                    {uid(2), "/Shoot/Day-2"}}));
    EXPECT_TRUE(check_rename_order(renames).ok());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "renamed '/Shoot/Day' to '/Shoot/Day-2' because of a duplicate"));

    struct Case {
        std::vector<std::string> paths;
        std::string error;
    };
    // Numbering can itself cause a clash: the second "/x/a" becomes "/x/a-1", which the third
    // entry already asked for, and the order check reports it. In the other case the strings
    // differ only by a space, which the check still counts as the same path.
    const std::vector<Case> cases = {
        {{"/x/a", "/x/a", "/x/a-1"}, "two asset rename structs have the same path: '/x/a-1'"},
        {{"/x/a b", "/x/ab"}, "two asset rename structs have the same path: '/x/a b'"},
    };
    for (const auto& c : cases) {
        std::vector<AssetRename> list;
        for (std::size_t i = 0; i < c.paths.size(); ++i) {
            list.push_back({uid(static_cast<int>(i) + 1), c.paths[i]});
        }
        dedupe_rename_targets(list);
        const auto order = check_rename_order(list);
        ASSERT_FALSE(order.ok());
        EXPECT_EQ(order.error().message(), c.error);
    }
}

TEST(RenameTargets, EachFileKeepsItsExtension) {
    data::Asset asset;
    asset.path = "/Shoot/IMG_0001";
    // Just the last extension is carried over, so IMG_0001.xmp and IMG_0001.CR3.xmp both map to
    // Smith.xmp. The mapping does not refuse that; movecopy and move_ do, as the refusal tests
    // show. A trailing dot counts as an empty extension and is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Shoot/IMG_0001.CR3", "/New/Smith.CR3"},
        {"/Shoot/IMG_0001.xmp", "/New/Smith.xmp"},
        {"/Shoot/IMG_0001.CR3.xmp", "/New/Smith.xmp"},
        {"/Shoot/IMG_0001", "/New/Smith"},       // no extension
        {"/Shoot/IMG_0001.\xff", "/New/Smith"},  // not UTF-8
        {"/Shoot/IMG_0001.", "/New/Smith."},
    };
    std::vector<data::File> files;
    auto add = [&files](const std::string& path) {
        data::File f;
        f.path = path;
        files.push_back(f);
    };
    // The matching paths go in first and the two that must be dropped last, so targets[i] still
    // lines up with cases[i] in the loop below.
    for (const auto& [path, target] : cases) add(path);
    add("/Shoot/Other.xmp");  // not under the photo's path
    add("/Shoot/IMG_000");    // shorter than it
    const auto targets = asset_file_targets(asset, files, "/New/Smith");
    ASSERT_EQ(targets.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(targets[i].first.path, cases[i].first);
        EXPECT_EQ(targets[i].second, cases[i].second) << cases[i].first;
    }
    // A leading dot does not start an extension, and neither do the dots of "..". A trailing slash
    // is ignored, and of several extensions the last one is returned without its dot.
    EXPECT_EQ(file_extension("/a/.hidden"), std::nullopt);
    EXPECT_EQ(file_extension("/a/.."), std::nullopt);
    EXPECT_EQ(file_extension("/a/b.tar.gz/"), std::optional<std::string_view>("gz"));
}

TEST(RenameTargets, ListsForTheLog) {
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(fmt::format("m{}", i));
    // The limit counts the entries shown, not the line that sums up the rest: twelve entries with
    // a limit of ten show ten names and then "2 more".
    EXPECT_EQ(debug_list(twelve, 10),
              R"(["m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "...and 2 more"])");
    EXPECT_EQ(debug_list({"a \"b\""}, 10), R"(["a \"b\""])");
    EXPECT_EQ(debug_list_pretty({"x", "y", "z", "w", "v"}, 3),
              "[\n    \"x\",\n    \"y\",\n    \"z\",\n    \"...and 2 more\",\n]");
    // An empty list means everything was undone and gives the first text. Otherwise the second
    // text is followed by the paths left behind, the same shape as the end of the failed move's
    // message further down.
    EXPECT_EQ(rollback_summary({}, "ok", "bad"), "ok");
    EXPECT_EQ(rollback_summary({"/a", "/b"}, "ok", "bad"), "bad: /a, /b");
}

// ---- moving and copying to other folders

TEST_F(AssetFilesTest, AMoveTakesEveryFileUnderThePhotosPathAlong) {
    // Other.xmp has a row belonging to photo 10 but does not start with the photo's path, so it
    // tests that the path, not the row, decides what moves.
    photo(10, "IMG_0001", {"IMG_0001.CR3", "IMG_0001.JPG", "IMG_0001.xmp", "Other.xmp"});
    auto moved = op->movecopy(uid(10), s("Day 2/Smith_0001"), false);
    ASSERT_TRUE(moved.ok()) << moved.error().chain();
    // A move succeeds with an empty optional, because the photo keeps its id. A copy returns the
    // id of the new photo instead.
    EXPECT_FALSE(moved->has_value());
    EXPECT_EQ(read(s("Day 2/Smith_0001.CR3")), "IMG_0001.CR3");
    EXPECT_EQ(read(s("Day 2/Smith_0001.JPG")), "IMG_0001.JPG");
    EXPECT_EQ(read(s("Day 2/Smith_0001.xmp")), "IMG_0001.xmp");
    EXPECT_FALSE(fs::exists(s("IMG_0001.CR3")));
    // The sidecar of another name stays where it is, and so does its row.
    EXPECT_EQ(read(s("Other.xmp")), "Other.xmp");
    EXPECT_EQ(asset_path(10), s("Day 2/Smith_0001"));
    EXPECT_EQ(file_paths(10),
              (std::vector<std::string>{s("Day 2/Smith_0001.CR3"), s("Day 2/Smith_0001.JPG"),
                                        s("Day 2/Smith_0001.xmp"), s("Other.xmp")}));
}

TEST_F(AssetFilesTest, AMoveOntoItsOwnPathChangesNothingOnDisk) {
    photo(10, "IMG_0001", {"IMG_0001.CR3"});
    // The target file exists here because it is the source itself, so the check against clobbering
    // must let it through. The same request is refused as a copy, and move_ refuses it as a
    // rename.
    auto moved = op->movecopy(uid(10), s("IMG_0001"), false);
    ASSERT_TRUE(moved.ok()) << moved.error().chain();
    EXPECT_EQ(read(s("IMG_0001.CR3")), "IMG_0001.CR3");
    EXPECT_EQ(file_paths(10), std::vector<std::string>{s("IMG_0001.CR3")});
}

TEST_F(AssetFilesTest, ACrossVolumeMoveCopiesThenRemoves) {
    photo(10, "IMG_0001", {"IMG_0001.CR3", "IMG_0001.xmp"});
    // EXDEV is what a rename reports between two file systems. Injecting it for both files forces
    // the fallback, and the checks below cover its two halves: content at the target, nothing left
    // at the source.
    op->set_fs_ops(failing_renames({{s("IMG_0001.CR3"), EXDEV}, {s("IMG_0001.xmp"), EXDEV}}));
    auto moved = op->movecopy(uid(10), s("b/IMG_0001"), false);
    ASSERT_TRUE(moved.ok()) << moved.error().chain();
    EXPECT_EQ(read(s("b/IMG_0001.CR3")), "IMG_0001.CR3");
    EXPECT_FALSE(fs::exists(s("IMG_0001.CR3")));
    EXPECT_FALSE(fs::exists(s("IMG_0001.xmp")));
}

TEST_F(AssetFilesTest, AFailedMovePutsBackWhatMovedAndNamesWhatCouldNotBe) {
    photo(10, "A", {"A.CR3", "A.JPG", "A.xmp", "A.HEIC"});
    // The third file cannot move, and the second cannot go back.
    op->set_fs_ops(failing_renames({{s("A.xmp"), EACCES}, {s("d/B.JPG"), EACCES}}));
    // A.CR3 and A.JPG reach d/ before A.xmp fails. Undoing then returns A.CR3, but the injected
    // error on d/B.JPG keeps that file at its target, and the message has to name it.
    auto moved = op->movecopy(uid(10), s("d/B"), false);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message(),
              "could not move '" + s("A.xmp") + "' to '" + s("d/B.xmp") +
                  "' - these files could not be put back: " + s("d/B.JPG"));
    EXPECT_THAT(moved.error().chain(), HasSubstr("Failed to move file from"));
    EXPECT_EQ(read(s("A.CR3")), "A.CR3");    // put back
    EXPECT_EQ(read(s("d/B.JPG")), "A.JPG");  // stayed at its target, not lost
    EXPECT_EQ(read(s("A.xmp")), "A.xmp");
    EXPECT_EQ(read(s("A.HEIC")), "A.HEIC");
    EXPECT_EQ(asset_path(10), s("A"));
    // The rows keep their old paths after a failed move, even for the file that stayed in d/, so
    // the error message is what tells where that file is.
    EXPECT_EQ(file_paths(10)[1], s("A.JPG"));

    // The first file failing has nothing to put back.
    op->set_fs_ops(failing_renames({{s("A.CR3"), EACCES}}));
    auto first = op->movecopy(uid(10), s("e/C"), false);
    ASSERT_FALSE(first.ok());
    EXPECT_THAT(first.error().message(),
                ::testing::EndsWith(" - the files already moved were put back"));
}

TEST_F(AssetFilesTest, AFileThatAppearsAtATargetMeanwhileIsNeverReplaced) {
    photo(10, "A", {"A.CR3", "A.JPG"});
    os::FsOps ops = os::default_fs_ops();
    auto real = ops.rename_noreplace;
    const std::string intruder = s("d/B.JPG");
    ops.rename_noreplace = [real, intruder](const fs::path& from, const fs::path& to) {
        // The other file is created inside the rename call, after any earlier look at the target,
        // so only a rename that refuses to replace can protect it. The temporary stream is closed
        // at the end of this statement, so the content is written before the real rename runs.
        // A.CR3 has already moved by then and must be put back.
        if (to.string() == intruder) std::ofstream(intruder) << "someone else's";
        return real(from, to);
    };
    op->set_fs_ops(ops);
    auto moved = op->movecopy(uid(10), s("d/B"), false);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(read(intruder), "someone else's");
    EXPECT_EQ(read(s("A.CR3")), "A.CR3");
    EXPECT_EQ(read(s("A.JPG")), "A.JPG");
    EXPECT_EQ(asset_path(10), s("A"));
}

TEST_F(AssetFilesTest, AFailedDatabaseWriteUndoesTheFiles) {
    photo(10, "A", {"A.CR3", "A.JPG"});
    // The trigger aborts the update of the files' paths, which comes after the files have moved on
    // disk, so the test reaches the step that must undo finished moves.
    main.exec(
        "CREATE TRIGGER no_moves BEFORE UPDATE OF path ON files "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END");
    auto moved = op->movecopy(uid(10), s("d/B"), false);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message(),
              "could not write the move of asset " + uid(10).to_hyphenated() +
                  " to the database - the files already moved were put back");
    EXPECT_EQ(read(s("A.CR3")), "A.CR3");
    EXPECT_FALSE(fs::exists(s("d/B.CR3")));
    EXPECT_EQ(asset_path(10), s("A"));  // the asset row rolled back with the files'

    // The first trigger still exists but reacts to updates only. A copy inserts a new asset row,
    // so it needs a trigger of its own to fail.
    main.exec(
        "CREATE TRIGGER no_copies BEFORE INSERT ON assets "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END");
    auto copied = op->movecopy(uid(10), s("d/B"), true);
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().message(),
              "could not write the copy of asset " + uid(10).to_hyphenated() +
                  " to the database - the copies already made were removed");
    EXPECT_FALSE(fs::exists(s("d/B.CR3")));
    EXPECT_FALSE(fs::exists(s("d/B.JPG")));
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 1);
}

TEST_F(AssetFilesTest, ACopyIsANewPhotoWithItsOwnRows) {
    photo(10, "A", {"A.CR3", "A.xmp"}, ", rating", ", 4");
    // The status is set to a value the copy must not inherit; the rating above is one it must.
    main.exec("UPDATE assets SET status = 7 WHERE id = " + lit(10));
    auto& c = *main.conn();
    const base::Uuid body = file_id(90, 1);
    const base::Uuid person = file_id(91, 1);
    main.exec("INSERT INTO people (id, name) VALUES (x'" + person.to_simple() + "', 'Ann')");
    ASSERT_TRUE(query::bodies::insert_bodies(
                    c, std::vector<query::bodies::Body>{{body, uid(10), 0.1f, 0.2f, 0.3f, 0.4f}})
                    .ok());
    // The face points to a body and to a person. Copying has to treat the two links differently:
    // the body is duplicated with the photo, while the person is shared between photos.
    data::Face face;
    face.id = file_id(92, 1);
    face.asset_id = uid(10);
    face.body_id = body;
    face.person_id = person;
    ASSERT_TRUE(query::faces::insert_faces(c, std::vector{face}).ok());
    ASSERT_TRUE(
        query::asset_outputs::store_scene_identity(c, uid(10), std::vector<float>{1.5f, -2.0f})
            .ok());
    data::Scene scene;
    scene.asset_id = uid(10);
    scene.scene_id = 3;
    ASSERT_TRUE(query::scenes::replace_scene(c, scene).ok());

    auto copied = op->movecopy(uid(10), s("copies/B"), true);
    ASSERT_TRUE(copied.ok()) << copied.error().chain();
    ASSERT_TRUE(copied->has_value());
    // The first star opens the result and the second the optional inside it; both were asserted
    // just above.
    const base::Uuid copy = **copied;
    EXPECT_NE(copy, uid(10));
    EXPECT_EQ(read(s("A.CR3")), "A.CR3");
    EXPECT_EQ(read(s("copies/B.CR3")), "A.CR3");
    EXPECT_EQ(read(s("copies/B.xmp")), "A.xmp");

    auto row = op->asset(copy);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->path, s("copies/B"));
    EXPECT_EQ(row->rating, std::optional<std::int32_t>(4));
    EXPECT_EQ(row->status, data::AssetStatus::METADATAREAD);  // assessed again by the scan
    auto files = op->files_for_asset(copy);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 2u);
    // The copy needs file rows with fresh ids, since the source's rows keep theirs.
    for (const auto& f : *files) {
        EXPECT_NE(f.id, file_id(10, 1));
        EXPECT_NE(f.id, file_id(10, 2));
    }
    auto bodies = query::bodies::bodies(c, copy);
    ASSERT_TRUE(bodies.ok());
    ASSERT_EQ(bodies->size(), 1u);
    EXPECT_NE(bodies->front().id, body);
    auto faces = query::faces::faces(c, copy);
    ASSERT_TRUE(faces.ok());
    ASSERT_EQ(faces->size(), 1u);
    EXPECT_NE(faces->front().id, face.id);
    EXPECT_EQ(faces->front().person_id, std::optional<base::Uuid>(person));
    // The copied face must point to the copied body. Keeping the old id would tie the new photo to
    // a row that belongs to the source.
    EXPECT_EQ(faces->front().body_id, std::optional<base::Uuid>(bodies->front().id));
    auto identity = query::scenes::load_f32_blob_rows(c, copy);
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(*identity, std::optional<std::vector<float>>(std::vector<float>{1.5f, -2.0f}));
    auto copied_scene = query::scenes::scene_for_asset(c, copy);
    ASSERT_TRUE(copied_scene.ok() && copied_scene->has_value());
    EXPECT_EQ((*copied_scene)->scene_id, 3);
    // The source keeps everything.
    EXPECT_EQ(query::faces::faces(c, uid(10))->size(), 1u);
    EXPECT_EQ(file_paths(10), (std::vector<std::string>{s("A.CR3"), s("A.xmp")}));
}

TEST_F(AssetFilesTest, RefusalsTouchNothing) {
    // Each photo prepares a refusal: Taken occupies a path in the database, both files of Two
    // would become X.xmp, and Lonely has a row but no file under its own path.
    photo(10, "A", {"A.CR3", "A.xmp"});
    photo(11, "Taken", {"Taken.CR3"});
    photo(12, "Two", {"Two.CR3.xmp", "Two.xmp"});
    photo(13, "Lonely", {"Elsewhere.CR3"});
    // This file has no row, so it can only be noticed by looking at the disk.
    std::ofstream(s("Occupied.xmp")) << "occupied";
    const std::string id10 = uid(10).to_hyphenated();
    struct Case {
        int asset;
        std::string destination;
        bool is_copy;
        std::string error;
        int status;  // every refusal is the client's: never a 500, never crash-reported
    };
    // For Occupied the target of A.CR3 is free and only that of A.xmp is taken, yet neither file
    // may move. The NUL is appended as a one-character string, because a string built from a plain
    // literal would end at it.
    const std::vector<Case> cases = {
        {10, s("A"), true, "refusing to copy '" + s("A.CR3") + "' onto itself", 400},
        {10, s("Taken"), false, "another asset in the project is already at '" + s("Taken") + "'",
         409},
        {10, s("Occupied"), false,
         "transferring '" + s("A.xmp") + "' to '" + s("Occupied.xmp") +
             "' would clobber an existing file",
         409},
        {12, s("X"), false, "two files of the asset both map to '" + s("X.xmp") + "'", 409},
        {13, s("X"), false,
         "asset " + uid(13).to_hyphenated() + " has no files under its own path '" + s("Lonely") +
             "' to transfer",
         409},
        {10, "relative/B", false,
         "destination 'relative/B' is not absolute, so it would resolve "
         "against the daemon's working directory - asset " +
             id10 + " was not transferred",
         400},
        {10, s(".hidden/B"), true,
         "destination '" + s(".hidden/B") + "' is inside the project folder '" + shoot.string() +
             "' but somewhere the next scan would not look - asset " + id10 +
             " was not transferred",
         400},
        {10, (dir.path() / "Elsewhere" / "B").string(), false,
         "destination '" + (dir.path() / "Elsewhere" / "B").string() +
             "' is outside the project folder '" + shoot.string() + "' - asset " + id10 +
             " was not transferred",
         400},
        {10, s("a") + std::string(1, '\0') + "b", false,
         "path '" + s("a") + "\\x00b' holds a NUL or control character - asset " + id10 +
             " was not transferred",
         400},
        {10, s("a\nb"), true,
         "path '" + s("a") + "\\x0ab' holds a NUL or control character - asset " + id10 +
             " was not transferred",
         400},
    };
    // The cases share one set of photos, so a refusal that left something behind could change the
    // outcome of a later one.
    for (const auto& c : cases) {
        auto result = op->movecopy(uid(c.asset), c.destination, c.is_copy);
        ASSERT_FALSE(result.ok()) << c.error;
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(result.error().status(), c.status) << c.error;
    }
    EXPECT_EQ(read(s("A.CR3")), "A.CR3");
    EXPECT_EQ(read(s("Occupied.xmp")), "occupied");
    EXPECT_EQ(asset_path(10), s("A"));
    // Still the four photos from the setup, so no refused copy left a row behind.
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 4);
    EXPECT_FALSE(fs::exists(dir.path() / "Elsewhere"));
    EXPECT_TRUE(taken_pauses().empty());  // the worker pauses, not the operation
}

// ---- renaming

TEST_F(AssetFilesTest, RenamesHoldThePauseAndRecordTheNewPaths) {
    photo(10, "IMG_1", {"IMG_1.CR3", "IMG_1.xmp", "Edited.xmp"});
    photo(11, "IMG_2", {"IMG_2.CR3"});
    photo(12, "IMG_3", {"IMG_3.CR3"});
    // Photos 10 and 11 ask for the same path, so 11 is to become Day-1. Photo 12 fails because sub
    // does not exist, and that failure must also undo the renames of the other photos in the
    // request.
    auto renamed = op->move_({{uid(10), s("Day")}, {uid(11), s("Day")}, {uid(12), s("sub/Day")}});
    // The folder of a new path is not created.
    ASSERT_FALSE(renamed.ok());
    EXPECT_THAT(renamed.error().chain(), HasSubstr("Failed to move file from"));
    // One pause for the whole request, not one per photo, and it is released although the renaming
    // failed.
    EXPECT_EQ(taken_pauses(), std::vector<bool>{true});
    EXPECT_EQ(read(s("IMG_1.CR3")), "IMG_1.CR3");  // put back
    EXPECT_EQ(asset_path(10), s("IMG_1"));

    fs::create_directories(shoot / "sub");
    // Repeating the identical request succeeds once the folder exists, which also shows that the
    // failed attempt left no file in the way.
    renamed = op->move_({{uid(10), s("Day")}, {uid(11), s("Day")}, {uid(12), s("sub/Day")}});
    ASSERT_TRUE(renamed.ok()) << renamed.error().chain();
    EXPECT_EQ(taken_pauses(), std::vector<bool>{true});
    EXPECT_EQ(read(s("Day.CR3")), "IMG_1.CR3");
    EXPECT_EQ(read(s("Day.xmp")), "IMG_1.xmp");
    EXPECT_EQ(read(s("Day-1.CR3")), "IMG_2.CR3");
    EXPECT_EQ(read(s("sub/Day.CR3")), "IMG_3.CR3");
    EXPECT_EQ(asset_path(10), s("Day"));
    EXPECT_EQ(asset_path(11), s("Day-1"));
    EXPECT_EQ(file_paths(10),
              (std::vector<std::string>{s("Day.CR3"), s("Day.xmp"), s("Edited.xmp")}));
    EXPECT_EQ(read(s("Edited.xmp")), "Edited.xmp");
}

TEST_F(AssetFilesTest, RenameRefusalsComeBeforeAnyPause) {
    photo(10, "A", {"A.CR3", "A.xmp", "A.CR3.xmp"});
    photo(11, "B", {"B.CR3"});
    photo(12, "C", {"C.jpg"});
    photo(13, "D", {"D"});
    struct Case {
        std::vector<AssetRename> renames;
        std::optional<int> status;
        std::string error;
    };
    // Photos 12 and 13 ask for different paths, but C.jpg takes its extension along to x/a.jpg
    // while D has none and lands on the same name. Listing one id twice gets the same answer as an
    // unknown id, a 404.
    const std::vector<Case> cases = {
        {{{uid(11), s("B")}},
         409,
         "renaming '" + s("B.CR3") + "' to '" + s("B.CR3") + "' would clobber an existing file"},
        {{{uid(10), s("Z")}}, 409, "two files of the asset both map to '" + s("Z.xmp") + "'"},
        {{{uid(12), s("x/a")}, {uid(13), s("x/a.jpg")}},
         409,
         "two assets of the request both map a file to '" + s("x/a.jpg") + "'"},
        {{{uid(11), s("E")}, {uid(11), s("F")}}, 404, "failed to find all assets"},
        {{{uid(99), s("E")}}, 404, "failed to find all assets"},
        {{{uid(11), s("B") + std::string(1, '\0') + "x"}},
         400,
         "path '" + s("B") + "\\x00x' holds a NUL or control character - asset " +
             uid(11).to_hyphenated() + " was not transferred"},
        {{{uid(11), s("B\x7f")}},
         400,
         "path '" + s("B") + "\\x7f' holds a NUL or control character - asset " +
             uid(11).to_hyphenated() + " was not transferred"},
        {{{uid(11), "/elsewhere/E"}},
         400,
         "destination '/elsewhere/E' is outside the project folder '" + shoot.string() +
             "' - asset " + uid(11).to_hyphenated() + " was not transferred"},
    };
    for (const auto& c : cases) {
        auto result = op->move_(c.renames);
        ASSERT_FALSE(result.ok()) << c.error;
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(result.error().status(), c.status) << c.error;
    }
    // Every refused request above was turned down before a pause was taken, so a bad request does
    // not interrupt scanning.
    EXPECT_TRUE(taken_pauses().empty());
    EXPECT_EQ(read(s("B.CR3")), "B.CR3");
}

// Renames and moves of one photo that race each other are served one after the other: the
// photo's stored paths always name its files, and no file is lost or left behind.
TEST_F(AssetFilesTest, ParallelRenamesAndMovesOfOnePhotoKeepRowsAndFilesTogether) {
    photo(10, "IMG_1", {"IMG_1.CR3", "IMG_1.xmp"});
    // Created up front because move_ does not create folders, and threads with an odd number
    // rename into this one.
    fs::create_directories(shoot / "day2");
    constexpr int kRounds = 8;
    constexpr int kThreads = 6;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing it. The
            // rest can be captured by reference, since all threads are joined before the round
            // ends.
            threads.emplace_back([&, t] {
                const std::string target =
                    s(fmt::format("{}R{}_{}", t % 2 == 0 ? "" : "day2/", round, t));
                // Threads 0 and 3 move while 1, 2, 4 and 5 rename, each to a name unique to its
                // round and number, so the targets never collide. The results are ignored because
                // the order of the threads is not fixed; what counts is the state afterwards.
                if (t % 3 == 0)
                    (void)op->movecopy(uid(10), target, false);
                else
                    (void)op->move_({{uid(10), target}});
            });
        }
        for (auto& thread : threads) thread.join();
        (void)taken_pauses();

        // Any of the targets may come last, so the expected file names are derived from the stored
        // path instead of a fixed one.
        const std::string stem = asset_path(10);
        EXPECT_EQ(file_paths(10), (std::vector<std::string>{stem + ".CR3", stem + ".xmp"}))
            << "round " << round;
        EXPECT_EQ(read(stem + ".CR3"), "IMG_1.CR3") << "round " << round;
        EXPECT_EQ(read(stem + ".xmp"), "IMG_1.xmp") << "round " << round;
        // Counting the regular files in the whole folder catches a leftover under an earlier name,
        // which the checks on the current path would miss.
        std::size_t on_disk = 0;
        for (const auto& entry : fs::recursive_directory_iterator(shoot))
            on_disk += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(on_disk, 2u) << "round " << round;
    }
}

TEST_F(AssetFilesTest, MissingFilesAreReportedAfterTheRestIsRecorded) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    // Five missing files exceed what the warning lists: it names the first three and sums up the
    // rest as "2 other(s)". The sixth file exists and must still be renamed.
    photo(10, "A", {"A.1", "A.2", "A.3", "A.4", "A.5", "A.CR3"});
    for (int i = 1; i <= 5; ++i) fs::remove(shoot / fmt::format("A.{}", i));
    auto renamed = op->move_({{uid(10), s("B")}});
    // The call reports an error although the rename was recorded. A caller must not take this 404
    // to mean that nothing changed.
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().status(), 404);
    EXPECT_EQ(renamed.error().message(), "Couldn't find file " + s("A.1"));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Could not find 5 file(s): " + s("A.1") +
                                                              ", " + s("A.2") + ", " + s("A.3") +
                                                              " and 2 other(s)"));
    EXPECT_EQ(asset_path(10), s("B"));
    EXPECT_EQ(read(s("B.CR3")), "A.CR3");
    // The rows end up mixed: the file that was found has its new path, while the missing ones keep
    // their old paths.
    EXPECT_EQ(file_paths(10).back(), s("B.CR3"));
    EXPECT_EQ(file_paths(10).front(), s("A.1"));
    EXPECT_EQ(taken_pauses(), std::vector<bool>{true});
}

TEST_F(AssetFilesTest, AFailedRenameRecordPutsTheFilesBack) {
    photo(10, "A", {"A.CR3", "A.xmp"});
    main.exec(
        "CREATE TRIGGER no_moves BEFORE UPDATE OF path ON files "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END");
    auto renamed = op->move_({{uid(10), s("B")}});
    ASSERT_FALSE(renamed.ok());
    // The messages run from the outermost to the innermost: what became of the files, which step
    // failed, and the database's own text from the trigger.
    EXPECT_EQ(
        renamed.error().messages(),
        (std::vector<std::string>{
            "could not rename the files of the request - the files already moved were put back",
            "failed to persist all renamed assets", "injected"}));
    EXPECT_EQ(read(s("A.CR3")), "A.CR3");
    EXPECT_FALSE(fs::exists(s("B.CR3")));
    EXPECT_EQ(asset_path(10), s("A"));
    // The pause is released after a failed database write as well; one that stayed held would
    // appear as false.
    EXPECT_EQ(taken_pauses(), std::vector<bool>{true});
}

// ---- deleting

TEST_F(AssetFilesTest, DeletingARowTakesItsDependentsAlong) {
    photo(10, "A", {"A.CR3"});
    ASSERT_TRUE(query::bodies::insert_bodies(
                    *main.conn(), std::vector<query::bodies::Body>{{file_id(90, 1), uid(10)}})
                    .ok());
    // Deleting the asset must also clear the rows that refer to it, here one file and one body,
    // which the counts below confirm.
    ASSERT_TRUE(op->delete_asset_rows(uid(10)).ok());
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 0);
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM bodies"), 0);
    EXPECT_EQ(read(s("A.CR3")), "A.CR3");  // the row goes, the file stays

    // A second delete finds no row and says so with a 404 instead of passing as a success.
    auto again = op->delete_asset_rows(uid(10));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().status(), 404);
    EXPECT_EQ(again.error().message(),
              "Asset " + uid(10).to_hyphenated() + " not found in the database");
}

}  // namespace
}  // namespace tavo::engine::operators
