// The edit pipeline's steps and renders: workspaces, staging, the two ways develop
// settings reach a conversion, the preview check, clearing a DNG's develop settings and
// the atomic writer.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/linear_dng.hpp"
#include "edit/pipeline/render.hpp"
#include "edit/pipeline/steps.hpp"
#include "edit/tests/edit_fixtures.hpp"
#include "jaypeg/decompressor.hpp"
#include "xmp/file_io.hpp"
#include "xmp/packet.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::edit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_coro;

// Average sample value of a JPEG, from 0 to 255, used to compare the brightness of renders. Bytes
// that do not decode give -1, which no real image can have.
double mean(const std::vector<std::uint8_t>& jpeg) {
    jaypeg::Decompressor d;
    auto img = d.decompress(jpeg, 1, false).into_result();
    if (!img.ok()) return -1;
    double sum = 0;
    for (auto v : img->pixels) sum += v;
    return sum / static_cast<double>(img->pixels.size());
}

// Writes a DNG whose preview is an RGB bitmap, as some converters embed.
class BitmapPreviewConverter final : public DngConverter {
  public:
    // Ignores the source and the settings and reports success, so a render that uses it can only
    // fail later, when the preview is checked.
    boost::asio::awaitable<base::Result<void>> convert(const DngConversionRequest& r,
                                                       bool) override {
        libraw::testing::write_file(r.output_path(),
                                    libraw::testing::make_dng(libraw::testing::DngLayout{}).bytes);
        co_return base::Result<void>{};
    }
};

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Workspaces go to this test's own folder, so that counting them is exact.
        fs::create_directories(dir_.path() / "tmp");
        // An unset TMPDIR is remembered as an empty string, which TearDown turns back into unset.
        saved_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
        context_.converter = std::make_shared<ProgramDngConverter>(TAVO_DNG_CONVERT_BINARY, 120s);
        context_.xmp_semaphore = base::AsyncSemaphore::make(2);
        context_.blocking = std::make_shared<base::BlockingPool>("edit-test", 4);
    }
    // The variable belongs to the whole process, so it is put back for the tests that run
    // afterwards in the same program.
    void TearDown() override {
        if (saved_tmpdir_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        }
    }
    // Counts by name prefix, so other entries in the folder do not matter. Zero after a render
    // means its workspace has been removed or was never made.
    std::size_t workspaces() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_.path() / "tmp")) {
            if (e.path().filename().string().starts_with("tavo_ai-edit-workspace-")) ++n;
        }
        return n;
    }
    // An intermediate-sized DNG from the stand-in.
    fs::path small_dng(const std::string& name) {
        // The RAW has no embedded preview and is written again on each call, so a test may ask for
        // several DNGs.
        const fs::path raw = dir_.path() / "raw.dng";
        testing::write_raw(raw, 320, 240);
        const fs::path out = dir_.path() / name;
        auto done = run_coro(generate_intermediate_dng(context_, raw, out, 64, RenderLane::Bulk));
        // EXPECT and not ASSERT: an ASSERT returns without a value, which only a void function
        // allows.
        EXPECT_TRUE(done.ok()) << done.error().chain();
        return out;
    }

    libraw::testing::TempDir dir_;
    std::string saved_tmpdir_;
    ConversionContext context_;
};

// Without a converter a conversion fails plainly and writes nothing.
TEST_F(PipelineTest, WithoutAConverterConversionsFail) {
    context_.converter = nullptr;
    const fs::path raw = dir_.path() / "raw.dng";
    testing::write_raw(raw, 320, 240);
    const fs::path out = dir_.path() / "out.dng";
    auto made = run_coro(generate_intermediate_dng(context_, raw, out, 64, RenderLane::Bulk));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), kNoConverter);
    // The second way into a conversion must give the same message as the first.
    auto inferred = run_coro(
        inference_convert(context_, raw, dir_.path(), 64, std::nullopt, RenderLane::Interactive));
    ASSERT_FALSE(inferred.ok());
    EXPECT_EQ(inferred.error().message(), kNoConverter);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(PipelineTest, WorkspaceIsPrivateAndGoesWhenDropped) {
    // Kept outside the block so that the path can still be checked once the workspace object is
    // gone.
    fs::path path;
    {
        auto ws = EditWorkspace::create();
        ASSERT_TRUE(ws.ok()) << ws.error().chain();
        path = ws->path();
        EXPECT_EQ(path.parent_path(), dir_.path() / "tmp");
        // The writer's process id, then mkdtemp's six letters and digits.
        const std::string name = path.filename().string();
        const std::string prefix = fmt::format("tavo_ai-edit-workspace-{}-", ::getpid());
        EXPECT_EQ(name.substr(0, prefix.size()), prefix);
        EXPECT_EQ(name.size(), prefix.size() + 6);
        // The name must lead back to this process, since that is how start-up tells a running
        // engine's workspace from an abandoned one.
        EXPECT_EQ(EditWorkspace::parse_writer(name), ::getpid());
        // Masked to the permission bits; the result must be exactly 0700, with nothing for group
        // or others.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
        // With a file inside, the folder can only go if its contents are removed too.
        testing::write_text(path / "f", "x");
    }
    EXPECT_FALSE(fs::exists(path));
}

// The id of a process that has ended: a child that exited and was reaped.
pid_t ended_process() {
    const pid_t child = ::fork();
    // _exit ends the child at once, without running the exit handlers or flushing the buffers it
    // inherited from the test program.
    if (child == 0) ::_exit(0);
    // Waiting matters: until it is reaped, an ended child still holds its process id and would
    // look as if it existed.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(PipelineTest, StartUpRemovesTheWorkspacesOfAnEngineThatIsGone) {
    const fs::path tmp = dir_.path() / "tmp";
    const pid_t gone = ended_process();
    // Makes a folder with a file and a subfolder, so that removal has to be recursive.
    const auto make = [&](const std::string& name) {
        fs::create_directories(tmp / name / "staging");
        testing::write_text(tmp / name / "source.CR3", "raw");
        return tmp / name;
    };
    const fs::path killed = make(fmt::format("tavo_ai-edit-workspace-{}-a1B2c3", gone));
    // Carries this test's own process id, so its writer is alive and it must stay.
    const fs::path running = make(fmt::format("tavo_ai-edit-workspace-{}-d4E5f6", ::getpid()));
    // These two have six characters after the prefix but no process id. They differ only in age,
    // as just this one is set back two days.
    const fs::path old_unnamed = make("tavo_ai-edit-workspace-Zz9Yy8");
    const fs::path new_unnamed = make("tavo_ai-edit-workspace-Qq1Ww2");
    // "notes" has five characters, so this is not a workspace name. It is aged below as well, so
    // that only its name can save it.
    const fs::path other = make("tavo_ai-edit-workspace-notes");
    // Earlier engines named no writer: only a day's age tells theirs are left over.
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(old_unnamed, two_days_ago);
    fs::last_write_time(other, two_days_ago);
    // A link with a workspace's name is never followed.
    const fs::path target = dir_.path() / "photos";
    fs::create_directories(target);
    testing::write_text(target / "IMG_1.CR3", "raw");
    // The name carries the ended process's id, so by name alone it would qualify for removal.
    fs::create_directory_symlink(target,
                                 tmp / fmt::format("tavo_ai-edit-workspace-{}-g7H8i9", gone));

    // The two are `killed` and `old_unnamed`; the link is not counted.
    EXPECT_EQ(EditWorkspace::remove_stale(tmp), 2u);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(old_unnamed));
    EXPECT_TRUE(fs::exists(running / "source.CR3"));
    EXPECT_TRUE(fs::exists(new_unnamed));
    EXPECT_TRUE(fs::exists(other));
    // Removing through the link would have emptied the folder it points to.
    EXPECT_TRUE(fs::exists(target / "IMG_1.CR3"));
    // A writer is read only from a complete name: here the ending has three characters instead of
    // six, and in the next line the id is not a number.
    EXPECT_EQ(EditWorkspace::parse_writer("tavo_ai-edit-workspace-12-abc"), std::nullopt);
    EXPECT_EQ(EditWorkspace::parse_writer("tavo_ai-edit-workspace-x2-abcdef"), std::nullopt);
}

TEST_F(PipelineTest, DevelopSettingsReachTheConversionEmbeddedForADngAndAsASidecarOtherwise) {
    const fs::path dng = small_dng("IMG_1.DNG");  // upper-case extension: embedded
    const fs::path xmp = dir_.path() / "settings.xmp";
    testing::write_text(xmp, testing::develop_xmp("crs:Exposure2012=\"+1.5\""));
    // The same source without settings gives the brightness to compare against.
    auto plain = run_coro(
        render_with_xmp(context_, dng, std::monostate{}, std::nullopt, RenderLane::Interactive));
    auto styled = run_coro(
        render_with_xmp(context_, dng, XmpFile{xmp}, std::nullopt, RenderLane::Interactive));
    ASSERT_TRUE(plain.ok()) << plain.error().chain();
    ASSERT_TRUE(styled.ok()) << styled.error().chain();
    // +1.5 stops must brighten the render clearly. The margin of 10 levels keeps small JPEG
    // differences from passing as an effect.
    EXPECT_GT(mean(styled->jpeg), mean(plain->jpeg) + 10);
    // The staged file is a link to the source: the source itself must stay untouched.
    auto source = read_linear_dng(testing::read_bytes(dng));
    ASSERT_TRUE(source.ok());
    // Had the settings been embedded through the link, they would now be in the user's own file.
    EXPECT_EQ(source->xmp.find("Exposure2012"), std::string::npos);

    // Another extension takes "<stem>.xmp" beside the staged file, which the converter reads;
    // the staged file has the pipeline's own name, so no write can meet the user's files.
    fs::copy_file(dng, dir_.path() / "IMG_2.NEF");
    // The contents are still a DNG: the route is chosen by the extension alone. The settings come
    // as text this time, not as an XmpFile.
    auto sidecar = run_coro(render_with_xmp(context_, dir_.path() / "IMG_2.NEF",
                                            testing::develop_xmp("crs:Exposure2012=\"+1.5\""),
                                            std::nullopt, RenderLane::Bulk));
    ASSERT_TRUE(sidecar.ok()) << sidecar.error().chain();
    // The result owns its workspace, so the files in it can be checked for as long as `sidecar`
    // lives.
    EXPECT_TRUE(fs::exists(sidecar->workspace.path() / "source.xmp"));
    // Both routes carry the same exposure, so the renders must match to within one level.
    EXPECT_NEAR(mean(sidecar->jpeg), mean(styled->jpeg), 1.0);
    EXPECT_TRUE(fs::exists(sidecar->generated_dng));
    EXPECT_EQ(sidecar->generated_dng.filename(), "source_generated.dng");

    // The extension is compared without regard to case and as a whole: none, a bare dot and the
    // longer "dngx" are all refused.
    EXPECT_TRUE(is_dng_path("a/IMG_1.DnG"));
    EXPECT_FALSE(is_dng_path("a/IMG_1"));
    EXPECT_FALSE(is_dng_path("a/IMG_1.."));
    EXPECT_FALSE(is_dng_path("a/IMG_1.dngx"));
}

TEST_F(PipelineTest, ASourceThatIsNotAPhotoIsRefusedBeforeStagingAndStaysAsItWas) {
    // A client that sends a folder's whole listing: sidecars, folders, other files.
    const std::string sidecar_text = testing::develop_xmp("crs:Exposure2012=\"-0.5\"");
    testing::write_text(dir_.path() / "IMG_5.xmp", sidecar_text);
    testing::write_text(dir_.path() / "notes.txt", "keep");
    // A folder with a photo's extension: the name alone must not be enough to pass.
    fs::create_directories(dir_.path() / "Shoot.dng");
    for (const char* name : {"IMG_5.xmp", "notes.txt", "Shoot.dng"}) {
        SCOPED_TRACE(name);
        auto r = run_coro(render_with_xmp(context_, dir_.path() / name,
                                          testing::develop_xmp("crs:Exposure2012=\"+1.5\""),
                                          std::nullopt, RenderLane::Interactive));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  (dir_.path() / name).string() + " is not a photo file (RAW, JPEG or HEIF)");
        // Checked inside the loop, so a workspace left behind is reported under the name that
        // caused it.
        EXPECT_EQ(workspaces(), 0u);
    }
    // The source here was itself an .xmp file, so settings written beside it under the same stem
    // would have replaced it.
    EXPECT_EQ(testing::read_text(dir_.path() / "IMG_5.xmp"), sidecar_text);
    EXPECT_EQ(testing::read_text(dir_.path() / "notes.txt"), "keep");

    // The XMP beside a staged file is always made anew: a name already there (here a link
    // to a file of the user's) is never written through.
    const fs::path ws = dir_.path() / "ws";
    fs::create_directories(ws);
    fs::copy_file(small_dng("IMG_6.dng"), dir_.path() / "IMG_6.NEF");
    auto staged = stage_source_file(dir_.path() / "IMG_6.NEF", ws);
    ASSERT_TRUE(staged.ok()) << staged.error().chain();
    EXPECT_EQ(*staged, ws / "source.NEF");
    // A hard link shares the file's contents, so opening this name and truncating it would destroy
    // notes.txt. The write must fail because the name is taken.
    fs::create_hard_link(dir_.path() / "notes.txt", source_xmp_path(*staged));
    EXPECT_FALSE(write_source_xmp("<x/>", *staged).ok());
    EXPECT_EQ(testing::read_text(dir_.path() / "notes.txt"), "keep");

    // A photo reached through a relative link is staged as the file the link names: a
    // link of the link would name nothing from the workspace.
    fs::create_directories(dir_.path() / "linked");
    // The target is relative to the link's own folder: from "linked" it leads to IMG_6.NEF one
    // level up.
    fs::create_symlink("../IMG_6.NEF", dir_.path() / "linked" / "IMG_7.NEF");
    const fs::path linked_ws = dir_.path() / "ws-linked";
    fs::create_directories(linked_ws);
    auto linked = stage_source_file(dir_.path() / "linked" / "IMG_7.NEF", linked_ws);
    ASSERT_TRUE(linked.ok()) << linked.error().chain();
    // symlink_status looks at the entry itself; plain status would follow a link and hide it.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(*linked)));
    // Equivalent means the very same file on disk, not a copy with equal contents. As it is no
    // symbolic link either, the staged entry is a hard link to the photo.
    EXPECT_TRUE(fs::equivalent(*linked, dir_.path() / "IMG_6.NEF"));
}

TEST_F(PipelineTest, ANonJpegPreviewFailsAndLeavesNoWorkspace) {
    const fs::path dng = small_dng("IMG_3.dng");
    // A copy of the context, so only this render gets the bitmap converter. The source above was
    // made with the normal one.
    ConversionContext bitmap = context_;
    bitmap.converter = std::make_shared<BitmapPreviewConverter>();
    auto r = run_coro(render_with_xmp(bitmap, dng, std::monostate{}, 100, RenderLane::Bulk));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "Unsupported preview format: Bitmap { width: 160, height: 120 }");
    EXPECT_EQ(workspaces(), 0u);

    // A source that does not exist must not leave a workspace behind either.
    auto missing = run_coro(render_with_xmp(context_, dir_.path() / "gone.dng", std::monostate{},
                                            100, RenderLane::Bulk));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(workspaces(), 0u);
}

TEST_F(PipelineTest, BguReferenceIsAFullSizeNeutralRender) {
    // Fixes the packet's exact length, so even a change of white space in it is noticed.
    EXPECT_EQ(neutral_develop_settings_packet().size(), 382u);
    auto packet = xmp::XmpPacket::try_from_str(neutral_develop_settings_packet());
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet->get_text(xmp::ns::crs, "ProcessVersion"), "15.4");
    EXPECT_EQ(packet->get_text(xmp::ns::crs, "AlreadyApplied"), "False");

    const fs::path raw = dir_.path() / "ref.dng";
    // The 40x30 preview is much smaller than the RAW, so the size of the result tells which of the
    // two was used.
    testing::write_raw(raw, 320, 240, 40, 30);
    auto jpeg = run_coro(generate_bgu_reference(context_, raw, RenderLane::Interactive));
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().chain();
    jaypeg::Decompressor d;
    auto dims = d.read_header(*jpeg).into_result();
    ASSERT_TRUE(dims.ok());
    EXPECT_EQ(std::max(dims->width, dims->height), 320u);  // the RAW's size, not its preview's

    // The first number limits the long edge: the same 320-pixel RAW now comes out at 40.
    auto inputs = run_coro(
        generate_inference_images(context_, 40, std::nullopt, raw, std::nullopt, RenderLane::Bulk));
    ASSERT_TRUE(inputs.ok()) << inputs.error().chain();
    auto small = d.read_header(testing::read_bytes(inputs->image)).into_result();
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(std::max(small->width, small->height), 40u);
}

TEST_F(PipelineTest, InferenceImagesStopAtTheLeastSizeThatAHalfSizeDecodeReaches) {
    // 640x480 develops at half size to 320x240.
    const fs::path raw = dir_.path() / "big.dng";
    testing::write_raw(raw, 640, 480);
    jaypeg::Decompressor d;
    // Each pair is the least acceptable size and the long edge expected when 400 is asked for. The
    // half-size decode gives 320: that satisfies 300, so it is kept. It falls short of 330, and
    // with no least size the full 400 is due.
    for (auto [least, got] : {std::pair<std::optional<std::uint32_t>, std::uint32_t>{300, 320},
                              {std::nullopt, 400},
                              {330, 400}}) {
        SCOPED_TRACE(least.value_or(0));
        auto inputs = run_coro(
            generate_inference_images(context_, 400, least, raw, std::nullopt, RenderLane::Bulk));
        ASSERT_TRUE(inputs.ok()) << inputs.error().chain();
        auto image = d.read_header(testing::read_bytes(inputs->image)).into_result();
        ASSERT_TRUE(image.ok());
        EXPECT_EQ(std::max(image->width, image->height), got);
        auto dng = read_linear_dng(testing::read_bytes(inputs->dng));
        ASSERT_TRUE(dng.ok()) << dng.error().chain();
        // The image and the DNG must agree in size, also when the decode stopped early at 320x240.
        EXPECT_EQ(dng->image.width, image->width);
        EXPECT_EQ(dng->image.height, image->height);
    }
}

TEST_F(PipelineTest, ClearingDevelopSettingsKeepsOtherNamespaces) {
    const fs::path dng = small_dng("IMG_4.dng");
    {
        // The block ends the use of the file before the stripping step opens it again.
        auto handle = xmp::file_io::open(dng);
        ASSERT_TRUE(handle.ok());
        auto packet = xmp::XmpPacket::try_from_str(
            testing::develop_xmp("crs:Exposure2012=\"+1.0\" crs:Version=\"17.4\""));
        ASSERT_TRUE(packet.ok());
        // Names for saved settings live in a second namespace, which has to be cleared as well.
        ASSERT_TRUE(packet->set_text(xmp::ns::crss, "Name", "saved").ok());
        ASSERT_TRUE(xmp::file_io::write_xmp(std::move(*handle), *packet).ok());
    }
    auto done = run_coro(strip_develop_settings(context_, dng));
    ASSERT_TRUE(done.ok()) << done.error().chain();
    auto read = xmp::file_io::read_file_xmp(dng, xmp::file_io::kReadOnlyXmp);
    // Two separate questions: whether reading worked, and whether the file holds a packet. Both
    // must hold before the double dereference below.
    ASSERT_TRUE(read.packet.ok() && read.packet->has_value());
    const auto& packet = **read.packet;
    EXPECT_FALSE(packet.exists(xmp::ns::crs, "Exposure2012"));
    EXPECT_FALSE(packet.exists(xmp::ns::crs, "Version"));
    EXPECT_FALSE(packet.exists(xmp::ns::crss, "Name"));
    // The packet is edited, not dropped: properties outside the develop namespaces survive.
    EXPECT_EQ(packet.get_text(xmp::ns::dc, "format"), "image/dng");
    // The stand-in still reads the rewritten file.
    EXPECT_TRUE(read_linear_dng(testing::read_bytes(dng)).ok());

    // A DNG without a packet stays as it was.
    LinearDng bare;
    // 2 * 2 pixels with 3 samples each make the 12 values; xmp is left empty.
    bare.image = {2, 2, std::vector<std::uint16_t>(12, 1000)};
    const fs::path plain = dir_.path() / "bare.dng";
    libraw::testing::write_file(plain, write_linear_dng(bare));
    const auto before = testing::read_bytes(plain);
    // Must exist before the call, as it records what is logged during its lifetime.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    ASSERT_TRUE(clear_dng_develop_settings(plain).ok());
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "No XMP packet in intermediate DNG " + plain.string() + ", leaving it as converted"));
    // Byte for byte equal, so the file was not rewritten with the same meaning in another layout.
    EXPECT_EQ(testing::read_bytes(plain), before);
}

TEST_F(PipelineTest, AtomicWriterLeavesTheWholeFileOrNothing) {
    // Folder "p" does not exist yet: the writer has to create it.
    const fs::path dest = dir_.path() / "p" / "a.reference.jpg";
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(write_file_atomically(bytes, dest).ok());
    EXPECT_EQ(testing::read_bytes(dest), bytes);

    // A file cannot be renamed over a folder, so this fails at the last step, when the temporary
    // file has already been written.
    fs::create_directories(dir_.path() / "q" / "b.jpg");  // a folder where the file goes
    auto failed = write_file_atomically(bytes, dir_.path() / "q" / "b.jpg");
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message().starts_with("Renaming ")) << failed.error().chain();
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path() / "q")) ++left;
    EXPECT_EQ(left, 1u);  // only the folder: the temporary file was removed

    // A bare file name has an empty parent path, so it is refused with its own message instead of
    // being written to the current folder.
    auto no_parent = write_file_atomically(bytes, "x.jpg");
    ASSERT_FALSE(no_parent.ok());
    EXPECT_EQ(no_parent.error().message(), "x.jpg has no parent directory");
}

}  // namespace
}  // namespace tavo::edit
