// The checks of file transfers inside a project, on a temporary project folder with a
// nested folder, a hidden folder, a catalog folder, a link into the project and a link out.

#include "engine/ingest/transfers.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/tests/test_support.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the byte is flushed and the file closed by the end of the
// statement. The one byte of content matters to no check: they look at names and file status.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

struct TransfersTest : ::testing::Test {
    // Runs after `dir` and `project` have their values. Creating "day1" creates the project folder
    // on the way, so no step of its own makes it.
    TransfersTest() {
        fs::create_directories(project / "day1");
        fs::create_directories(project / ".cache");
        fs::create_directories(project / "Catalog.lrcat");
        fs::create_directories(project / "Catalog.LRCAT");
        fs::create_directories(dir.path() / "Other");
        // The first argument is what the link points to, the second where the link stands. "into"
        // stands outside the project and leads to its day1, "out" stands inside and leads to the
        // sibling folder, so a check of the text alone would judge both wrongly.
        fs::create_directory_symlink(project / "day1", dir.path() / "into");
        fs::create_directory_symlink(dir.path() / "Other", project / "out");
        touch(project / "day1" / "a.jpg");
    }
    // Must stay declared above `project`, whose initialiser reads its path: members are
    // initialised in the order of declaration.
    db::testing::TempDir dir;
    fs::path project = dir.path() / "Wedding";
    // Joins without normalising, so p("day1//./a.jpg") keeps its "//" and "." in the text. The
    // cases on other spellings of one file depend on that. `rest` must be relative, since an
    // absolute one would replace the project folder in the join.
    std::string p(const std::string& rest) const { return (project / rest).string(); }
};

// Compares the whole error text, so a case also fixes which check answers first when several would
// refuse the destination.
TEST_F(TransfersTest, DestinationsAreJudgedAgainstTheProjectFolder) {
    const std::string w = project.string();
    const std::string o = (dir.path() / "Other").string();
    const std::string scan_hidden = " but somewhere the next scan would not look";
    struct Case {
        std::string destination;
        std::string error;  // empty: valid
    };
    // Some rows rest on details of the walk. "/a" finds its nearest existing ancestor at or just
    // below the root, which has fewer components than the project folder. The project folder
    // itself leaves no components below it. The byte 0xff passes the control character check,
    // being no decodable character, and is refused later as a name that is not UTF-8. The literal
    // with an inner NUL needs its length given, 4 + 1 + 2 = 7, or the string would end at "day1".
    const std::vector<Case> cases = {
        {p("day1/IMG_0001"), ""},
        {p("new/folder/a"), ""},  // only the project folder exists on the way
        {p("Catalog.LRCAT/a"), ""},
        {(dir.path() / "into" / "b").string(), ""},  // a link that resolves inside
        {"day1/a",
         "destination 'day1/a' is not absolute, so it would resolve against the "
         "daemon's working directory"},
        {"",
         "destination '' is not absolute, so it would resolve against the daemon's working "
         "directory"},
        {w + "/../Other/a", "destination '" + w +
                                "/../Other/a' climbs out of the project with "
                                "a `..` segment"},
        {w + "/day1/", "destination '" + w +
                           "/day1/' ends in a path separator, so the "
                           "transfer would write a hidden '.<ext>' file"},
        {o + "/a", "destination '" + o + "/a' is outside the project folder '" + w + "'"},
        {p("out/a"), "destination '" + p("out/a") + "' is outside the project folder '" + w + "'"},
        {"/a", "destination '/a' is outside the project folder '" + w + "'"},
        {p(".cache/a"), "destination '" + p(".cache/a") + "' is inside the project folder '" + w +
                            "'" + scan_hidden},
        {p("Catalog.lrcat/a"), "destination '" + p("Catalog.lrcat/a") +
                                   "' is inside the project folder '" + w + "'" + scan_hidden},
        {p(".a"),
         "destination '" + p(".a") + "' is inside the project folder '" + w + "'" + scan_hidden},
        {w, "destination '" + w + "' is inside the project folder '" + w + "'" + scan_hidden},
        {p("day1/\xff"), "destination '" + p("day1/\xff") + "' is inside the project folder '" + w +
                             "'" + scan_hidden},
        // Checked before anything else: even a text that is not absolute.
        {p("day1/a") + std::string(1, '\0') + "b",
         "path '" + p("day1/a") + "\\x00b' holds a NUL or control character"},
        {std::string("day1\0/a", 7), "path 'day1\\x00/a' holds a NUL or control character"},
        {p("day1/a\tb\r"),
         "path '" + p("day1/a") + "\\x09b\\x0d' holds a NUL or control character"},
        {p("day1/a\x1f\x7f"),
         "path '" + p("day1/a") + "\\x1f\\x7f' holds a NUL or control character"},
        // C1, bidirectional and format characters, and the line separator: each makes a name
        // read otherwise than it is.
        {p("day1/a\u0085b"),
         "path '" + p("day1/a") + "\\u{0085}b' holds a NUL or control character"},
        {p("day1/a\u009b"), "path '" + p("day1/a") + "\\u{009b}' holds a NUL or control character"},
        {p("day1/\u202egpj.exe"),
         "path '" + p("day1/") + "\\u{202e}gpj.exe' holds a NUL or control character"},
        {p("day1/\ufeffa"), "path '" + p("day1/") + "\\u{feff}a' holds a NUL or control character"},
        {p("day1/a\u2028"), "path '" + p("day1/a") + "\\u{2028}' holds a NUL or control character"},
        {p("day1/Đám cưới ☀"), ""},
    };
    // A refusal is checked with ASSERT first, which leaves the test at once, so the error is not
    // read from a result that holds none. The text streamed after EXPECT_TRUE is evaluated just
    // when the expectation fails, when there is an error to read.
    for (const auto& c : cases) {
        const auto result = validate_destination(c.destination, w);
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << c.destination << ": " << result.error().chain();
        } else {
            ASSERT_FALSE(result.ok()) << c.destination;
            EXPECT_EQ(result.error().chain(), c.error);
            EXPECT_EQ(result.error().status(), 400) << c.destination;
        }
    }
}

// The project folder is resolved before the destination is placed, so a destination inside it and
// one elsewhere get the same answer.
TEST_F(TransfersTest, AGoneProjectFolderIsNamed) {
    const std::string w = project.string();
    // Removes the link "out" itself and not the folder it leads to; the text in `w` was taken
    // before and stays usable.
    fs::remove_all(project);
    for (const std::string& destination : {w + "/a", std::string("/elsewhere/a")}) {
        const auto result = validate_destination(destination, w);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(),
                  "the project folder '" + w + "' is no longer reachable");
    }
}

// Planning moves nothing, so the cases share one folder and no case changes what the next one
// finds.
TEST_F(TransfersTest, PlansRefuseSelfCopiesCollisionsAndClobbers) {
    // The fixture made just a.jpg. With these two files there is a second source and one taken
    // name, while b.jpg, b.xmp and c.xmp stay free.
    touch(project / "day1" / "a.xmp");
    touch(project / "day1" / "taken.jpg");
    const std::string a = p("day1/a.jpg");
    struct Case {
        std::vector<PlannedTransfer> transfers;
        bool is_copy;
        std::string error;
    };
    // gone.jpg does not exist, so neither of its spellings resolves and the match comes from
    // comparing components, where "." drops out. The spelling with "//" names an existing file and
    // is matched by the resolved paths instead. For c.xmp the first transfer records the name and
    // the second finds it recorded.
    const std::vector<Case> cases = {
        {{{a, p("day1/b.jpg")}, {p("day1/a.xmp"), p("day1/b.xmp")}}, true, ""},
        // Onto itself: a move has nothing to do, a copy is refused; a spelling with "." and
        // "//" is the same file.
        {{{a, a}}, false, ""},
        {{{a, p("day1//./a.jpg")}}, true, "refusing to copy '" + a + "' onto itself"},
        {{{p("gone.jpg"), p("./gone.jpg")}},
         true,
         "refusing to copy '" + p("gone.jpg") + "' onto itself"},
        // The second of two transfers to one name fails even though nothing is there.
        {{{a, p("day1/c.xmp")}, {p("day1/a.xmp"), p("day1/c.xmp")}},
         false,
         "two files of the asset both map to '" + p("day1/c.xmp") + "'"},
        {{{a, p("day1/taken.jpg")}},
         false,
         "transferring '" + a + "' to '" + p("day1/taken.jpg") +
             "' would clobber an existing file"},
    };
    for (const auto& c : cases) {
        const auto result = plan_file_transfers(c.transfers, c.is_copy);
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << result.error().chain();
        } else {
            ASSERT_FALSE(result.ok()) << c.error;
            EXPECT_EQ(result.error().chain(), c.error);
        }
    }
}

// The link's target is never created, so following the link fails as if nothing were there. The
// plan has to look at the link itself to see that the name is in use.
TEST_F(TransfersTest, ADanglingLinkAtTheDestinationCountsAsTaken) {
    fs::create_symlink(dir.path() / "nowhere", project / "day1" / "link.jpg");
    const std::vector<PlannedTransfer> transfers = {{p("day1/a.jpg"), p("day1/link.jpg")}};
    EXPECT_FALSE(plan_file_transfers(transfers, false).ok());
}

}  // namespace
}  // namespace tavo::engine::ingest
