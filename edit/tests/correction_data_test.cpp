// Correction data on disk: where the cached inference inputs and the training files live,
// the state file of the catalog scan times, the listing of the training files for the
// upload and the clean-up of style folders left unchanged for half a year.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/corrections/correction_data.hpp"

namespace tavo::edit::corrections {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two ids are parsed from different spellings, one plain and one in braces and upper case. The
// path tests expect lower case with hyphens for both, so they also cover the normalising.
const auto STYLE = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const auto IMAGE = *base::Uuid::parse("{0A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D}");

// Creates the missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the content is on disk when the caller goes on.
void touch(const fs::path& path, std::string_view content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// Sets the entry's own modification time (a link's, not its target's).
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
    // The time is split into whole seconds and the nanoseconds left over, as timespec wants them.
    // The fraction matters to the clean-up test: dropping it would make a folder set exactly to
    // the age limit up to a second older, and so over the limit.
    const auto since = when.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The first entry is the access time, the second the modification time; only the second needs
    // the fraction.
    const timespec times[2] = {
        {secs.count(), 0},
        {secs.count(),
         static_cast<long>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(CorrectionData, PathsBelowTheEditWorkspace) {
    // None of these paths exists: the functions only put names together. The blank in the
    // workspace name must come through unchanged.
    const fs::path ws = "/work space";
    EXPECT_EQ(correction_inference_input_path(ws, STYLE, IMAGE),
              "/work space/corrections/inference-inputs/67e55044-10b1-426f-9247-bb680e5fe0c8/"
              "0a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d.dng");
    EXPECT_EQ(correction_training_data_path(ws, STYLE, IMAGE),
              "/work space/corrections/training-data/67e55044-10b1-426f-9247-bb680e5fe0c8/"
              "0a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d.dng");
    EXPECT_EQ(correction_state_path(ws), "/work space/corrections/corrections.data");
}

TEST(CorrectionState, WrittenTwoSpacesPerLevelAndReadBack) {
    CorrectionLocalStorage state;
    // Wedding is added before Studio but is written after it, so the output order follows the path
    // and not the insertion.
    state.last_checked["/Photos/Wedding.lrcat"] = 788918400.125;
    // A whole number keeps its decimal point in the text, 7.0 and not 7.
    state.last_checked["/Photos/Studio.lrcat"] = 7.0;
    const auto text = state.serialize();
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text,
              "{\n"
              "  \"last_checked\": {\n"
              "    \"/Photos/Studio.lrcat\": 7.0,\n"
              "    \"/Photos/Wedding.lrcat\": 788918400.125\n"
              "  }\n"
              "}");
    // Exact equality holds for the times because 788918400.125 ends in an eighth, which a double
    // stores without rounding.
    EXPECT_EQ(*CorrectionLocalStorage::parse(*text), state);
    EXPECT_EQ(*CorrectionLocalStorage{}.serialize(), "{\n  \"last_checked\": {}\n}");

    CorrectionLocalStorage odd;
    // JSON has no infinity, so the value is written as null and serializing still succeeds.
    odd.last_checked["/a.lrcat"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(*odd.serialize(), "{\n  \"last_checked\": {\n    \"/a.lrcat\": null\n  }\n}");
    // The byte 0xff cannot occur in UTF-8. One such path fails the whole state, although the other
    // entry could be written.
    odd.last_checked["/Fotos/\xff.lrcat"] = 1.0;
    EXPECT_EQ(odd.serialize().error().message(), "path contains invalid UTF-8 characters");
}

TEST(CorrectionState, ReadingRefusesAnythingButTheOneForm) {
    struct Case {
        std::string text;
        std::string error;  // prefix; empty: read
        // Counts the catalogs read, and is compared only where the error is empty.
        std::size_t catalogs = 0;
    };
    // Blanks around the value and unknown fields are accepted, and so is an array holding the one
    // field by position. Such an array must have exactly one element, so lengths 0 and 2 are
    // refused. Columns count from 1: the object takes 19 characters and a blank follows, which
    // puts the stray x at column 21. The last text has 301 opening and 301 closing brackets, so it
    // is balanced and its depth alone is at fault.
    const std::vector<Case> cases = {
        {R"({"last_checked":{}})", ""},
        {"  \n{\"last_checked\":{\"/a.lrcat\":1}, \"other\":[1,2]}\n ", "", 1},
        {R"([{"/a.lrcat":1,"/b.lrcat":2.5}])", "", 2},
        // A catalog named twice is as unreadable as a field given twice.
        {R"({"last_checked":{"/a.lrcat":1,"/a.lrcat":2}})", "duplicate field `/a.lrcat`"},
        {R"({})", "missing field `last_checked`"},
        {R"({"last_checked":{},"last_checked":{}})", "duplicate field `last_checked`"},
        {R"({"last_checked":{"/a.lrcat":"yesterday"}})", "invalid type"},
        {R"({"last_checked":{"/a.lrcat":null}})", "invalid type"},
        {R"({"last_checked":[]})", "invalid type"},
        {R"({"last_checked":{}} x)", "trailing characters at line 1 column 21"},
        {R"([])", "invalid length 0"},
        {R"([{},{}])", "invalid length 2"},
        {R"("x")", "invalid type"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[" + std::string(300, '[') + std::string(301, ']'), "JSON nested too deep"},
    };
    for (const auto& c : cases) {
        const auto r = CorrectionLocalStorage::parse(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
            EXPECT_EQ(r->last_checked.size(), c.catalogs) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            // Only as much of the message as the case names is compared, so a position or detail
            // after it may vary.
            EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.text;
        }
    }
}

TEST(CorrectionState, AMissingOrBrokenFileIsAnEmptyStateAndASaveReplacesIt) {
    base::testing::TempDir dir("corrections");
    const auto ws = dir.path();
    // Loading has no error to return: a missing file looks the same to the caller as a state
    // without catalogs.
    EXPECT_TRUE(load_correction_state(ws).last_checked.empty());

    CorrectionLocalStorage state;
    state.last_checked["/a.lrcat"] = 1.5;
    // The test has made no corrections folder in this workspace, so the save must cope with its
    // absence.
    ASSERT_TRUE(save_correction_state(ws, state).ok());
    EXPECT_EQ(load_correction_state(ws), state);
    // No file with the temporary suffix may stay beside the saved state.
    EXPECT_FALSE(fs::exists(correction_state_path(ws).string() + ".tmp"));

    // The text breaks off after the colon, as a half-written file would. It loads as empty, and
    // the next save simply replaces it.
    touch(correction_state_path(ws), "{\"last_checked\":");
    EXPECT_TRUE(load_correction_state(ws).last_checked.empty());

    // A path that cannot be written leaves the previous file as it was.
    ASSERT_TRUE(save_correction_state(ws, state).ok());
    CorrectionLocalStorage bad;
    // The byte 0xfe is not valid UTF-8 either, so this state cannot be serialized. The load that
    // follows must still return the earlier one.
    bad.last_checked["/\xfe.lrcat"] = 2.0;
    EXPECT_FALSE(save_correction_state(ws, bad).ok());
    EXPECT_EQ(load_correction_state(ws), state);
}

TEST(CorrectionTrainingData, ListsStyleFoldersAndTheirDngsByImageId) {
    base::testing::TempDir dir("corrections");
    // The listing takes the training folder itself and not the workspace, so the test can place it
    // directly in its own folder.
    const auto training = dir.path() / "training-data";
    const auto style_dir = training / STYLE.to_hyphenated();
    // The upper-case extension counts as a DNG, and the listed path keeps it as it is on disk.
    touch(style_dir / (IMAGE.to_hyphenated() + ".DNG"));
    // Each of the next files is turned down for a different reason: another extension is skipped
    // at debug level, while a missing extension or a name that is not an id gives a warning.
    touch(style_dir / "notes.txt");
    touch(style_dir / "README");
    touch(style_dir / "not-an-id.dng");
    fs::create_directories(style_dir / "nested");
    const auto empty_style = *base::Uuid::parse("urn:uuid:11111111-2222-4333-8444-555555555555");
    // A style folder without files is still listed, with an empty file list.
    fs::create_directories(training / empty_style.to_hyphenated());
    // A folder whose name is not an id is warned about, whereas the loose file next to it is only
    // skipped at debug level.
    fs::create_directories(training / "Wedding 2026");
    touch(training / "stray.dng");

    // Captured from debug level on, because the skipped entries are reported there.
    base::log::ScopedCapture capture(base::log::Level::Debug);
    auto listed = read_correction_training_data(training);
    ASSERT_EQ(listed.size(), 2u);
    // Directory iteration has no defined order, so the result is sorted by file count: the style
    // with one file comes first, the empty one second.
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.files.size() > b.files.size(); });
    EXPECT_EQ(listed[0].style_id, STYLE);
    ASSERT_EQ(listed[0].files.size(), 1u);
    EXPECT_EQ(listed[0].files[0].image_id, IMAGE);
    EXPECT_EQ(listed[0].files[0].path, style_dir / (IMAGE.to_hyphenated() + ".DNG"));
    EXPECT_EQ(listed[1].style_id, empty_style);
    EXPECT_TRUE(listed[1].files.empty());

    // The capture is taken by reference, so after the clear below the same lambda looks at the new
    // records only.
    const auto warned = [&](const std::string& text) {
        return capture->contains(base::log::Level::Warn, text);
    };
    EXPECT_TRUE(warned("Failed to walk " + (training / "Wedding 2026").string() + ": "));
    EXPECT_TRUE(warned("Failed to parse style id"));
    EXPECT_TRUE(warned("Failed to walk " + (style_dir / "README").string() +
                       ": Failed to get file extension"));
    EXPECT_TRUE(warned("Failed to parse image id"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Skipping " + (style_dir / "notes.txt").string()));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Skipping " + (training / "stray.dng").string()));

    // Without the clear, an earlier warning could satisfy the check on the absent folder.
    capture->clear();
    // An absent training folder gives an empty list and a warning, not a failure.
    EXPECT_TRUE(read_correction_training_data(dir.path() / "absent").empty());
    EXPECT_TRUE(warned("Failed to walk correction training data dir: "));
}

TEST(CorrectionCleanup, RemovesStyleFoldersOlderThanHalfAYearOnly) {
    base::testing::TempDir dir("corrections");
    const auto ws = dir.path();
    // One instant serves both for ageing the folders and for the clean-up call, which makes the
    // limit exact however long the test takes.
    const auto now = std::chrono::system_clock::now();
    const auto inputs = inference_inputs_dir(ws);
    // One folder lies below the inference inputs and the other below the training data, so both
    // trees must be swept.
    const auto kept = inputs / "kept";
    const auto old = training_data_dir(ws) / "old";
    touch(kept / "a.dng");
    touch(old / "b.dng");
    // The nested folder makes the removal recursive: deleting the direct files alone would leave
    // the old folder behind.
    touch(old / "deeper" / "c.dng");
    touch(inputs / "loose.dng");
    // A link to a folder elsewhere goes as the link: its target is never entered.
    const auto elsewhere = ws / "elsewhere";
    touch(elsewhere / "keep.dng");
    fs::create_symlink(elsewhere, inputs / "link");
    // The times are set after the files are written, since adding an entry to a folder renews the
    // folder's own modification time. A folder exactly at the limit is kept; the next one, a
    // second older, is deleted.
    set_mtime(kept, now - kCorrectionRetention);
    set_mtime(old, now - kCorrectionRetention - 1s);
    // The 400 days are given to the link itself, so it is the link's own age that makes it due.
    set_mtime(inputs / "link", now - 400 * 24h);

    base::log::ScopedCapture capture(base::log::Level::Info);
    cleanup_outdated_correction_data(ws, now);
    EXPECT_TRUE(fs::exists(kept / "a.dng"));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(inputs / "loose.dng"));
    // Plain exists follows a link and would also report false for one whose target is gone.
    // symlink_status looks at the entry itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(inputs / "link")));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.dng"));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Info, "Keeping corrections in " + kept.string()));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Info, "Deleting corrections in " + old.string()));
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "Skipping " + (inputs / "loose.dng").string() + ": not a dir"));

    // Nothing there is nothing to do, and nothing to say.
    capture->clear();
    // A workspace without correction folders must not be reported as a walk failure, so no record
    // at all may be captured.
    cleanup_outdated_correction_data(dir.path() / "absent", now);
    EXPECT_TRUE(capture->records().empty());
}

}  // namespace
}  // namespace tavo::edit::corrections
