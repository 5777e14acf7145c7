/*
 * Checks how the sidecar beside a photo is located, read before inference and replaced when
 * results are written. The reading tests lay files into a temporary folder and look at the
 * summary, the image id and the warning that read_sidecar_for_inference yields. The writing tests
 * go through write_camera_raw, which carries marks of the old file into a new packet, sets ids and
 * settings and hands the text to write_inference_sidecar. Whether a backup appears depends on
 * whose file was there. Failures are produced by swapping single functions of os::FsOps, so no
 * second device is needed.
 */
#include "engine/edit_inference/sidecar_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/edit_inference/inference_xmp.hpp"
#include "xmp/tests/test_support.hpp"
#include "xmp/tests/xmp_oracle.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::edit_inference {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using xmp::XmpPacket;
using xmp::testing::read_file;
using xmp::testing::write_file;
namespace ns = xmp::ns;

// One entry for the crss:SavedSettings bag. Only the name varies, so that a test can tell entries
// apart and check their order. The name goes into the XML unescaped and must therefore hold no
// markup characters.
std::string sidecar_snapshot(const std::string& name) {
    return "<rdf:li rdf:parseType=\"Resource\"><crss:Name>" + name +
           "</crss:Name><crss:Type>Snapshot</crss:Type><crss:Parameters "
           "rdf:parseType=\"Resource\"><crs:Exposure2012>+0.10</crs:Exposure2012>"
           "</crss:Parameters></rdf:li>";
}

// Another application's sidecar: marks, a crop and two snapshots.
std::string foreign_sidecar() {
    // What makes this text foreign is that it has no tavo_core:ToolBuildVersion; the ImageId
    // alone, though in this system's namespace, does not count as its mark. Tests also compare
    // backups with this text byte for byte.
    return xmp::testing::xmp_doc(
        "xmp:Label=\"Red\" xmp:Rating=\"4\" tiff:Orientation=\"6\" crs:Temperature=\"4100\" "
        "crs:HasCrop=\"True\" crs:CropLeft=\"0.1\" crs:CropTop=\"0.05\" crs:CropRight=\"0.9\" "
        "crs:CropBottom=\"0.95\" crs:CropAngle=\"1.25\" "
        "tavo_core:ImageId=\"1b4e28ba-2fa1-41d2-883f-0016d3cca427\"",
        "<crss:SavedSettings><rdf:Bag>" + sidecar_snapshot("Before") + sidecar_snapshot("After") +
            "</rdf:Bag></crss:SavedSettings>");
}

// A sidecar this system wrote earlier.
std::string own_sidecar() {
    // ToolBuildVersion marks the file as this system's, so a write replaces it without a backup.
    // The rating of 2 shows that marks are still carried over from such a file.
    return xmp::testing::xmp_doc(
        "xmp:Rating=\"2\" crs:Temperature=\"6100\" tavo_core:ToolBuildVersion=\"abc1234\"");
}

// Sorted because directory_iterator gives entries in no fixed order and callers compare whole
// lists. In byte order '-' comes before '.', so IMG_0001.backup-2.xmp stands before
// IMG_0001.backup.xmp in the expected lists.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Only the last extension is replaced: a.b.NEF gives a.b.xmp. The leading dot of .hidden starts no
// extension, so that name gains one instead. The backup path is derived from the sidecar's path,
// not from the photo's.
TEST(SidecarPaths, ExtensionReplacedInThePhotosFolder) {
    struct Case {
        const char* photo;
        const char* sidecar;
        const char* backup;
    };
    // No file is created for these cases, so the results must follow from the path text alone.
    for (const Case& k :
         {Case{"/shoot/IMG_0001.CR3", "/shoot/IMG_0001.xmp", "/shoot/IMG_0001.backup.xmp"},
          Case{"/shoot/a.b.NEF", "/shoot/a.b.xmp", "/shoot/a.b.backup.xmp"},
          Case{"/shoot/noext", "/shoot/noext.xmp", "/shoot/noext.backup.xmp"},
          Case{"/shoot/.hidden", "/shoot/.hidden.xmp", "/shoot/.hidden.backup.xmp"},
          Case{"/Shoot/Img_7.dng", "/Shoot/Img_7.xmp", "/Shoot/Img_7.backup.xmp"}}) {
        EXPECT_EQ(standard_sidecar_path(k.photo), fs::path(k.sidecar)) << k.photo;
        EXPECT_EQ(backup_sidecar_path(standard_sidecar_path(k.photo)), fs::path(k.backup));
    }
}

// Summary, image id and warning are checked separately, because they do not go together: a missing
// sidecar is silent, a malformed one warns, and both still yield an image id to work with.
TEST(ReadSidecarForInference, SummaryAndImageIdFromWhatLiesBesideThePhoto) {
    struct Case {
        std::string name;
        std::optional<std::string> sidecar;  // text of IMG_0001.xmp
        bool has_summary;
        std::optional<std::string> image_id;  // expected, else a fresh v4
        bool warns;
    };
    // An id that parses as a UUID is kept, the nil one included, and comes out hyphenated in lower
    // case: 1B4E28BA2FA1... reads as 1b4e28ba-2fa1-.... The text photo-7 does not parse, so a
    // fresh id is drawn without a warning while the summary is still returned.
    const std::vector<Case> cases = {
        {"no sidecar", std::nullopt, false, std::nullopt, false},
        {"nil image id kept",
         xmp::testing::xmp_doc("tavo_core:ImageId=\"00000000-0000-0000-0000-000000000000\""), true,
         "00000000-0000-0000-0000-000000000000", false},
        {"32-digit image id",
         xmp::testing::xmp_doc("tavo_core:ImageId=\"1B4E28BA2FA141D2883F0016D3CCA427\""), true,
         "1b4e28ba-2fa1-41d2-883f-0016d3cca427", false},
        {"image id that is no uuid", xmp::testing::xmp_doc("tavo_core:ImageId=\"photo-7\""), true,
         std::nullopt, false},
        {"malformed", std::string("<x:xmpmeta><rdf:RDF>"), false, std::nullopt, true},
        {"not utf-8", std::string("\xff\xfe<x:xmpmeta/>"), false, std::nullopt, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        base::testing::TempDir dir;
        const fs::path photo = dir.path() / "IMG_0001.CR3";
        write_file(photo, "raw");
        // Never read: the sidecar replaces the extension, it is not appended.
        write_file(
            dir.path() / "IMG_0001.CR3.xmp",
            xmp::testing::xmp_doc("tavo_core:ImageId=\"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\""));
        if (k.sidecar) write_file(dir.path() / "IMG_0001.xmp", *k.sidecar);

        // Begins after the files are written and ends with the iteration, so the counts below
        // belong to this one reading.
        base::log::ScopedCapture capture;
        const auto reading = read_sidecar_for_inference(photo);
        EXPECT_EQ(reading.summary.has_value(), k.has_summary);
        if (k.image_id) {
            EXPECT_EQ(reading.image_id.to_hyphenated(), *k.image_id);
        } else {
            // In the 8-4-4-4-12 form index 14 is the first digit of the third group, which holds
            // the UUID version; 4 means a random id.
            EXPECT_EQ(reading.image_id.to_hyphenated()[14], '4');
            // The id in IMG_0001.CR3.xmp is itself a version 4, so the digit check alone would not
            // notice if that file had been read.
            EXPECT_NE(reading.image_id.to_hyphenated(), "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
        }
        const std::string warning = fmt::format(
            "XMP exists at {} but it can't be opened, supported settings will not be "
            "migrated, error: Failed to read sidecar XMP during edit inference",
            (dir.path() / "IMG_0001.xmp").string());
        // Where no warning is due this proves the text absent, and the count below rules out any
        // other warning as well.
        EXPECT_EQ(capture->contains(Level::Warn, warning), k.warns);
        EXPECT_EQ(capture->count(Level::Warn), k.warns ? 1u : 0u);
    }
}

TEST(ReadSidecarForInference, SnapshotsCropAndOwnMarkCarried) {
    base::testing::TempDir dir;
    write_file(dir.path() / "IMG_0001.xmp", foreign_sidecar());
    // The photo itself is never created here; the reading needs only its path and the sidecar
    // beside it.
    const auto reading = read_sidecar_for_inference(dir.path() / "IMG_0001.CR3");
    ASSERT_TRUE(reading.summary);
    const auto& s = *reading.summary;
    EXPECT_EQ(s.label, "Red");
    EXPECT_EQ(s.rating, "4");
    EXPECT_EQ(s.orientation, 6);
    ASSERT_TRUE(s.crop);
    EXPECT_FLOAT_EQ(s.crop->angle, 1.25F);
    EXPECT_FALSE(s.has_tool_build_version);
    // Snapshots come back as a flat list of properties with full paths, so the names are picked
    // out by the last path step. They must keep the order of the bag in the file.
    std::vector<std::string> names;
    for (const auto& p : s.snapshot_properties)
        if (p.path.ends_with("/crss:Name")) names.push_back(p.value);
    EXPECT_EQ(names, (std::vector<std::string>{"Before", "After"}));
    EXPECT_EQ(reading.image_id.to_hyphenated(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
}

// The camera-raw write of one photo, as the writing pass makes it.
base::Result<void> write_camera_raw(const fs::path& sidecar,
                                    const std::optional<xmp::XmpSummary>& summary,
                                    const os::FsOps& ops = os::default_fs_ops()) {
    XmpPacket doc;
    // Has to come first: the setters below then win over whatever was carried into the empty
    // packet. The returned carry tells the last step how to treat the old file.
    TAVO_TRY(auto carry, carry_over_existing_sidecar(doc, summary, sidecar));
    TAVO_TRY_VOID(set_style_id(doc, "6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10"));
    TAVO_TRY_VOID(set_image_id(doc, "1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
    // Marks the result as this system's own, so that the next run overwrites it without another
    // backup.
    TAVO_TRY_VOID(doc.set_text(ns::tavo_core, "ToolBuildVersion", "test"));
    TAVO_TRY_VOID(apply_inference_settings(
        doc, {.output = {.color_temp = 7000, .tint = 150, .exposure = 0.1F, .contrast = -40}}));
    TAVO_TRY(auto text, doc.to_string());
    // ops reaches only this call, so a test that swaps rename or unlink affects the file step and
    // nothing before it.
    return write_inference_sidecar(sidecar, text, carry, ops);
}

// Gives the summary as inference would have taken it, and none where there is no file. A file that
// exists must be readable XMP, since the packet is used right after the check.
std::optional<xmp::XmpSummary> summary_of(const fs::path& sidecar) {
    if (!fs::exists(sidecar)) return std::nullopt;
    auto packet = read_xmp_from_path(sidecar);
    EXPECT_TRUE(packet.ok());
    return xmp::read_xmp_summary(*packet);
}

// The whole folder listing is compared after each write, so a stray temporary file or a surplus
// backup fails a case just as a missing backup does.
TEST(CarryOverExistingSidecar, BackupOnlyForAForeignFile) {
    struct Case {
        std::string name;
        std::optional<std::string> existing;
        std::optional<std::string> earlier_backup;
        // False hands over no summary although a sidecar lies there, as when inference could not
        // read it. The marks are then missing from the new file, but the backup is still made.
        bool with_summary;
        std::vector<std::string> files_after;
        std::optional<std::string> rating_after;  // carried from the old file
    };
    const std::vector<Case> cases = {
        {"no sidecar", std::nullopt, std::nullopt, true, {"IMG_0001.xmp"}, std::nullopt},
        {"foreign sidecar kept as backup",
         foreign_sidecar(),
         std::nullopt,
         true,
         {"IMG_0001.backup.xmp", "IMG_0001.xmp"},
         "4"},
        {"own sidecar overwritten", own_sidecar(), std::nullopt, true, {"IMG_0001.xmp"}, "2"},
        {"foreign sidecar without summary",
         foreign_sidecar(),
         std::nullopt,
         false,
         {"IMG_0001.backup.xmp", "IMG_0001.xmp"},
         std::nullopt},
        {"earlier backup never replaced",
         foreign_sidecar(),
         std::string("the user's original"),
         true,
         {"IMG_0001.backup-2.xmp", "IMG_0001.backup.xmp", "IMG_0001.xmp"},
         "4"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        base::testing::TempDir dir;
        const fs::path sidecar = dir.path() / "IMG_0001.xmp";
        if (k.existing) write_file(sidecar, *k.existing);
        if (k.earlier_backup) write_file(dir.path() / "IMG_0001.backup.xmp", *k.earlier_backup);
        // Must be taken before the write, which replaces the file it describes.
        const auto summary = k.with_summary ? summary_of(sidecar) : std::nullopt;

        auto written = write_camera_raw(sidecar, summary);
        ASSERT_TRUE(written.ok()) << written.error().chain();
        EXPECT_EQ(folder_names(dir.path()), k.files_after);

        const auto now = summary_of(sidecar);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->rating, k.rating_after);
        EXPECT_EQ(now->style_id, "6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10");
        EXPECT_TRUE(now->has_tool_build_version);
        // Leaves out the case with the system's own sidecar, which has no label, crop or snapshots
        // to carry.
        if (k.existing && k.with_summary && k.existing == foreign_sidecar()) {
            EXPECT_EQ(now->label, "Red");
            EXPECT_EQ(now->orientation, 6);
            EXPECT_TRUE(now->crop);
            EXPECT_EQ(now->snapshot_properties, summary->snapshot_properties);
        }
        // If IMG_0001.backup.xmp was taken beforehand, the replaced file is in the -2 backup and
        // the earlier one must still hold its own text.
        const fs::path kept = k.earlier_backup ? dir.path() / "IMG_0001.backup-2.xmp"
                                               : dir.path() / "IMG_0001.backup.xmp";
        if (k.existing && k.existing != own_sidecar()) EXPECT_EQ(read_file(kept), *k.existing);
        if (k.earlier_backup)
            EXPECT_EQ(read_file(dir.path() / "IMG_0001.backup.xmp"), *k.earlier_backup);
    }
}

// The first run puts the foreign file aside and leaves a marked one; the second and third see that
// mark and overwrite it. Without the mark the second run would save this system's own output as
// backup-2.
TEST(CarryOverExistingSidecar, RerunKeepsTheOriginalBackup) {
    base::testing::TempDir dir;
    const fs::path sidecar = dir.path() / "IMG_0001.xmp";
    write_file(sidecar, foreign_sidecar());
    for (int run = 0; run < 3; ++run)
        ASSERT_TRUE(write_camera_raw(sidecar, summary_of(sidecar)).ok());
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"IMG_0001.backup.xmp", "IMG_0001.xmp"}));
    EXPECT_EQ(read_file(dir.path() / "IMG_0001.backup.xmp"), foreign_sidecar());
}

TEST(CarryOverExistingSidecar, CrossDeviceBackupIsCopiedThenRemoved) {
    base::testing::TempDir dir;
    const fs::path sidecar = dir.path() / "IMG_0001.xmp";
    write_file(sidecar, foreign_sidecar());
    os::FsOps ops = os::default_fs_ops();
    int renames = 0;
    // EXDEV is the error for a rename across file systems. The move must then fall back to copying
    // the file and removing the source, with the same files at the end as after a plain rename.
    ops.rename_noreplace = [&](const fs::path&, const fs::path&) {
        ++renames;
        return EXDEV;
    };
    ASSERT_TRUE(write_camera_raw(sidecar, summary_of(sidecar), ops).ok());
    // One call only: the backup move tries the rename once, and the new sidecar is put in place by
    // some other operation.
    EXPECT_EQ(renames, 1);
    EXPECT_EQ(read_file(dir.path() / "IMG_0001.backup.xmp"), foreign_sidecar());
    EXPECT_EQ(summary_of(sidecar)->style_id, "6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10");
}

TEST(CarryOverExistingSidecar, FailuresNeverLeaveThePhotoWithoutItsSidecar) {
    struct Case {
        std::string name;
        int rename_error;  // for the move to the backup
        int unlink_error;
        // A format pattern in which {0} is the sidecar and {1} the backup path. The second pattern
        // uses only {0}, which fmt allows.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"move refused", EACCES, 0, "Failed to move file from '{0}' to '{1}'"},
        {"cross-device copy then removal refused", EXDEV, EPERM,
         "Failed to remove source file '{0}'"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        base::testing::TempDir dir;
        const fs::path sidecar = dir.path() / "IMG_0001.xmp";
        write_file(sidecar, foreign_sidecar());
        os::FsOps ops = os::default_fs_ops();
        ops.rename_noreplace = [&](const fs::path&, const fs::path&) { return k.rename_error; };
        // Zero keeps the real unlink. A replacement that returned 0 would report success without
        // removing anything.
        if (k.unlink_error) ops.unlink = [&](const fs::path&) { return k.unlink_error; };
        auto r = write_camera_raw(sidecar, summary_of(sidecar), ops);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(k.message), sidecar.string(),
                                                   (dir.path() / "IMG_0001.backup.xmp").string()));
        // The user's file is where it was, unchanged; no temporary file is left.
        EXPECT_EQ(read_file(sidecar), foreign_sidecar());
        // Temporary files of a write have names with a leading dot, so one such name means a
        // leftover.
        for (const auto& name : folder_names(dir.path()))
            EXPECT_FALSE(name.starts_with(".")) << name;
    }
}

TEST(CarryOverExistingSidecar, ReadOnlyFolderFailsAndChangesNothing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    base::testing::TempDir dir;
    const fs::path sidecar = dir.path() / "IMG_0001.xmp";
    write_file(sidecar, foreign_sidecar());
    // Read and execute still let the folder be listed and its files opened, but without write
    // permission no entry can be created, renamed or removed in it.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = write_camera_raw(sidecar, summary_of(sidecar));
    // Restored before the first assertion, because a failing ASSERT returns at once and the
    // temporary folder could then not be emptied.
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"IMG_0001.xmp"}));
    EXPECT_EQ(read_file(sidecar), foreign_sidecar());
}

// Judges the result with readers other than the engine's own: the toolkit must not refuse the
// text, and exiftool must find settings and carried marks under its tag names.
TEST(CarryOverExistingSidecar, ForeignSidecarReplacedAsExiftoolReadsIt) {
    base::testing::TempDir dir;
    const fs::path sidecar = dir.path() / "IMG_0001.xmp";
    write_file(sidecar, foreign_sidecar());
    ASSERT_TRUE(write_camera_raw(sidecar, summary_of(sidecar)).ok());
    const auto text = read_file(sidecar);
    EXPECT_EQ(xmp::testing::xmp_toolkit_refusal(text), std::nullopt);
    const auto now = xmp::testing::exiftool_read(sidecar);
    EXPECT_EQ(now["XMP-crs:ColorTemperature"], 7000);
    EXPECT_EQ(now["XMP-crs:Tint"], 150);
    // The setting is the float 0.1F, which is not exactly the double 0.1, hence a tolerance
    // instead of equality.
    EXPECT_NEAR(now["XMP-crs:Exposure2012"].get<double>(), 0.1, 1e-6);
    EXPECT_EQ(now["XMP-crs:Contrast2012"], -40);
    EXPECT_EQ(now["XMP-xmp:Rating"], 4);
    EXPECT_EQ(now["XMP-xmp:Label"], "Red");
    EXPECT_EQ(now["XMP-tiff:Orientation"], 6);
    EXPECT_EQ(now["XMP-tavo_core:ToolBuildVersion"], "test");
    const auto before = xmp::testing::exiftool_read(dir.path() / "IMG_0001.backup.xmp");
    EXPECT_EQ(before["XMP-crs:ColorTemperature"], 4100);
}

}  // namespace
}  // namespace tavo::engine::edit_inference
