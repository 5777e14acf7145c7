/*
 * Tests the face lookup and the face crop preview against a test database, real JPEG files and
 * in-memory crop caches. Each test starts from a fresh fixture whose rows and photos are laid down
 * in SetUp, so files, tables and caches changed by one test do not reach the next. Lookups are
 * called directly, while previews and cache listings are coroutines that helpers run on a thread
 * pool and wait for. Tests then compare results, error messages and statuses, and count cached
 * keys to see whether a crop was stored.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "db/tests/test_support.hpp"
#include "engine/operators/faces.hpp"
#include "image/tests/fixtures.hpp"
#include "image/util.hpp"
#include "query/files.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::operators {
namespace {

using query::testing::lit;
using query::testing::uid;

// Projects 1 and 2; photo 10 of project 1 on disk with faces 40 and 41 (41 the display face
// of person 50); face 42 on photo 20 of project 2.
class FacesOperatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.project(2);
        add_photo(10, 1, "A.JPG");
        add_photo(20, 2, "B.JPG");
        add_face(40, 10);
        add_face(41, 10);
        add_face(42, 20);
        // This row alone sets face 41 apart from face 40, which is why their crops land in
        // different key listings.
        db.exec("INSERT INTO people (id, display_face_id) VALUES (" + lit(50) + ", " + lit(41) +
                ")");
    }
    void write_photo(const std::string& name) {
        const auto jpeg = image::testing::jpeg_of(image::testing::flat(400, 300, 30, 160, 90));
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the whole JPEG is on disk before a test asks for a crop.
        std::ofstream(dir.path() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
    }
    // The asset row and the file row carry the same path as the JPEG just written, so a test can
    // delete or rewrite the photo by name without touching the database.
    void add_photo(int n, int project, const std::string& name) {
        const auto path = dir.path() / name;
        write_photo(name);
        db.asset(n, project, path.string());
        data::File file;
        file.id = base::Uuid::new_v4();
        file.asset_id = uid(n);
        file.path = path.string();
        file.file_type = data::FileType::JPEG;
        const data::File files[] = {file};
        ASSERT_TRUE(query::files::insert_files(*db.conn(), files).ok());
    }
    void add_face(int n, int asset) {
        // Box edges are fractions of the photo, not pixels: on 400 x 300 this box is 0.2 x 400 =
        // 80 wide and 0.3 x 300 = 90 high.
        db.exec(fmt::format(
            "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) VALUES "
            "({}, {}, 0.2, 0.4, 0.2, 0.5, 1, 1)",
            lit(n), lit(asset)));
    }
    base::Result<cache::JpegBytes> preview(int project, int face) {
        auto handle =
            base::spawn_task(pool.executor(), faces.preview(uid(project), uid(face)), "preview");
        // The bounded wait turns a stuck coroutine into a thrown exception, which gtest reports as
        // a failure instead of hanging the run.
        auto done = handle.wait_for(std::chrono::seconds(60));
        if (!done) throw std::runtime_error("the preview did not end");
        return std::move(*done);
    }
    std::size_t cached(bool display) {
        auto listing = display ? crops.display_keys() : crops.other_keys();
        auto handle = base::spawn_task(pool.executor(), std::move(listing), "keys");
        return handle.wait()->size();
    }

    ::tavo::db::testing::TempDir dir;
    query::testing::TestDb db;
    base::ThreadPool pool{"faces-test", 2};
    std::shared_ptr<base::BlockingPool> blocking =
        std::make_shared<base::BlockingPool>("faces-blocking", 4);
    cache::AssetDataCache previews;
    cache::FaceCropCache crops;
    // Declared last because it takes raw pointers to the blocking pool and both caches: members
    // are built in order and destroyed in reverse, so those outlive it.
    FacesOperator faces{std::make_shared<engine::db::EngineDatabase>(db.pool()), blocking,
                        cache::FaceCropSources{blocking.get(), &previews, &crops}};
};

TEST_F(FacesOperatorTest, GetReturnsTheFaceOr404) {
    auto found = faces.get(uid(40));
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_EQ(found->asset_id, uid(10));

    auto missing = faces.get(uid(99));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Could not find face with id " + uid(99).to_hyphenated());
    EXPECT_EQ(missing.error().status(), 404);
    ASSERT_NE(missing.error().cause(), nullptr);  // the query's answer
}

TEST_F(FacesOperatorTest, APreviewIsASquareCropCachedByItsDisplayStatus) {
    auto other = preview(1, 40);
    ASSERT_TRUE(other.ok()) << other.error().chain();
    auto size = image::jpeg_size(*other);
    ASSERT_TRUE(size.ok());
    // The longer side of the box sets the square: max(80, 90) = 90.
    EXPECT_EQ(size->width, 90u);  // 0.3 x 300 against 0.2 x 400
    EXPECT_EQ(size->height, 90u);
    auto display = preview(1, 41);
    ASSERT_TRUE(display.ok()) << display.error().chain();
    EXPECT_EQ(cached(true), 1u);
    EXPECT_EQ(cached(false), 1u);

    // Served from the cache from now on, even with the photo gone.
    std::filesystem::remove(dir.path() / "A.JPG");
    auto again = preview(1, 40);
    ASSERT_TRUE(again.ok()) << again.error().chain();
    // The source photo is deleted by now, so equal bytes can only come from a stored copy.
    EXPECT_EQ(*again, *other);
}

TEST_F(FacesOperatorTest, UnknownFacesAndFacesOfAnotherProjectAre404BeforeAnyCrop) {
    struct Case {
        int project;
        int face;
        std::string message;
    };
    // Face 99 has no row at all; face 42 exists, but its photo 20 belongs to project 2, so asking
    // through project 1 gives a different message with the same status.
    const Case cases[] = {
        {1, 99, "Could not find face with id " + uid(99).to_hyphenated()},
        {1, 42,
         "Face " + uid(42).to_hyphenated() + " not found in project " + uid(1).to_hyphenated()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = preview(c.project, c.face);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().status(), 404);
    }
    // Both listings are summed so that a crop stored under either display status would show up.
    EXPECT_EQ(cached(true) + cached(false), 0u);
}

TEST_F(FacesOperatorTest, CropFailuresCarryTheirContextAndCacheNothing) {
    // the photo is gone
    std::filesystem::remove(dir.path() / "A.JPG");
    auto no_preview = preview(1, 41);
    ASSERT_FALSE(no_preview.ok());
    EXPECT_EQ(no_preview.error().message(), "Failed to load preview JPEG for face crop");

    // back, but the display-face check cannot run
    write_photo("A.JPG");
    // The photo is readable again, so what fails now is the display status lookup, which loses the
    // people table.
    db.exec("UPDATE faces SET person_id = NULL");
    db.exec("DROP TABLE people");
    auto unchecked = preview(1, 40);
    ASSERT_FALSE(unchecked.ok());
    EXPECT_EQ(unchecked.error().message(), "Failed to check display face status");
    // No status is set, unlike the 404 of an unknown face: a failed query must not read as "not
    // found".
    EXPECT_FALSE(unchecked.error().status().has_value());
    EXPECT_EQ(cached(true) + cached(false), 0u);
}

}  // namespace
}  // namespace tavo::engine::operators
