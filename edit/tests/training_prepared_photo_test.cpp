// A catalog photo made into a training file with the stand-in converter: an original becomes a
// DNG that LibRaw opens, with the camera's make and the catalog's develop settings embedded;
// a smart preview the service takes stays a DNG of its own (never the catalog's file) with
// the settings embedded; every step's failure carries its own text; the workspace goes when
// the prepared photo is dropped.

#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include "base/tests/temp_dir.hpp"
#include "edit/tests/edit_fixtures.hpp"
#include "edit/training/local_data.hpp"
#include "edit/training/prepared_photo.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"
#include "xmp/file_io.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::edit::training {
namespace {

namespace fs = std::filesystem;
namespace lq = rurerizivo::lrcat_query;
using namespace std::chrono_literals;
using edit::testing::run_coro;

// A file that will not open and one without an XMP packet both give nullopt, so a caller checks
// for a value before it trusts the number.
std::optional<double> embedded_exposure(const fs::path& dng) {
    auto file = xmp::file_io::open(dng, xmp::file_io::kForUpdateOnlyXmp);
    if (!file.ok()) return std::nullopt;
    auto packet = xmp::file_io::read_xmp(*file);
    if (!packet) return std::nullopt;
    return packet->get_f64(xmp::ns::crs, "Exposure2012");
}

// A file LibRaw cannot open gives an empty make, which fails a comparison with the expected one
// instead of stopping the test here.
std::string camera_make(const fs::path& path) {
    libraw_data_t* raw = libraw_init(0);
    std::string make;
    // The make is copied into the string before libraw_close, because idata lives inside the
    // handle that the close frees.
    if (libraw_open_file(raw, path.c_str()) == LIBRAW_SUCCESS) make = raw->idata.make;
    libraw_close(raw);
    return make;
}

// Gives each test its own temporary folder, edited catalog, training id and conversion context.
// Tests describe a photo with photo(), run the whole preparation through prepare() and then look
// at the files it left.
class PreparedPhotoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The 0.5 set here is the exposure that the original's test and the smart preview's test
        // both read back from their training files.
        catalog_ = rurerizivo::testing::write_edited_catalog(
            dir_.path() / "photos", {{2, "s = { Exposure2012 = 0.5 }", false}});
        // The placeholders become RAW files LibRaw develops.
        for (int i = 1; i <= 2; ++i) edit::testing::write_raw(original(i), 96, 64);
        context_.converter = std::make_shared<ProgramDngConverter>(TAVO_DNG_CONVERT_BINARY, 120s);
        context_.xmp_semaphore = base::AsyncSemaphore::make(2);
        context_.blocking = std::make_shared<base::BlockingPool>("prepared-photo-test", 2);
    }

    // The number is padded to five digits, so original(2) ends in IMG_00002.CR3, the name under
    // which the catalog's photo lies on disk.
    fs::path original(int n) const {
        return dir_.path() / "photos" / "Shoot" / "Ceremony" / fmt::format("IMG_{:05}.CR3", n);
    }
    // The image id ties the photo to its row in the catalog: photo(1) has 20001. The uuid is new
    // on each call, so two calls with the same number describe differently named training files.
    // The file type keeps its default, which the tests use for an original.
    lq::LrcatSourceFile photo(int n) const {
        lq::LrcatSourceFile p;
        p.image_id = 20000 + n;
        p.image_uuid = base::Uuid::new_v4();
        p.file_path = original(n);
        return p;
    }
    // Runs the coroutine to its end, so tests handle a plain result. The result owns the
    // workspace, and the files in it last as long as that result does.
    base::Result<PreparedTrainingPhoto> prepare(const lq::LrcatSourceFile& p) {
        return run_coro(prepare_training_data(context_, workspace_, training_id_, p, catalog_));
    }

    base::testing::TempDir dir_{"prepared-photo"};
    fs::path catalog_;
    // Built from dir_, so it has to stay declared after it: members are initialised in order of
    // declaration.
    fs::path workspace_ = dir_.path() / "edit";
    base::Uuid training_id_ = base::Uuid::new_v4();
    ConversionContext context_;
};

TEST_F(PreparedPhotoTest, AnOriginalBecomesADngWithItsCameraAndDevelopSettings) {
    const auto p = photo(1);
    const auto before = edit::testing::read_bytes(p.file_path);
    fs::path workspace;
    {
        auto prepared = prepare(p);
        ASSERT_TRUE(prepared.ok()) << prepared.error().chain();
        // Copied out of the inner scope, since the prepared photo is gone by the time the folder's
        // removal is checked.
        workspace = prepared->workspace.path();
        EXPECT_EQ(workspace.parent_path(), style_training_data_dir(workspace_, training_id_));
        // A converted original is named after the image's uuid, not after the camera's file name,
        // so two photos called alike in different folders do not meet under one name.
        EXPECT_EQ(prepared->training_file, workspace / (p.image_uuid.to_hyphenated() + ".dng"));
        EXPECT_EQ(camera_make(prepared->training_file), "Tavo");
        const auto exposure = embedded_exposure(prepared->training_file);
        ASSERT_TRUE(exposure.has_value());
        EXPECT_DOUBLE_EQ(*exposure, 0.5);
    }
    // Dropped: the workspace goes, the catalog's file stays as it was.
    EXPECT_FALSE(fs::exists(workspace));
    EXPECT_EQ(edit::testing::read_bytes(p.file_path), before);
}

TEST_F(PreparedPhotoTest, ASmartPreviewTheServiceTakesStaysAPrivateDngWithTheSettings) {
    auto p = photo(2);
    p.file_type = lq::LrcatSourceFileType::SmartPreview;
    p.file_path = dir_.path() / "photos" / "preview.dng";
    edit::testing::write_raw(p.file_path, 96, 64);
    const auto before = edit::testing::read_bytes(p.file_path);

    auto prepared = prepare(p);
    ASSERT_TRUE(prepared.ok()) << prepared.error().chain();
    // A preview that is taken as it is keeps its own file name, unlike a converted original.
    EXPECT_EQ(prepared->training_file, prepared->workspace.path() / "preview.dng");
    // Compares the optional itself: a missing value is unequal to 0.5 and fails the check without
    // being dereferenced.
    EXPECT_EQ(embedded_exposure(prepared->training_file), 0.5);
    // Not converted (the stand-in's output would carry its own creator tool), and the
    // catalog's preview is neither changed nor shared.
    EXPECT_EQ(camera_make(prepared->training_file), "Tavo");
    EXPECT_EQ(edit::testing::read_bytes(p.file_path), before);
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat st{};
    ASSERT_EQ(::stat(prepared->training_file.c_str(), &st), 0);
    // A hard link to the catalog's preview would count 2 here, and embedding settings through it
    // could change the catalog's own file.
    EXPECT_EQ(st.st_nlink, 1u);
}

// Each case spoils one thing and names the outermost text expected for it. The state is rebuilt
// before every case, so their order does not matter.
TEST_F(PreparedPhotoTest, EachStepFailsWithItsOwnText) {
    struct Case {
        const char* name;
        std::function<void(lq::LrcatSourceFile&)> arrange;
        const char* message;
    };
    // The first case puts a plain file where the workspace folder belongs, so no folder can be
    // created below it. The others leave the workspace alone and spoil the photo's path, id or
    // content.
    const std::vector<Case> cases = {
        {"workspace", [&](lq::LrcatSourceFile&) { edit::testing::write_text(workspace_, "x"); },
         "Failed to create workspace for source file"},
        {"missing source", [](lq::LrcatSourceFile& p) { p.file_path += ".gone"; },
         "Failed to copy source file"},
        {"not in the catalog", [](lq::LrcatSourceFile& p) { p.image_id = 4242; },
         "Failed to generate XMP"},
        {"unreadable original",
         [](lq::LrcatSourceFile& p) { edit::testing::write_text(p.file_path, "not a raw"); },
         "Failed to convert RAW file to DNG"},
        {"unsupported smart preview",
         [&](lq::LrcatSourceFile& p) {
             // The file exists and can be copied, so this case gets past the copy step and fails
             // at the conversion, with a text of its own for previews.
             p.file_type = lq::LrcatSourceFileType::SmartPreview;
             p.file_path = dir_.path() / "photos" / "broken.dng";
             edit::testing::write_text(p.file_path, "not a dng");
         },
         "Failed to convert unsupported smart preview to DNG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(workspace_, ec);
        // The unreadable original's case overwrites this very file with text, so it is written
        // again for the case after it.
        edit::testing::write_raw(original(1), 96, 64);
        auto p = photo(1);
        c.arrange(p);
        auto prepared = prepare(p);
        ASSERT_FALSE(prepared.ok());
        // Only the outermost message is compared; the whole chain is printed when the comparison
        // fails, to show the cause beneath.
        EXPECT_EQ(prepared.error().message(), c.message) << prepared.error().chain();
        // Takes away the plain file of the first case. A workspace that holds folders is not
        // empty, so this call fails into ec and leaves it for the check below.
        fs::remove(workspace_, ec);
        // A failed preparation leaves no workspace behind.
        if (fs::is_directory(style_training_data_dir(workspace_, training_id_))) {
            EXPECT_TRUE(fs::is_empty(style_training_data_dir(workspace_, training_id_)));
        }
    }
}

// Name and content are tried apart: a readable DNG, a file with the right name but no image in it,
// and a readable RAW file under another extension.
TEST_F(PreparedPhotoTest, ASmartPreviewLibRawCannotReadIsUnsupported) {
    const fs::path good = dir_.path() / "good.dng";
    edit::testing::write_raw(good, 96, 64);
    const fs::path broken = dir_.path() / "broken.dng";
    edit::testing::write_text(broken, "not a dng");
    EXPECT_FALSE(is_unsupported_smart_preview(good));
    EXPECT_TRUE(is_unsupported_smart_preview(broken));
    EXPECT_TRUE(is_unsupported_smart_preview(original(1)));  // not a DNG by name
}

}  // namespace
}  // namespace tavo::edit::training
