// The catalog file search on a temporary home folder, and its reading of the search's
// output: line ends, the last line, invalid bytes and the sample-catalog exclusions.

#include "engine/ingest/catalog_search.hpp"

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

std::vector<std::string> samples() {
    return {kSampleCatalogNames.begin(), kSampleCatalogNames.end()};
}

TEST(SearchOutputPaths, LinesBecomePaths) {
    const struct {
        std::string output;
        std::vector<std::string> excluded;
        Paths want;
    } cases[] = {
        {"", {}, {}},
        {"/a.lrcat\n/b.lrcat\n", {}, {"/a.lrcat", "/b.lrcat"}},
        {"/a.lrcat\n/b.lrcat", {}, {"/a.lrcat", "/b.lrcat"}},  // last line without "\n"
        {"/a.lrcat\r\n/b.lrcat\r\n", {}, {"/a.lrcat", "/b.lrcat"}},
        {"/a\r.lrcat\n", {}, {"/a\r.lrcat"}},  // only a "\r" right before the "\n" goes
        {"/a.lrcat\n\n/b.lrcat\n", {}, {"/a.lrcat", "", "/b.lrcat"}},  // a blank line stays
        {"/x/\xff\xfe.lrcat\n", {}, {"/x/\xEF\xBF\xBD\xEF\xBF\xBD.lrcat"}},
        {"  /padded.lrcat \n", {}, {"  /padded.lrcat "}},
        {"/L/sample-v12+.lrcat\n/L/My.lrcat\n/L/sample-v12+.lrcat-backup/My.lrcat\n"
         "/L/Sample-v12+.lrcat\n",
         samples(),
         {"/L/My.lrcat", "/L/Sample-v12+.lrcat"}},
        {"/L/sample-v11-.lrcat\n/L/sample-v14.0+.lrcat\n", samples(), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_output_paths(c.output, c.excluded), c.want) << c.output;
}

class CatalogSearchTest : public ::testing::Test {
  protected:
    static void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "SQLite format 3";
    }
    base::Result<Paths> search(const fs::path& root, std::string pattern,
                               std::vector<std::string> excluded) {
        auto body = spotlight_search(blocking, os::FileNameSearch(root), std::move(pattern),
                                     std::move(excluded));
        auto task = base::spawn_task(io.get_executor(), std::move(body), "search");
        io.restart();
        io.run();
        return task.wait();
    }
    db::testing::TempDir dir;
    fs::path home = dir.path() / "home";
    // Before the pool, so that the pool's threads are joined while it still exists.
    boost::asio::io_context io;
    base::BlockingPool blocking{"catalog-search-test", 2};
};

TEST_F(CatalogSearchTest, CatalogsUnderTheHomeAreFoundAndTheSamplesLeftOut) {
    touch(home / "Pictures" / "Lightroom" / "Lightroom Catalog.lrcat");
    touch(home / "Pictures" / "Lightroom" / "Lightroom Catalog Previews.lrdata" / "root.db");
    touch(home / "Work" / "2026" / "Wedding.lrcat");
    touch(home / "Work" / "sample-v13+.lrcat");
    touch(home / "Work" / "sample-v12+.lrcat-backup" / "My.lrcat");
    touch(home / ".local" / "share" / "hidden.lrcat");
    touch(home / "Work" / "2026" / "IMG_0001.CR3");

    auto found = search(home, std::string(kCatalogPattern), samples());
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_EQ(*found, (Paths{(home / "Pictures/Lightroom/Lightroom Catalog.lrcat").string(),
                             (home / "Work/2026/Wedding.lrcat").string()}));

    // The photo searches of the same stage: one extension, upper case, nothing excluded.
    auto photos = search(home, "*.CR3", {});
    ASSERT_TRUE(photos.ok());
    EXPECT_EQ(*photos, (Paths{(home / "Work/2026/IMG_0001.CR3").string()}));
    auto none = search(home, "*.NEF", {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST_F(CatalogSearchTest, AHomeThatCannotBeSearchedFails) {
    auto found = search(dir.path() / "gone", std::string(kCatalogPattern), samples());
    ASSERT_FALSE(found.ok());
    EXPECT_THAT(found.error().message(), ::testing::HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace tavo::engine::ingest
