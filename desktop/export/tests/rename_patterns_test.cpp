/*
 * Checks how an export turns photos and a rename pattern into output names, from the single steps
 * up to a whole plan. The earlier tests take the steps alone: new_base_name fills in the pattern,
 * output_extension picks the ending, and choose_free_output_path steps around names already taken.
 * The last test runs plan_output_names, where the same naming rules show up together with the
 * photos' metadata edits. Paths under /Shoots serve only as text; where the disk matters, a test
 * writes to its own temporary directory.
 */
#include "desktop/export/rename_patterns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

// The id equals the file name and the path lies under /Shoots/Wedding, so a test can key edits by
// either. The stem ends at the last dot, and a name without a dot is its own stem.
PhotoItemMetadata photo(std::string name, std::int64_t capture_ms = 0) {
    PhotoItemMetadata p;
    p.file_name = name;
    const auto dot = name.rfind('.');
    p.stem = dot == std::string::npos ? name : name.substr(0, dot);
    p.file_path = "/Shoots/Wedding/" + name;
    p.id = name;
    p.capture_timestamp_ms = capture_ms;
    return p;
}

// Starts from the default configuration, so a case differs from it only in the three rename
// fields.
WorkflowPipelineConfig with_pattern(std::string pattern, std::uint32_t start = 1,
                                    std::uint8_t digits = 4) {
    WorkflowPipelineConfig c = default_workflow_config();
    c.rename_pattern = std::move(pattern);
    c.rename_seq_start = start;
    c.rename_seq_digits = digits;
    return c;
}

// 2024-03-09 16:30:00 UTC: 23:30 at UTC+7, still the 9th in UTC.
constexpr std::int64_t kMarch9 = 1710001800000;

TEST(RenamePatterns, TokensAreReplacedInOrderAndUnsafeCharactersCut) {
    struct Case {
        std::string pattern;
        std::size_t position;
        std::string expected;
        std::uint32_t start = 1;
        std::uint8_t digits = 4;
    };
    // {seq} is the start number plus the zero-based position, while {index} is the position plus
    // one, padded to three digits. Padding never cuts a number: 999 gives "1000" for {index}. A
    // width of 0 still prints "5", and a width of 12 pads 7 to only eight digits. When trimming
    // dots and spaces leaves nothing, the photo's stem stands in.
    const Case cases[] = {
        {"{project}_{seq}", 0, "Wedding_0001"},
        {"{project}_{seq}", 1, "Wedding_0002"},
        {"{YYYY}-{MM}-{DD}_{index}", 0, "2024-03-09_001"},
        {"{YY}{MM}{DD}", 999, "240309"},
        {"{index}", 999, "1000"},
        {"{seq}", 4, "5", 1, 0},
        {"{seq}", 0, "00000007", 7, 12},
        {"{seq}", 0, "123456789", 123456789, 3},
        {"a/b:c", 0, "a_b_c"},
        {"x\\y", 0, "x_y"},
        {" .hidden ", 0, "hidden"},
        {"...", 0, "IMG_0001"},
        {"   ", 0, "IMG_0001"},
        {"{Stem}-{stem}", 0, "{Stem}-IMG_0001"},
        {"{unknown}", 0, "{unknown}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(new_base_name(photo("IMG_0001.CR2", kMarch9), c.position,
                                with_pattern(c.pattern, c.start, c.digits), "/Shoots/Wedding"),
                  c.expected)
            << c.pattern;
    }
    // A value holding a later token is expanded as well.
    EXPECT_EQ(new_base_name(photo("A{seq}.jpg"), 2, with_pattern("{stem}", 10, 2), "/x"), "A12");
    // A NUL in the pattern becomes "_".
    EXPECT_EQ(new_base_name(photo("a.jpg"), 0, with_pattern(std::string("p\0q", 3)), "/x"), "p_q");
}

TEST(RenamePatterns, DatesAreUtcAndTheProjectNeedsAPlainName) {
    // 2024-03-09 23:30 at UTC+7 is 16:30 UTC on the 9th; 2024-03-10 05:00 at UTC+7 is the
    // 9th in UTC.
    constexpr std::int64_t kMarch10Local = 1710021600000;
    // Here the two calendars disagree: UTC gives "09", where a UTC+7 clock would give "10".
    EXPECT_EQ(new_base_name(photo("a.jpg", kMarch10Local), 0, with_pattern("{DD}"), "/x"), "09");
    // Before the epoch: floor division keeps the previous day.
    EXPECT_EQ(new_base_name(photo("a.jpg", -1), 0, with_pattern("{YYYY}{MM}{DD}"), "/x"),
              "19691231");
    // A timestamp no calendar represents empties the date tokens.
    EXPECT_EQ(new_base_name(photo("a.jpg", std::numeric_limits<std::int64_t>::max()), 0,
                            with_pattern("d{YYYY}{YY}{MM}{DD}"), "/x"),
              "d");
    // Neither "/" nor an empty path has a last component, so {project} expands to nothing and only
    // the "x" remains.
    EXPECT_EQ(new_base_name(photo("a.jpg"), 0, with_pattern("{project}x"), "/"), "x");
    EXPECT_EQ(new_base_name(photo("a.jpg"), 0, with_pattern("{project}x"), ""), "x");
    // No usable name comes out of "..", so the pattern yields nothing and the stem "a" is used.
    EXPECT_EQ(new_base_name(photo("a.jpg"), 0, with_pattern("{project}"), "/Shoots/.."), "a");
}

TEST(RenamePatterns, ExtensionsFollowTheFormat) {
    EXPECT_EQ(output_extension("JPEG", false, "a.CR2"), "jpg");
    // With the flag set, even PNG comes out as jpg.
    EXPECT_EQ(output_extension("PNG", true, "a.CR2"), "jpg");
    EXPECT_EQ(output_extension("PNG", false, "a.CR2"), "png");
    EXPECT_EQ(output_extension("TIFF", false, "a.CR2"), "tiff");
    EXPECT_EQ(output_extension("HEIC", false, "a.CR2"), "heic");
    // ORIGINAL keeps the source's own spelling, mixed case included.
    EXPECT_EQ(output_extension("ORIGINAL", false, "a.Cr2"), "Cr2");
    EXPECT_EQ(output_extension("ORIGINAL", false, "README"), "");
    // A leading dot starts a name, not an extension.
    EXPECT_EQ(output_extension("ORIGINAL", false, ".hidden"), "");
}

TEST(RenamePatterns, FreeNamesAvoidFilesLinksAndEarlierChoices) {
    testing::TempDir dir;
    std::set<std::string> chosen;
    // All calls share the one set of chosen paths, so each result depends on the calls before it
    // and their order matters.
    const auto next = [&](std::string_view source, std::string_view ext = "jpg") {
        return choose_free_output_path(dir.path(), "IMG_0001", source, ext, chosen)
            .filename()
            .string();
    };
    EXPECT_EQ(next("IMG_0001.CR2"), "IMG_0001.jpg");
    // The plain name went to the first call, so the source's extension is added in upper case. The
    // next call, with "cr2", builds the same _CR2 name, finds it taken and moves on to "-2".
    EXPECT_EQ(next("IMG_0001.CR2"), "IMG_0001_CR2.jpg");
    EXPECT_EQ(next("IMG_0001.cr2"), "IMG_0001_CR2-2.jpg");
    EXPECT_EQ(next("IMG_0001.JPG"), "IMG_0001_JPG.jpg");

    // Taken on disk: a file, and a dangling link, which is never followed.
    std::ofstream(dir.path() / "IMG_0001.tiff") << "x";
    // An existence check that follows links would report this name as free, because the target is
    // missing.
    fs::create_symlink(dir.path() / "missing", dir.path() / "IMG_0001_NEF.tiff");
    EXPECT_EQ(next("IMG_0001.NEF", "tiff"), "IMG_0001_NEF-2.tiff");
    // Without extensions the candidate is the whole name.
    EXPECT_EQ(next("IMG_0001", ""), "IMG_0001");
    // A source without an extension has no suffix to add, so the counter follows directly.
    EXPECT_EQ(next("IMG_0001", ""), "IMG_0001-2");
    // Seven calls made seven entries; the file and the link on disk block names without joining
    // the set.
    EXPECT_EQ(chosen.size(), 7u);
}

TEST(RenamePatterns, PlanNamesEveryPhotoAndCarriesItsExportMetadata) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "Wedding_0002.jpg") << "x";
    WorkflowPipelineConfig c = with_pattern("{project}_{seq}");
    PhotoMetadataEdits title;
    title.title = "Lễ cưới";
    PhotoMetadataEdits shift;
    // One hour forward. A shift needs a capture time to start from, which is why it can fail where
    // the title cannot.
    shift.date_offset = DateOffset{0, 0, 0, 1, 0, 0};
    c.metadata_edits.emplace("/Shoots/Wedding/a.jpg", title);
    c.metadata_edits.emplace("b.jpg", shift);  // by id; b.jpg has no file to read a time from

    const std::vector<PhotoItemMetadata> selection = {photo("a.jpg"), photo("b.jpg"),
                                                      photo("c.jpg")};
    const auto plan = plan_output_names(selection, dir.path(), c, "/Shoots/Wedding", false, "JPEG");
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].output_path, dir.path() / "Wedding_0001.jpg");
    // Wedding_0002.jpg is already on disk, so the source's extension is added. The third photo
    // still gets 0003, since the number follows the position in the selection.
    EXPECT_EQ(plan[1].output_path, dir.path() / "Wedding_0002_JPG.jpg");
    EXPECT_EQ(plan[2].output_path, dir.path() / "Wedding_0003.jpg");
    ASSERT_TRUE(plan[0].export_metadata.has_value());
    EXPECT_EQ(plan[0].export_metadata->title, "Lễ cưới");
    // A failed shift leaves an error text in place of metadata, but the photo keeps its output
    // name and the rest of the plan goes on.
    EXPECT_FALSE(plan[1].export_metadata.has_value());
    EXPECT_EQ(plan[1].metadata_error, "b.jpg không có giờ chụp EXIF để dời giờ");
    EXPECT_FALSE(plan[2].export_metadata.has_value());
    EXPECT_FALSE(plan[2].metadata_error.has_value());

    // An ORIGINAL copy of a file without extension stays without one.
    const auto bare = plan_output_names({photo("README")}, dir.path(), default_workflow_config(),
                                        "/x", false, "ORIGINAL");
    EXPECT_EQ(bare.at(0).output_path, dir.path() / "README");
}

}  // namespace
}  // namespace tavo::desktop
