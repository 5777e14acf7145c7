// One photo of an import copied into a temporary project and registered in a migrated
// data.db: where its files go, the free-name search against photos already there, what a
// failed registration leaves, what a second run after an interruption does, the events
// and the scan feed; and the ingestion's status steps with their events.

#include "engine/ingest/ingest_asset.hpp"

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "engine/ingest/ingestion_status.hpp"
#include "engine/sse/notifier.hpp"
#include "os/tests/folding_volume.hpp"
#include "query/ingest.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// Only the first and last byte are set, so a names a family of ids and b the member: 0xf0 is used
// for files, 0xa0 and 0xb0 for photos. Both are cut to eight bits, so id(0xa0, 1) and id(0xa0,
// 257) would be the same id.
base::Uuid id(int a, int b) {
    base::Uuid::Bytes bytes{};
    bytes[0] = static_cast<std::uint8_t>(a);
    bytes[15] = static_cast<std::uint8_t>(b);
    return base::Uuid(bytes);
}

// The number n alone decides the file's id, so it must not repeat among the files one test stores.
data::File file(const base::Uuid& asset, int n, const std::string& path, data::FileType type) {
    return {id(0xf0, n), asset, path, type, {}, {}, {}};
}

// The ids are fixed: ingestion 50 in project 1, which the fixture creates. A test that swaps the
// fixture's ingestion for a new record therefore still refers to the row stored by the
// constructor.
data::Ingestion ingestion_record(bool flatten, std::optional<std::string> destination = {},
                                 bool copy_duplicates = false) {
    return {uid(50), uid(1),  data::IngestStatus::Copying, copy_duplicates,
            flatten, "/card", std::move(destination),      std::nullopt};
}

// Planning works on the paths alone: none of these folders exist, and a plan comes back all the
// same.
TEST(PlanAssetDestinations, FilesGoBelowTheBaseFolder) {
    const IngestProject project{uid(1), "/Photos/Wedding"};
    // Without flatten the stored path loses its root and is appended to the base folder. In
    // /card/DCIM/../../../IMG_0001.CR3 the three steps up meet two folders and stop at the root,
    // which leaves /IMG_0001.CR3 and so a place directly in the base folder. The relative
    // ../IMG_0001.CR3 has no root to stop at and is refused. A file already inside the project
    // keeps its path, even with a destination given.
    const struct {
        const char* label;
        std::string stored;
        bool flatten;
        std::optional<std::string> destination;
        std::string want;  // "!" and the error's start when it fails
    } cases[] = {
        {"flatten, no destination",
         "/Volumes/CARD/DCIM/100/IMG_0001.CR3",
         true,
         {},
         "/Photos/Wedding/IMG_0001.CR3"},
        {"whole path below the project",
         "/Volumes/CARD/DCIM/100/IMG_0001.CR3",
         false,
         {},
         "/Photos/Wedding/Volumes/CARD/DCIM/100/IMG_0001.CR3"},
        {"repeated separators go",
         "/Volumes//CARD/./IMG_0001.CR3",
         false,
         {},
         "/Photos/Wedding/Volumes/CARD/IMG_0001.CR3"},
        {"relative destination", "/card/IMG_0001.CR3", true, "Day 1",
         "/Photos/Wedding/Day 1/IMG_0001.CR3"},
        {"absolute destination inside", "/card/IMG_0001.CR3", true, "/Photos/Wedding/Day 2",
         "/Photos/Wedding/Day 2/IMG_0001.CR3"},
        {"absolute destination outside", "/card/IMG_0001.CR3", true, "/Photos/Other",
         "!Ingest destination path /Photos/Other is not a subdirectory or relative path for "
         "project /Photos/Wedding"},
        {"relative destination climbing out", "/card/IMG_0001.CR3", true, "../../etc",
         "!Ingest destination path ../../etc is not a subdirectory"},
        {"absolute destination climbing out", "/card/IMG_0001.CR3", true,
         "/Photos/Wedding/../../etc", "!Ingest destination path /Photos/Wedding/../../etc"},
        {"already in the project", "/Photos/Wedding/old/IMG_0001.CR3", false, "Day 1",
         "/Photos/Wedding/old/IMG_0001.CR3"},
        {"a stored .. is taken on paper",
         "/card/DCIM/../../../IMG_0001.CR3",
         false,
         {},
         "/Photos/Wedding/IMG_0001.CR3"},
        {"a relative stored .. climbing out",
         "../IMG_0001.CR3",
         false,
         {},
         "!Ingest path ../IMG_0001.CR3 leads out of the destination folder /Photos/Wedding"},
        {"no file name", "/card/..", true, {}, "!Failed to get file name for /card/.."},
        {"root", "/", true, {}, "!Failed to get file name for /"},
    };
    for (const auto& c : cases) {
        const std::vector<data::File> files{file(uid(7), 1, c.stored, data::FileType::RAW)};
        auto got =
            plan_asset_destinations(files, ingestion_record(c.flatten, c.destination), project);
        // The mark is cut off before comparing. Some cases give just the start of the message,
        // hence StartsWith and not equality.
        if (c.want.starts_with('!')) {
            ASSERT_FALSE(got.ok()) << c.label;
            EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want.substr(1))) << c.label;
        } else {
            ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().chain();
            ASSERT_EQ(got->size(), 1u);
            EXPECT_EQ(got->front().string(), c.want) << c.label;
        }
    }
}

// The suffix goes in front of the last extension, so archive.tar.gz becomes archive.tar_1.gz. A
// name without an extension still gets the dot, as in IMG_0001_1., and a leading dot does not
// begin an extension, so .hidden is treated the same way.
TEST(SuffixedDestination, OneSuffixBeforeTheLastExtension) {
    const struct {
        const char* planned;
        unsigned n;
        const char* want;
    } cases[] = {
        {"/p/IMG_0001.CR3", 1, "/p/IMG_0001_1.CR3"},
        {"/p/IMG_0001", 1, "/p/IMG_0001_1."},
        {"/p/.hidden", 1, "/p/.hidden_1."},
        {"/p/archive.tar.gz", 1, "/p/archive.tar_1.gz"},
        {"/p/IMG_0001.CR3", 65535, "/p/IMG_0001_65535.CR3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suffixed_destination(c.planned, c.n).string(), c.want) << c.planned;
}

// A card of JPEG + XMP pairs, a project folder and the store, with the import's services.
class IngestAssetTest : public ::testing::Test {
  protected:
    // The subscription is taken before a test can send anything, so event_names() sees a test's
    // events from the first one on. The project row goes in ahead of the ingestion row, which
    // names it.
    IngestAssetTest() : notifier(sse::SseNotifier::create(shutdown.token())) {
        events = notifier->sender().subscribe();
        db.project(1);
        auto [tx, rx] = scan::ingestion_channel();
        scan_tx.emplace(std::move(tx));
        feed = std::move(rx);
        fs::create_directories(project.folder);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(query::ingest::insert_ingestion_query(*db.conn(), ingestion).ok());
    }

    // Creates missing parent folders and replaces a file that is already there. Tests that need a
    // destination folder to be absent must not write below it.
    static void write(const fs::path& p, std::string_view bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // A missing file reads as an empty string, so a comparison with known bytes also proves that
    // the file exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Photo n of the card: IMG_000n.JPG and its sidecar, staged in the store.
    PendingAsset staged(int n) {
        const auto stem = fmt::format("IMG_{:04}", n);
        PendingAsset p;
        p.asset.id = id(0xa0, n);
        p.asset.status = data::AssetStatus();
        // A photo's path is its files' common stem without an extension: photo 1 has .../IMG_0001
        // and owns IMG_0001.JPG and IMG_0001.XMP.
        p.asset.path = (card / stem).string();
        // The rating differs from photo to photo, so a test can tell that the staged values
        // reached the project row.
        p.asset.rating = n;
        write(card / (stem + ".JPG"), fmt::format("jpeg bytes of photo {}", n));
        write(card / (stem + ".XMP"), fmt::format("<x:xmpmeta>{}</x:xmpmeta>", n));
        // File numbers 2n and 2n + 1 keep photos apart: photo 1 has 2 and 3, photo 2 has 4 and 5.
        // The JPEG comes first, and tests rely on files[1] being the sidecar.
        p.files = {file(p.asset.id, 2 * n, (card / (stem + ".JPG")).string(), data::FileType::JPEG),
                   file(p.asset.id, 2 * n + 1, (card / (stem + ".XMP")).string(),
                        data::FileType::Sidecar)};
        EXPECT_TRUE(query::ingest::insert_assets_to_ingest(*db.conn(), std::vector{p.asset}).ok());
        EXPECT_TRUE(query::ingest::insert_files_to_ingest(
                        *db.conn(), std::vector<std::vector<data::File>>{p.files})
                        .ok());
        const std::vector<base::Uuid> ids{p.asset.id};
        EXPECT_TRUE(query::ingest::insert_ingestions_assets(*db.conn(), ingestion.id, ids).ok());
        return p;
    }

    // One import's claims, shared by every photo a test ingests.
    std::shared_ptr<ImportClaims> claims = std::make_shared<ImportClaims>();
    // Read anew by each ingest() call, so a test can switch it between photos.
    bool resumed = false;

    // Ingests one photo and blocks until it is done. The services are put together on each call
    // from the fixture's current members, so a test may replace claims, ingestion or resumed
    // between calls.
    base::Result<IngestedPaths> ingest(const PendingAsset& p) {
        IngestServices services{db.pool(), &blocking, notifier.get(), &*scan_tx, claims,
                                resumed,   {}};
        auto body = ingest_asset(services, ingestion, project, p);
        auto task = base::spawn_task(io.get_executor(), std::move(body), "ingest");
        // Needed from the second call on: once run() has finished its work the context is stopped,
        // and another run() would return without running the task.
        io.restart();
        io.run();
        return task.wait();
    }

    // Takes the events out of the channel, so each call reports those sent since the call before.
    // Tests use this both to check events and to discard them.
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (auto r = events.try_recv(); r.ok(); r = events.try_recv()) out.push_back(r->name);
        return out;
    }
    // Drains the scan feed as event_names() drains the events. Items that hold no group, the mark
    // for a cancelled import, are passed over, so a test for cancellation has to read the feed
    // itself. It needs feed to be set.
    std::vector<data::AssetGroup> fed() {
        std::vector<data::AssetGroup> out;
        for (auto r = feed->assets.try_recv(); r.ok(); r = feed->assets.try_recv()) {
            if (*r) out.push_back(**r);
        }
        return out;
    }
    // Wraps a registration's staged photo so that staged_status() can take it; that function reads
    // nothing but the id, so the files stay empty.
    static PendingAsset staged_of(const IngestedRegistration& r) { return {r.staged, {}}; }
    // Reads the staged row and not the project's: 0 is a photo still to be ingested,
    // kIngestedAssetStatus one that is done.
    std::int64_t staged_status(const PendingAsset& p) {
        return db.integer("SELECT status FROM assets_to_ingest WHERE id = x'" +
                          p.asset.id.to_simple() + "'");
    }

    TestDb db;
    // The card and project paths below are built from this folder, so it has to be declared before
    // them.
    db::testing::TempDir dir;
    fs::path card = dir.path() / "card" / "DCIM" / "100CANON";
    IngestProject project{uid(1), dir.path() / "Wedding"};
    data::Ingestion ingestion = ingestion_record(true, "Day 1");
    // Declared before notifier, whose initialiser in the constructor asks it for a token.
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> events;
    // Optional because the channel is made in the constructor's body. It is filled before a test
    // runs, so taking &*scan_tx is valid.
    std::optional<base::mpsc::Sender<scan::IngestItem>> scan_tx;
    // The receiving end of the channel. A test that resets it plays a scan that has gone away,
    // after which sends fail and fed() must not be called.
    std::shared_ptr<scan::IngestFeed> feed;
    // Before the pool, so that the pool's threads are joined while it still exists.
    boost::asio::io_context io;
    base::BlockingPool blocking{"ingest-asset-test", 2};
};

// Three photos meet three situations: a free place, a file of their own already there, and a name
// in use by something else. Events and feed are read once at the end, so they also show the order.
TEST_F(IngestAssetTest, PhotosAreCopiedRegisteredAnnouncedAndFed) {
    const fs::path day = project.folder / "Day 1";
    fs::create_directories(day);
    const auto a = staged(1);
    const auto b = staged(2);
    const auto c = staged(3);
    // Photo 2's JPEG is already there with the same size: taken as this photo. Photo 3's
    // sidecar name is held by another file: both of its files move to suffix 1.
    write(day / "IMG_0002.JPG", read(card / "IMG_0002.JPG"));
    // The different length makes this another file by size already.
    write(day / "IMG_0003.XMP", "someone else's sidecar, longer than ours");

    auto first = ingest(a);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    EXPECT_EQ(first->final_paths, (std::vector<std::string>{(day / "IMG_0001.JPG").string(),
                                                            (day / "IMG_0001.XMP").string()}));
    // Nothing was in the way, so each final path was also copied.
    EXPECT_EQ(first->copied_paths, first->final_paths);
    EXPECT_EQ(read(day / "IMG_0001.XMP"), read(card / "IMG_0001.XMP"));

    auto second = ingest(b);
    ASSERT_TRUE(second.ok()) << second.error().chain();
    // The JPEG that was there is adopted, and copied_paths lists just the files this run wrote.
    EXPECT_EQ(second->copied_paths, (std::vector<std::string>{(day / "IMG_0002.XMP").string()}));

    auto third = ingest(c);
    ASSERT_TRUE(third.ok()) << third.error().chain();
    EXPECT_EQ(third->final_paths, (std::vector<std::string>{(day / "IMG_0003_1.JPG").string(),
                                                            (day / "IMG_0003_1.XMP").string()}));
    // The file that held the name must not be overwritten.
    EXPECT_EQ(read(day / "IMG_0003.XMP"), "someone else's sidecar, longer than ours");

    // The project rows keep the staged ids, start unscanned, and point at the final files.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE project_id = " + lit(1)), 3);
    EXPECT_EQ(db.integer("SELECT status FROM assets WHERE id = x'" + c.asset.id.to_simple() + "'"),
              0);
    // The suffix is part of the photo's path as well, so the photo and its files keep a common
    // stem.
    EXPECT_EQ(db.text("SELECT path FROM assets WHERE id = x'" + c.asset.id.to_simple() + "'"),
              (day / "IMG_0003_1").string());
    EXPECT_EQ(db.integer("SELECT rating FROM assets WHERE id = x'" + c.asset.id.to_simple() + "'"),
              3);
    EXPECT_EQ(db.text("SELECT path FROM files WHERE id = x'" + c.files[1].id.to_simple() + "'"),
              (day / "IMG_0003_1.XMP").string());
    for (const auto* p : {&a, &b, &c}) EXPECT_EQ(staged_status(*p), kIngestedAssetStatus);

    EXPECT_EQ(event_names(), (std::vector<std::string>(3, "project_asset_added")));
    const auto groups = fed();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[2].asset.id, c.asset.id);
    EXPECT_EQ(groups[2].files[0].path, (day / "IMG_0003_1.JPG").string());
}

// The same setup as photo 2 above, but with copy_duplicates on and no resume even equal bytes do
// not count as this photo. The sidecar's name is free, yet it moves to suffix 1 along with the
// JPEG.
TEST_F(IngestAssetTest, WithCopyDuplicatesASameSizeFileIsNotTakenAsThisOne) {
    ingestion = ingestion_record(true, std::nullopt, true);
    const auto a = staged(1);
    write(project.folder / "IMG_0001.JPG", read(card / "IMG_0001.JPG"));
    auto got = ingest(a);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(got->copied_paths,
              (std::vector<std::string>{(project.folder / "IMG_0001_1.JPG").string(),
                                        (project.folder / "IMG_0001_1.XMP").string()}));
}

// A file already at a planned name is this photo's only when it holds the photo's bytes:
// a second card's photo of the same name and size (fixed-size RAW, a counter that wrapped)
// goes to the next free name and the file there stays as it was.
TEST_F(IngestAssetTest, AFileOfThePlannedNameIsThisPhotosOnlyWhenItHoldsItsBytes) {
    // Both texts are 21 bytes long and differ in letter case, so a check of the size alone would
    // take this file for the photo's own.
    const std::string theirs = "JPEG BYTES OF PHOTO 1";  // the card's size, other bytes
    const struct {
        const char* label;
        bool copy_duplicates;
        bool resumed;
        bool registered;  // a project photo owns the file at the planned name
        bool same_bytes;
        const char* want_jpeg;  // where the photo's JPEG ends up
        std::vector<std::string> want_copied;
    } cases[] = {
        {"other bytes",
         false,
         false,
         false,
         false,
         "IMG_0001_1.JPG",
         {"IMG_0001_1.JPG", "IMG_0001_1.XMP"}},
        {"other bytes, resumed",
         false,
         true,
         false,
         false,
         "IMG_0001_1.JPG",
         {"IMG_0001_1.JPG", "IMG_0001_1.XMP"}},
        {"the same bytes", false, false, false, true, "IMG_0001.JPG", {"IMG_0001.XMP"}},
        {"copy_duplicates, other bytes",
         true,
         true,
         false,
         false,
         "IMG_0001_1.JPG",
         {"IMG_0001_1.JPG", "IMG_0001_1.XMP"}},
        // A resume finishes the photo it cut under the names it had chosen.
        {"copy_duplicates, resumed, a cut run's copy",
         true,
         true,
         false,
         true,
         "IMG_0001.JPG",
         {"IMG_0001.XMP"}},
        {"copy_duplicates, resumed, a registered photo's file",
         true,
         true,
         true,
         true,
         "IMG_0001_1.JPG",
         {"IMG_0001_1.JPG", "IMG_0001_1.XMP"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case stages the same photo under the same ids, so the folder and rows of the case
        // before have to go first. The count of one photo at the end of the loop relies on this
        // too.
        fs::remove_all(project.folder);
        db.exec("DELETE FROM assets");
        db.exec("DELETE FROM assets_to_ingest");
        ingestion = ingestion_record(true, std::nullopt, c.copy_duplicates);
        // An import's claims keep the places its photos took. Carried over, the place from the
        // case before would count as held and push this photo to a later suffix.
        claims = std::make_shared<ImportClaims>();
        resumed = c.resumed;
        const auto a = staged(1);
        const auto occupant = c.same_bytes ? read(card / "IMG_0001.JPG") : theirs;
        write(project.folder / "IMG_0001.JPG", occupant);
        // The claim alone says that a registered photo owns the file; no row is stored for it.
        // This is what separates the last two cases, whose bytes and flags are the same.
        if (c.registered) claims->file_paths.insert((project.folder / "IMG_0001.JPG").string());
        auto got = ingest(a);
        ASSERT_TRUE(got.ok()) << got.error().chain();
        EXPECT_EQ(got->final_paths.front(), (project.folder / c.want_jpeg).string());
        std::vector<std::string> want;
        for (const auto& name : c.want_copied) want.push_back((project.folder / name).string());
        EXPECT_EQ(got->copied_paths, want);
        // Whatever was chosen, the file in the way stays as it was, and the photo's final JPEG
        // holds the card's bytes, either copied or adopted.
        EXPECT_EQ(read(project.folder / "IMG_0001.JPG"), occupant);
        EXPECT_EQ(read(project.folder / c.want_jpeg), read(card / "IMG_0001.JPG"));
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 1);
    }
}

// Flattened, a JPEG of one folder lands beside a RAW of the same stem from another folder:
// the asset path that photo holds is taken, so the JPEG becomes a photo of its own.
TEST_F(IngestAssetTest, APlaceWhoseAssetPathAnotherPhotoHoldsTakesTheNextSuffix) {
    ingestion = ingestion_record(true);
    // Claimed by hand, in place of ingesting the other photo.
    claims->asset_paths.insert((project.folder / "IMG_0001").string());
    // With the extension .CR3 this file collides with neither of the photo's names. The claimed
    // photo path is the one thing in the way.
    write(project.folder / "IMG_0001.CR3", "the other folder's raw");
    const auto a = staged(1);
    auto got = ingest(a);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(got->final_paths,
              (std::vector<std::string>{(project.folder / "IMG_0001_1.JPG").string(),
                                        (project.folder / "IMG_0001_1.XMP").string()}));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 1);
    // The new place is claimed in its turn, so a later photo of the same import cannot take it.
    EXPECT_TRUE(claims->asset_paths.contains((project.folder / "IMG_0001_1").string()));
}

// Copied together, a run of photos ends exactly as one photo at a time would leave it: a
// second folder's photo of the same name and other bytes, a third's of the same bytes, a
// name held in the project, a RAW whose stem two earlier photos of the run hold.
TEST_F(IngestAssetTest, PhotosCopiedTogetherTakeTheNamesOneAtATimeGives) {
    ingestion = ingestion_record(true);
    // Like staged(), but with a chosen folder, stem and contents. File numbers are 10n + k, which
    // keeps photos apart up to ten files each: photo 1 has 10 and 11, photo 2 has 20 and 21.
    const auto stage = [&](int n, const std::string& folder, const std::string& stem,
                           std::vector<std::pair<std::string, std::string>> files) {
        PendingAsset p;
        p.asset.id = id(0xa0, n);
        p.asset.status = data::AssetStatus();
        // The folders are siblings of 100CANON, so the same stem can occur more than once on the
        // card and meet when flattened.
        p.asset.path = (card.parent_path() / folder / stem).string();
        int k = 0;
        for (const auto& [extension, bytes] : files) {
            const auto path = card.parent_path() / folder / (stem + extension);
            write(path, bytes);
            p.files.push_back(
                file(p.asset.id, 10 * n + k++, path.string(),
                     extension == ".XMP" ? data::FileType::Sidecar : data::FileType::JPEG));
        }
        EXPECT_TRUE(query::ingest::insert_assets_to_ingest(*db.conn(), std::vector{p.asset}).ok());
        EXPECT_TRUE(query::ingest::insert_files_to_ingest(
                        *db.conn(), std::vector<std::vector<data::File>>{p.files})
                        .ok());
        return p;
    };
    // Photo 1 takes IMG_0001. Photo 2 has other bytes and goes to IMG_0001_1. Photo 3 equals photo
    // 1 and gets no place of its own. Photo 4 finds its sidecar's name held and goes to
    // IMG_0002_1. Photo 5 finds the stems of photos 1 and 2 taken and becomes IMG_0001_2. Photo 6
    // keeps IMG_0003.
    const std::vector<PendingAsset> photos = {
        stage(1, "100CANON", "IMG_0001", {{".JPG", "jpeg one"}, {".XMP", "xmp one"}}),
        stage(2, "101CANON", "IMG_0001", {{".JPG", "jpeg two"}, {".XMP", "xmp two"}}),
        stage(3, "102CANON", "IMG_0001", {{".JPG", "jpeg one"}, {".XMP", "xmp one"}}),
        stage(4, "100CANON", "IMG_0002", {{".JPG", "jpeg four"}, {".XMP", "xmp four"}}),
        stage(5, "103CANON", "IMG_0001", {{".CR3", "raw five"}}),
        stage(6, "100CANON", "IMG_0003", {{".JPG", "jpeg six"}}),
    };
    // What the project and the store hold after the import, the paths below the project.
    const auto outcome = [&]() {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(project.folder))
            out.push_back(fs::relative(e.path(), project.folder).string() + "=" + read(e.path()));
        // Directory order is unspecified, so the files are sorted to make two outcomes comparable.
        // The store's part follows in the order of photos and needs no sorting.
        std::sort(out.begin(), out.end());
        for (const auto& p : photos) {
            // A photo without a project row gives '-', so a photo that was only marked still takes
            // up an entry and the lists stay aligned.
            out.push_back(db.text("SELECT COALESCE((SELECT path FROM assets WHERE id = x'" +
                                  p.asset.id.to_simple() + "'), '-')"));
            for (const auto& f : p.files) {
                out.push_back(db.text("SELECT COALESCE((SELECT path FROM files WHERE id = x'" +
                                      f.id.to_simple() + "'), '-')"));
            }
            out.push_back(std::to_string(staged_status(p)));
        }
        return out;
    };
    // Brings project and store back to the state before the import. The staged rows are kept and
    // set to 0, because both passes ingest the same photos, which were staged once.
    const auto start_over = [&]() {
        fs::remove_all(project.folder);
        // Holds the sidecar name of photo 4. Writing it also creates the project folder again.
        write(project.folder / "IMG_0002.XMP", "another photo's sidecar");
        db.exec("DELETE FROM files");
        db.exec("DELETE FROM assets");
        db.exec("UPDATE assets_to_ingest SET status = 0");
        claims = std::make_shared<ImportClaims>();
    };

    start_over();
    for (const auto& p : photos) {
        auto got = ingest(p);
        ASSERT_TRUE(got.ok()) << got.error().chain();
    }
    const auto one_at_a_time = outcome();
    // The run is what the test is about; make sure its photos did meet.
    EXPECT_THAT(one_at_a_time, ::testing::Contains("IMG_0001_2.CR3=raw five"));
    // The JPEG's own name was free; it moved because its sidecar could not have its name.
    EXPECT_THAT(one_at_a_time, ::testing::Contains("IMG_0002_1.JPG=jpeg four"));
    (void)event_names();
    (void)fed();

    start_over();
    // Put together after start_over(), which replaces claims; services made earlier would carry
    // the first pass's places.
    IngestServices services{db.pool(), &blocking, notifier.get(), &*scan_tx, claims, false, {}};
    auto task = base::spawn_task(io.get_executor(),
                                 ingest_assets(services, ingestion, project, photos), "ingest");
    io.restart();
    io.run();
    auto together = task.wait();
    ASSERT_TRUE(together.ok()) << together.error().chain();
    // Each photo has its result, including photo 3, which is marked ingested without a row of its
    // own.
    ASSERT_EQ(together->size(), photos.size());
    for (const auto& r : *together) ASSERT_TRUE(r.ok()) << r.error().chain();
    // Compares names, contents, stored paths by id and staged states, so two photos that swapped
    // their places would show as well.
    EXPECT_EQ(outcome(), one_at_a_time);
    // Every photo that got a place of its own is announced and fed, as one at a time.
    EXPECT_EQ(event_names(), std::vector<std::string>(5, "project_asset_added"));
    // Six photos went in, and photo 3 shares the place of photo 1.
    EXPECT_EQ(fed().size(), 5u);
}

// On a volume that folds case (exFAT through FUSE) a photo's two files whose names differ
// only in case take one name there: the second takes the next free name, the photo comes in
// whole and the import goes on, one photo at a time and copied together alike; one whose
// next name is taken by another photo's file moves on to the one after.
TEST_F(IngestAssetTest, CaseTwinsOfOnePhotoTakeTheNextFreeNameOnAFoldingVolume) {
    os::testing::FoldingVolume volume(dir.path() / "scratch");
    // The skip returns from the test, so root() is known to hold a path when it is dereferenced
    // below.
    if (!volume.root()) GTEST_SKIP() << "no exFAT volume: " << volume.why_not();
    ingestion = ingestion_record(true);
    // The project alone moves to the folding volume. The card stays in dir, where .JPG and .jpg
    // have to exist as two separate files.
    project.folder = *volume.root() / "Wedding";
    const auto stage = [&](int n, const std::string& stem, std::vector<std::string> extensions) {
        PendingAsset p;
        p.asset.id = id(0xb0, n);
        p.asset.status = data::AssetStatus();
        p.asset.path = (card / stem).string();
        int k = 0;
        for (const auto& extension : extensions) {
            const auto path = card / (stem + extension);
            // The bytes name the extension and the photo, so the outcome shows which source file
            // ended up under which name.
            write(path, fmt::format("{} bytes of photo {}", extension, n));
            p.files.push_back(file(p.asset.id, 10 * n + k++, path.string(), data::FileType::JPEG));
        }
        EXPECT_TRUE(query::ingest::insert_assets_to_ingest(*db.conn(), std::vector{p.asset}).ok());
        EXPECT_TRUE(query::ingest::insert_files_to_ingest(
                        *db.conn(), std::vector<std::vector<data::File>>{p.files})
                        .ok());
        return p;
    };
    const std::vector<PendingAsset> photos = {
        stage(1, "IMG_0001", {".JPG", ".jpg"}),
        stage(2, "IMG_0002", {".CR3", ".cr3", ".Cr3"}),
        stage(3, "IMG_0003", {".JPG", ".jpg"}),
    };
    const auto outcome = [&]() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(project.folder))
            out.push_back(e.path().filename().string() + "=" + read(e.path()));
        std::sort(out.begin(), out.end());
        return out;
    };
    // Photo 2's three spellings are one name on this volume, so they take the plain name, _1 and
    // _2. Photo 3 finds IMG_0003.JPG taken, and IMG_0003_1.JPG folds onto the IMG_0003_1.jpg
    // already there, so its JPEG goes to _2 and the twin to _3. The list is in outcome()'s sorted
    // order, where '.' comes before '_'.
    const std::vector<std::string> want = {
        "IMG_0001.JPG=.JPG bytes of photo 1",   "IMG_0001_1.jpg=.jpg bytes of photo 1",
        "IMG_0002.CR3=.CR3 bytes of photo 2",   "IMG_0002_1.cr3=.cr3 bytes of photo 2",
        "IMG_0002_2.Cr3=.Cr3 bytes of photo 2", "IMG_0003_1.jpg=someone else's",
        "IMG_0003_2.JPG=.JPG bytes of photo 3", "IMG_0003_3.jpg=.jpg bytes of photo 3",
    };
    const auto start_over = [&]() {
        fs::remove_all(project.folder);
        // Stands in the way at suffix 1, in the other spelling from photo 3's first file.
        write(project.folder / "IMG_0003_1.jpg", "someone else's");
        db.exec("DELETE FROM files");
        db.exec("DELETE FROM assets");
        claims = std::make_shared<ImportClaims>();
    };

    start_over();
    // IMG_0003's twin meets a file of its next name: the photo moves on, both its files.
    write(project.folder / "IMG_0003.JPG", "taken too");
    for (const auto& p : photos) {
        auto got = ingest(p);
        ASSERT_TRUE(got.ok()) << got.error().chain();
    }
    auto got = outcome();
    EXPECT_THAT(got, ::testing::Contains("IMG_0003.JPG=taken too"));
    // This file was put there after start_over() and is not in want, so it is checked by itself
    // and then removed from the list.
    std::erase(got, "IMG_0003.JPG=taken too");
    EXPECT_EQ(got, want);
    // Seven files but three photos: a twin that had to take another name stays with its photo.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 3);
    // The file's row has to follow it to the new name, or it would point at its twin.
    EXPECT_EQ(
        db.text("SELECT path FROM files WHERE id = x'" + photos[0].files[1].id.to_simple() + "'"),
        (project.folder / "IMG_0001_1.jpg").string());

    start_over();
    write(project.folder / "IMG_0003.JPG", "taken too");
    // The second pass hands over the photos together, with the claims start_over() has just made,
    // and must reach the same list.
    IngestServices services{db.pool(), &blocking, notifier.get(), &*scan_tx, claims, false, {}};
    auto task = base::spawn_task(io.get_executor(),
                                 ingest_assets(services, ingestion, project, photos), "ingest");
    io.restart();
    io.run();
    auto together = task.wait();
    ASSERT_TRUE(together.ok()) << together.error().chain();
    ASSERT_EQ(together->size(), photos.size());
    for (const auto& r : *together) ASSERT_TRUE(r.ok()) << r.error().chain();
    got = outcome();
    std::erase(got, "IMG_0003.JPG=taken too");
    EXPECT_EQ(got, want);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 3);
}

// Registers a run in one call, without copying anything, and checks the answer for each photo
// against the rows. A photo whose path the project already has is a normal outcome, reported as
// false.
TEST_F(IngestAssetTest, PhotosRegisteredTogetherAreStoredAsOneAtATime) {
    db.project(2);
    const auto in_project = (project.folder / "IMG_0001").string();
    db.asset(8, 1, in_project);                              // the project has this path
    db.asset(9, 2, (project.folder / "IMG_0002").string());  // another project has this one
    // A path counts as taken within its own project: photo 2 goes in although project 2 has the
    // same path. Photo 4 loses to photo 3, which comes earlier in the same call.
    const struct {
        int n;
        std::string path;
        bool inserted;
    } cases[] = {
        {1, in_project, false},
        {2, (project.folder / "IMG_0002").string(), true},
        {3, (project.folder / "IMG_0003").string(), true},
        {4, (project.folder / "IMG_0003").string(), false},  // an earlier photo of the run took it
    };
    std::vector<IngestedRegistration> photos;
    for (const auto& c : cases) {
        auto p = staged(c.n);
        data::AssetGroup group;
        // Differs from the staged photo's id, so the project row and the staged row can be looked
        // up separately.
        group.asset.id = id(0xb0, c.n);
        group.asset.project_id = project.id;
        group.asset.path = c.path;
        for (const auto& f : p.files) {
            auto stored = f;
            stored.asset_id = group.asset.id;
            // Photos 3 and 4 get equal file paths this way, so a file row of photo 4 must not be
            // stored either.
            stored.path = c.path + fs::path(f.path).extension().string();
            group.files.push_back(stored);
        }
        photos.push_back({c.path, group, p.asset});
    }
    auto got = register_ingested_assets(*db.conn(), project.id, photos);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    ASSERT_EQ(got->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ((*got)[i], c.inserted) << c.n;
        const auto stored = "x'" + photos[i].group.asset.id.to_simple() + "'";
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE id = " + stored),
                  c.inserted ? 1 : 0)
            << c.n;
        // Files go in with their photo or not at all.
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files WHERE asset_id = " + stored),
                  c.inserted ? 2 : 0)
            << c.n;
        // Photos that were not inserted are marked too; otherwise they would remain staged as work
        // still to do.
        EXPECT_EQ(staged_status(staged_of(photos[i])), kIngestedAssetStatus) << c.n;
    }

    // A photo the store refuses rolls the run back whole: nothing of it stays.
    db.exec("DELETE FROM files");
    // The two photos stored at the start stay, so the second call meets the same situation as the
    // first.
    db.exec("DELETE FROM assets WHERE id NOT IN (" + lit(8) + ", " + lit(9) + ")");
    db.exec("UPDATE assets_to_ingest SET status = 0");
    // Photo 1 inserts nothing and photo 2 goes in, so the refusal hits photo 3 with rows already
    // written. The zero counts below show that photo 2's files and the marks went back as well.
    db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path LIKE '%IMG_0003%' "
        "BEGIN SELECT RAISE(ABORT, 'no'); END");
    auto refused = register_ingested_assets(*db.conn(), project.id, photos);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              fmt::format("Failed to insert files for asset {} after ingestion",
                          photos[2].group.asset.id));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets_to_ingest WHERE status != 0"), 0);
}

// Unlike register_ingested_assets alone, which rolls its run back whole, ingest_assets keeps the
// photos before the failing one.
TEST_F(IngestAssetTest, ARunWhoseRegistrationFailsStopsAtThePhotoThatFails) {
    ingestion = ingestion_record(true);
    std::vector<PendingAsset> photos;
    for (int n = 1; n <= 4; ++n) photos.push_back(staged(n));
    db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path LIKE '%IMG_0003%' "
        "BEGIN SELECT RAISE(ABORT, 'no'); END");
    IngestServices services{db.pool(), &blocking, notifier.get(), &*scan_tx, claims, false, {}};
    auto task = base::spawn_task(io.get_executor(),
                                 ingest_assets(services, ingestion, project, photos), "ingest");
    io.restart();
    io.run();
    auto got = task.wait();
    // The call as a whole succeeds; the failure is the last entry of the list. A caller has to
    // look at each result to notice it.
    ASSERT_TRUE(got.ok()) << got.error().chain();
    // The photos before the one refused are in, as one at a time would leave them.
    ASSERT_EQ(got->size(), 3u);
    EXPECT_TRUE((*got)[0].ok());
    EXPECT_TRUE((*got)[1].ok());
    ASSERT_FALSE((*got)[2].ok());
    EXPECT_EQ(
        (*got)[2].error().message(),
        fmt::format("Failed to insert files for asset {} after ingestion", photos[2].asset.id));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 2);
    EXPECT_EQ(staged_status(photos[0]), kIngestedAssetStatus);
    EXPECT_EQ(staged_status(photos[1]), kIngestedAssetStatus);
    EXPECT_EQ(staged_status(photos[2]), 0);
    // The photo after the failure has no entry and remains staged, so a later run can take it up.
    EXPECT_EQ(staged_status(photos[3]), 0);
    EXPECT_EQ(event_names(), std::vector<std::string>(2, "project_asset_added"));
    EXPECT_EQ(fed().size(), 2u);
}

// With the card at /tmp/x/card/DCIM/100CANON the file goes to tmp/x/card/DCIM/100CANON below the
// project. The test does not create these folders, so the ingestion has to.
TEST_F(IngestAssetTest, TheWholeCardPathIsRepeatedWhenNotFlattened) {
    ingestion = ingestion_record(false);
    const auto a = staged(1);
    auto got = ingest(a);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    const fs::path want = project.folder / card.relative_path() / "IMG_0001.JPG";
    EXPECT_EQ(got->final_paths.front(), want.string());
    EXPECT_EQ(read(want), read(card / "IMG_0001.JPG"));
}

TEST_F(IngestAssetTest, AFailedRegistrationKeepsTheCopyAndTheNextRunRegistersIt) {
    // The ingestion copies flattened into Day 1, and a flattened copy does not create its folder.
    fs::create_directories(project.folder / "Day 1");
    const auto a = staged(1);
    // The photo's own row is accepted and its first file row refused, so the registration breaks
    // halfway through.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'no'); END");
    auto failed = ingest(a);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              fmt::format("Failed to insert files for asset {} after ingestion", a.asset.id));
    // Rolled back whole: no project photo, the staged one unchanged; the copies stay.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 0);
    EXPECT_EQ(staged_status(a), 0);
    EXPECT_TRUE(fs::exists(project.folder / "Day 1" / "IMG_0001.XMP"));
    EXPECT_TRUE(event_names().empty());
    EXPECT_TRUE(fed().empty());

    // Resumed: the copies are found at their names by their size, nothing is copied again.
    db.exec("DROP TRIGGER refuse");
    auto again = ingest(a);
    ASSERT_TRUE(again.ok()) << again.error().chain();
    EXPECT_EQ(again->final_paths.size(), 2u);
    // Both final paths are known and nothing was copied, so the files left by the failed run were
    // adopted and not doubled under suffix 1.
    EXPECT_TRUE(again->copied_paths.empty());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files"), 2);
    EXPECT_EQ(staged_status(a), kIngestedAssetStatus);
}

// Here the project's photo is in the store but not in claims. A claimed path would send the photo
// to the next suffix; this one is met at registration, so the staged row is marked and nothing is
// added, announced or fed.
TEST_F(IngestAssetTest, APhotoTheProjectHasIsOnlyMarkedIngested) {
    fs::create_directories(project.folder / "Day 1");
    const auto a = staged(1);
    db.asset(9, 1, (project.folder / "Day 1" / "IMG_0001").string());
    auto got = ingest(a);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(staged_status(a), kIngestedAssetStatus);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 1);
    EXPECT_TRUE(event_names().empty());
    EXPECT_TRUE(fed().empty());
}

TEST_F(IngestAssetTest, FailuresBeforeAndAfterTheCopy) {
    // Flattened into a folder that is not there: nothing is created for it.
    auto a = staged(1);
    // The fixture's destination is Day 1, which this test has not made yet.
    auto missing_folder = ingest(a);
    ASSERT_FALSE(missing_folder.ok());
    EXPECT_THAT(missing_folder.error().message(), HasSubstr("Failed to copy file"));
    EXPECT_FALSE(fs::exists(project.folder / "Day 1"));

    PendingAsset empty = a;
    empty.files.clear();
    EXPECT_EQ(ingest(empty).error().message(), "Ingestion asset has no files");

    // A source that went missing.
    fs::create_directories(project.folder / "Day 1");
    // The JPEG is still on the card, so the error has to name the sidecar as the file that failed.
    fs::remove(card / "IMG_0001.XMP");
    auto gone = ingest(a);
    ASSERT_FALSE(gone.ok());
    EXPECT_THAT(gone.error().message(),
                HasSubstr("Failed to copy file " + (card / "IMG_0001.XMP").string()));

    // The scan's end gone: the photo is registered but the ingestion cannot go on.
    write(card / "IMG_0001.XMP", "<x:xmpmeta>1</x:xmpmeta>");
    // Drops the receiving end, so handing over the registered photo fails.
    feed.reset();
    auto closed = ingest(a);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(),
              fmt::format("Ingestion scanning channel for ingestion {} closed before ingestion "
                          "completed",
                          ingestion.id));
    // The chain carries the group that could not be handed over.
    EXPECT_THAT(closed.error().chain(), HasSubstr("AssetGroup("));
    // Registration comes before the feed, so the photo stays done although the call failed.
    EXPECT_EQ(staged_status(a), kIngestedAssetStatus);
}

TEST_F(IngestAssetTest, ProgressIsThrottledToAboutAHundredEvents) {
    const struct {
        // The counts agree with one event per total / 100 steps in whole numbers, and at least one
        // step: 199 gives a step of 1 and 199 events, 250 a step of 2 and 125, 1000 a step of 10
        // and 100. So "about a hundred" can be nearly twice that.
        std::uint64_t total;
        std::size_t events;
    } cases[] = {{0, 0}, {50, 50}, {199, 199}, {250, 125}, {1000, 100}};
    for (const auto& c : cases) {
        // Counts from 1 up to and including the total, so a total of 0 sends nothing.
        for (std::uint64_t i = 1; i <= c.total; ++i)
            send_ingest_progress(*notifier, ingestion, i, c.total);
        // Reading the events also empties the channel for the next case.
        EXPECT_EQ(event_names().size(), c.events) << c.total;
    }
}

TEST_F(IngestAssetTest, StatusStepsAreStoredBeforeTheyAreAnnounced) {
    auto pool = db.pool();
    // Changes the record in memory, so that the step to Copying starts from another status.
    ingestion.status = data::IngestStatus::Undefined;
    ASSERT_TRUE(set_ingestion_status(pool, *notifier, ingestion, data::IngestStatus::Copying).ok());
    EXPECT_EQ(db.integer("SELECT status FROM ingestions"), 1);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"ingest_status_changed"}));

    // A write that fails announces nothing.
    db.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON ingestions BEGIN SELECT RAISE(ABORT, 'no'); END");
    // The trigger refuses the update itself, so this checks that the event waits for the write.
    auto refused = set_ingestion_status(pool, *notifier, ingestion, data::IngestStatus::Copying);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              fmt::format("Failed to update ingestion status for {} (/card => {}) to Copying",
                          ingestion.id, ingestion.project_id));
    // The failure cannot be recorded either. The error returned is about the status write, not the
    // "disk gone" handed in.
    auto failed = fail_ingestion(pool, *notifier, ingestion, base::Error("disk gone"), *scan_tx);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), HasSubstr("to Interrupted"));
    EXPECT_TRUE(event_names().empty());
    db.exec("DROP TRIGGER refuse");

    // An ok result means that the interruption was stored, not that the ingestion went well.
    ASSERT_TRUE(
        fail_ingestion(pool, *notifier, ingestion, base::Error("disk gone"), *scan_tx).ok());
    EXPECT_EQ(db.integer("SELECT status FROM ingestions"), -1);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"ingest_status_changed"}));
    // The scan was told to cancel: a none item on its feed.
    auto cancel = feed->assets.try_recv();
    // Two layers: the receive worked, and the item received holds no group. It is read directly
    // because fed() would pass over it.
    ASSERT_TRUE(cancel.ok());
    EXPECT_FALSE(cancel->has_value());

    // Gives the completion a staged photo linked to the ingestion to clear away.
    const auto a = staged(1);
    ASSERT_TRUE(complete_ingestion(pool, *notifier, ingestion, 1).ok());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM ingestions"), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets_to_ingest"), 0);
    // The ingestion's row is gone by now, so the final status is found in the caller's record.
    EXPECT_EQ(ingestion.status, data::IngestStatus::Complete);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"ingest_status_changed"}));

    // With the scan gone, a failure changes nothing and says why.
    feed.reset();
    // The cancellation cannot reach the scan, and the error names that instead of the "x" handed
    // in.
    auto lost = fail_ingestion(pool, *notifier, ingestion, base::Error("x"), *scan_tx);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().message(),
              fmt::format("Ingestion scanning channel closed before cancellation could be set for "
                          "ingestion {}",
                          ingestion.id));
    (void)a;
}

}  // namespace
}  // namespace tavo::engine::ingest
