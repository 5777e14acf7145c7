/*
 * Checks an export from the single tool call up to a whole photo job. The job tests build a JobRig
 * from a JSON config, hand its context to write_export_job with a photo and a planned output path,
 * then look at the result, the output folder and the arguments the scripted tool logged. That tool
 * replaces the renderer and behaves by the files it is given, so failures, time-outs and cancels
 * can be brought about at will. Tests of the photo filter and of the temporary folder need no
 * tool, and two tests at the end run the real one when the build names it.
 */
#include "desktop/export/export_job.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/export/export_vision.hpp"
#include "desktop/export/workflow_filter.hpp"
#include "desktop/photos/embedded_preview.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/stub_vision_tool.hpp"
#include "desktop/tests/test_home.hpp"
#include "desktop/tests/xmp_oracle.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScopedEnv;

using Bytes = std::vector<std::uint8_t>;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The frame header holds the height before the width: 0x0FA0 is 4000 and 0x1770 is 6000, so the
// pair comes back as 6000 by 4000.
TEST(ExportVision, JpegDimensionsWalkTheSegmentChain) {
    // SOI, APP0, DQT, a fill byte, then the frame header.
    const std::string frame =
        std::string("\xFF\xC0\x00\x11\x08\x0F\xA0\x17\x70", 9) + std::string(8, '\x01');
    // The lengths given to std::string keep the zero bytes, at which a plain literal would end. A
    // segment's length field counts its own two bytes: 5 here for "abc", 4 below for two bytes of
    // table.
    const std::string app0 = std::string("\xFF\xE0\x00\x05", 4) + "abc";
    const std::string dqt = std::string("\xFF\xDB\x00\x04\x00\x00", 6);
    const std::string soi = "\xFF\xD8";
    struct Case {
        std::string bytes;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    };
    // FF D0 is a marker without a length field, so the walk must step over its two bytes alone. FF
    // C4 lies among the frame markers' numbers but is a Huffman table and has to be skipped by its
    // length. A length of 1 could not even cover the length field, and ends the walk without a
    // size.
    const Case cases[] = {
        {soi + app0 + dqt + "\xFF" + frame, std::pair{6000u, 4000u}},
        {soi + app0 + std::string("\xFF\xC2\x00\x11\x08\x00\x10\x00\x20", 9) + std::string(8, 'x'),
         std::pair{32u, 16u}},  // progressive
        {soi + std::string("\xFF\xD0", 2) + frame, std::pair{6000u, 4000u}},
        {soi + std::string("\xFF\xDA\x00\x04\x00\x00", 6) + frame, std::nullopt},  // scan first
        {soi + app0 + std::string("\xFF\xC0\x00\x11\x08\x0F", 6), std::nullopt},   // cut off
        {soi + std::string("\xFF\xC4\x00\x04\x00\x00", 6) + frame, std::pair{6000u, 4000u}},
        {soi + std::string("\xFF\xE1\x00\x01", 4) + frame, std::nullopt},  // length below 2
        {std::string("\x89PNG\r\n\x1a\n", 8), std::nullopt},
        {soi + "\xFF", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read_jpeg_dimensions(c.bytes), c.size);
    EXPECT_EQ(read_jpeg_dimensions(text_of(testing::jpeg_file({}, 1620, 1080))),
              (std::pair{1620u, 1080u}));
}

// A folder for the photos and outputs, and the scripted tool whose files are in the
// test home's cache.
class ExportTest : public ::testing::Test {
  protected:
    // The cache lies in the test home, which the tests share, not in m_tmp. Emptying it on both
    // sides keeps one test's call log and scripted exit codes out of the next.
    void SetUp() override {
        fs::remove_all(cache());
        fs::create_directories(cache());
        fs::create_directories(shoot());
        fs::create_directories(out());
        fs::create_directories(partial());
    }
    void TearDown() override { fs::remove_all(cache()); }
    static fs::path cache() { return testing::test_home() / ".tavo_raw/cache"; }
    fs::path shoot() const { return m_tmp / "Shoot"; }
    fs::path out() const { return shoot() / "01_Anh_Xuat"; }
    fs::path partial() const { return out() / ".tavo-export-partial-1-1"; }
    static std::vector<std::string> argv_log() { return testing::scripted_calls(cache()); }
    VisionExportTool stub_tool() const { return VisionExportTool{m_stub.path(), 120}; }

    testing::TempDir m_tmp;
    testing::StubVisionTool m_stub;
    ScopedEnv m_mode{"TAVO_STUB_MODE", "scripted"};
};

// Quality is clamped to 50-100 on its way to the command line: 30 arrives as 50, 120 as 100 and 85
// unchanged, while the pixel limit is passed on as given, 0 included.
TEST_F(ExportTest, TheToolRunsWithClampedNumbersAndEachOutcomeHasItsMessage) {
    const fs::path source = shoot() / "a.jpg";
    testing::write_file(source, "\xFF\xD8\xFF");
    const fs::path output = partial() / "a.jpg.partial";
    HelperSlot slot;
    const auto run = [&](const fs::path& src, std::uint8_t quality, std::uint32_t max_px,
                         VisionExportTool tool) {
        return export_photo_cancellable(tool, slot, nullptr, src, output,
                                        VisionExportArgs{"JPEG", max_px, quality, "/j.json"});
    };
    ASSERT_TRUE(run(source, 30, 0, stub_tool()).ok());
    ASSERT_TRUE(run(source, 120, 4096, stub_tool()).ok());
    ASSERT_TRUE(run(source, 85, 512, stub_tool()).ok());
    const std::string prefix = fmt::format("export {} {} JPEG ", source.string(), output.string());
    EXPECT_THAT(argv_log(), ElementsAre(prefix + "0 50 /j.json", prefix + "4096 100 /j.json",
                                        prefix + "512 85 /j.json"));

    // The next three sources hold the same "x", so it is by their names that the stub knows
    // whether to leave no output, fail or run on.
    const fs::path quiet = shoot() / "nooutput.jpg";
    testing::write_file(quiet, "x");
    // The successful runs above left a file here, which would pass for this run's output.
    fs::remove(output);
    EXPECT_EQ(run(quiet, 95, 0, stub_tool()).error().message(),
              "Không thể xuất ảnh sang " + output.string());
    const fs::path broken = shoot() / "fail.jpg";
    testing::write_file(broken, "x");
    EXPECT_EQ(run(broken, 95, 0, stub_tool()).error().message(),
              "Không thể xuất ảnh sang " + output.string());
    // No path at all and a path to nothing are separate errors: the first is known before a
    // launch, the second quotes the launch failure.
    EXPECT_EQ(run(source, 95, 0, VisionExportTool{std::nullopt, 120}).error().message(),
              "Không tìm thấy bộ giải mã ảnh tavo-vision-cull");
    // The expected reason comes from launching the same missing path directly, so the system's
    // wording is not fixed here.
    EXPECT_EQ(run(source, 95, 0, VisionExportTool{m_tmp / "missing-tool", 120}).error().message(),
              "Lỗi khởi chạy bộ xuất ảnh: " +
                  run_vision_helper(m_tmp / "missing-tool", {"x", "y"}, 1).message);
    const fs::path slow = shoot() / "slow.jpg";
    testing::write_file(slow, "x");
    EXPECT_EQ(run(slow, 95, 0, VisionExportTool{m_stub.path(), 1}).error().message(),
              fmt::format("Bộ xuất ảnh chạy quá 1 giây với {}, đã dừng", output.string()));
}

// The first export gets no cancel flag, so it can only be stopped through the slot; the second
// call, which has the flag, stops it before it gives up itself.
TEST_F(ExportTest, ACancelStopsTheRunningExportAndTheNextOneNeverStarts) {
    const fs::path slow = shoot() / "slow.jpg";
    testing::write_file(slow, "x");
    HelperSlot slot;
    const VisionExportArgs args{"JPEG", 0, 95, "/j.json"};
    auto running = std::async(std::launch::async, [&] {
        return export_photo_cancellable(stub_tool(), slot, nullptr, slow, partial() / "s.partial",
                                        args);
    });
    // Running: in the slot, and the tool has logged its arguments.
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard lock(slot.mutex);
            // Both conditions are needed: the child may be in the slot before the tool has written
            // its log, and a stop in between would leave the log empty and the count below wrong.
            // The slot's mutex guards child, which the export thread sets.
            if (slot.child && argv_log().size() == 1) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> cancelled{true};
    // The flag is set: nothing starts, and the child the slot held is stopped.
    EXPECT_EQ(
        export_photo_cancellable(stub_tool(), slot, &cancelled, slow, partial() / "t.partial", args)
            .error()
            .message(),
        "Đã hủy xuất ảnh");
    EXPECT_EQ(running.get().error().message(), "Đã hủy xuất ảnh");
    EXPECT_EQ(argv_log().size(), 1u);
}

TEST_F(ExportTest, ARenameThatFailsRemovesTheTemporaryFile) {
    const fs::path temporary = partial() / "a.jpg.partial";
    testing::write_file(temporary, "jpeg");
    // A file cannot be renamed onto a folder, which makes the rename fail whatever the permissions
    // of the user running the test.
    const fs::path blocked = out() / "a.jpg";
    fs::create_directories(blocked / "inside");  // a folder that is not empty
    const auto renamed = rename_export_output(temporary, blocked);
    ASSERT_FALSE(renamed.ok());
    EXPECT_THAT(renamed.error().message(),
                ::testing::StartsWith("Không đổi tên được file xuất " + blocked.string() + ": "));
    EXPECT_FALSE(fs::exists(temporary));

    // Written again, because the failed rename has removed it. This time an ordinary file is in
    // the way and gets replaced.
    testing::write_file(temporary, "jpeg");
    testing::write_file(out() / "b.jpg", "old");
    ASSERT_TRUE(rename_export_output(temporary, out() / "b.jpg").ok());
    EXPECT_EQ(testing::read_file(out() / "b.jpg"), "jpeg");
    EXPECT_EQ(
        export_write_error(std::make_error_code(std::errc::no_space_on_device)),
        "Lỗi ghi file xuất: " + std::make_error_code(std::errc::no_space_on_device).message());
}

PhotoItemMetadata job_rated(std::string path, std::int8_t pick, std::uint8_t stars,
                            std::uint8_t bin, std::string label) {
    PhotoItemMetadata p;
    p.file_path = std::move(path);
    p.file_name = fs::path(p.file_path).filename().string();
    p.pick_flag = pick;
    p.stars = stars;
    p.quick_bin = bin;
    p.color_label = std::move(label);
    return p;
}

// The photo is picked, has 3 stars, lies in bin 2 and is labelled Red. A case sets at most one
// filter key, so its outcome shows that key alone.
TEST(WorkflowFilter, EachSettingNarrowsTheSelection) {
    const PhotoItemMetadata red = job_rated("/Shoot/Ảnh/IMG_1.JPG", 1, 3, 2, "Red");
    struct Case {
        json filter;
        bool passes;
    };
    // Star limits include their own value: 3 passes a photo with 3 stars and 4 does not. Selected
    // paths match without regard to case, to composed or decomposed accents and to a trailing
    // slash. A list whose only entry is slashes still counts as a selection, and lets nothing
    // through.
    const Case cases[] = {
        {json::object(), true},
        {{{"picks_only", true}}, true},
        {{{"min_stars", 3}}, true},
        {{{"min_stars", 4}}, false},
        {{{"quick_bin", 2}}, true},
        {{{"quick_bin", 3}}, false},
        {{{"color_filter", " ALL "}}, true},
        {{{"color_filter", "red"}}, true},
        {{{"color_filter", " red "}}, true},  // the filter is trimmed, the label is not
        {{{"color_filter", "Blue"}}, false},
        {{{"photo_paths", {"/Shoot/Ảnh/IMG_1.JPG"}}}, true},
        {{{"photo_paths", {"/shoot/ảnh/img_1.jpg"}}}, true},
        {{{"photo_paths", {"/Shoot/A\xCC\x89nh/IMG_1.JPG/"}}}, true},  // NFD, trailing "/"
        {{{"photo_paths", {"/Shoot/IMG_1.JPG"}}}, false},
        {{{"photo_paths", {"///"}}}, false},
    };
    for (const Case& c : cases) {
        auto config = decode_workflow_config(c.filter);
        ASSERT_TRUE(config.ok()) << c.filter;
        EXPECT_EQ(photo_passes_workflow_filter(config->filter, red), c.passes) << c.filter;
        // The set built once for a run must give the same answer as the call that gets only the
        // filter.
        const auto selection = build_normalized_selection(config->filter.photo_paths);
        EXPECT_EQ(photo_passes_workflow_filter(config->filter, red, &selection), c.passes)
            << c.filter;
    }
    WorkflowFilter picks;
    picks.picks_only = true;
    EXPECT_FALSE(photo_passes_workflow_filter(picks, job_rated("/a", -1, 5, 1, "None")));
    EXPECT_FALSE(photo_passes_workflow_filter(picks, job_rated("/a", 0, 5, 1, "None")));
    WorkflowFilter labelled;
    labelled.color_filter = "red";
    EXPECT_FALSE(photo_passes_workflow_filter(labelled, job_rated("/a", 0, 0, 1, " Red")));
}

// Text alone cannot match these paths, as one goes through the link folder and the other through
// the real one; the match has to resolve them on disk.
TEST(WorkflowFilter, SelectedPathsMatchThroughLinks) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "Real");
    testing::write_file(dir.path() / "Real/IMG_1.JPG", "x");
    fs::create_directory_symlink(dir.path() / "Real", dir.path() / "Link");
    WorkflowFilter filter;
    filter.photo_paths = {(dir.path() / "Link/IMG_1.JPG").string()};
    const auto selection = build_normalized_selection(filter.photo_paths);
    const PhotoItemMetadata photo =
        job_rated((dir.path() / "Real/IMG_1.JPG").string(), 0, 0, 1, "None");
    EXPECT_TRUE(photo_passes_workflow_filter(filter, photo, &selection));
    EXPECT_TRUE(photo_passes_workflow_filter(filter, photo));
    // The other way round: the photo's own path is the link.
    filter.photo_paths = {photo.file_path};
    const auto real_selection = build_normalized_selection(filter.photo_paths);
    EXPECT_TRUE(
        path_in_normalized_selection(real_selection, (dir.path() / "Link/IMG_1.JPG").string()));
    EXPECT_FALSE(path_in_normalized_selection(real_selection, (dir.path() / "Link/x").string()));
}

TEST(WorkflowFilter, ProgressEventsCarryDoneTotalAndTheFileName) {
    testing::FakeApp app;
    emit_export_progress(app, 1, 3, "IMG_1.JPG");
    // The byte FF never occurs in UTF-8, and the JSON library by default throws when it has to
    // write such a string. The name therefore arrives with U+FFFD, the bytes EF BF BD, in its
    // place.
    emit_export_progress(app, 2, 3, "IMG_\xff.JPG");
    const auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "export-progress");
    EXPECT_EQ(events[0].second, (json{{"done", 1}, {"total", 3}, {"file_name", "IMG_1.JPG"}}));
    EXPECT_EQ(events[1].second["file_name"], "IMG_\xEF\xBF\xBD.JPG");
}

// The run's pieces around one job: configuration, settings, folders, worker.
struct JobRig {
    // Uses EXPECT, as gtest's ASSERT macros return from the function and do not compile in a
    // constructor. Without render there is no work folder, for the configs here that copy
    // originals or extract the camera JPEG.
    explicit JobRig(const json& config_json, bool render) {
        auto decoded = decode_workflow_config(config_json);
        EXPECT_TRUE(decoded.ok()) << decoded.error().message();
        config = *decoded;
        auto normalized = normalize_export_settings(config.export_settings);
        EXPECT_TRUE(normalized.ok()) << normalized.error().message();
        settings = *normalized;
        if (render) {
            auto dir = create_export_temp_dir();
            EXPECT_TRUE(dir.ok()) << dir.error().message();
            work = std::make_unique<ExportWorkFolder>(*dir);
        }
    }
    // The context gets a bare pointer to the work folder, so the rig has to outlive it. The
    // partial folder goes in only together with a work folder.
    ExportJobContext context(const VisionExportTool& tool, const fs::path& partial,
                             const std::atomic<bool>* cancel = nullptr) {
        return ExportJobContext{
            config, settings, recipe,     recipes,
            worker, cancel,   work.get(), work ? std::optional(partial) : std::nullopt,
            tool};
    }

    WorkflowPipelineConfig config;
    NormalizedExportSettings settings;
    std::optional<BlendFilmRecipe> recipe;
    std::optional<RecipesMap> recipes;
    ExportWorkerState worker;
    // Owns the temporary folder, which is deleted with its contents when the rig goes.
    std::unique_ptr<ExportWorkFolder> work;
};

// Takes the photo's fields from the file itself, then uses the file name as id. If the probe
// fails, the test is marked failed but goes on with empty fields.
PhotoItemMetadata probed(const fs::path& path) {
    auto photo = probe_photo_file(path);
    EXPECT_TRUE(photo.ok()) << path << ": " << (photo.ok() ? "" : photo.error().message());
    PhotoItemMetadata p = photo.ok() ? *photo : PhotoItemMetadata{};
    p.id = p.file_name;
    return p;
}

// The stub fails on both sources, so the camera JPEG decides the outcome. It may be used only if
// it already is what the export should produce: a JPEG within the pixel limit, with no watermark
// or metadata change asked for.
TEST_F(ExportTest, AFailedRenderFallsBackToTheCameraJpegOnlyWhenItCanStandIn) {
    testing::write_file(shoot() / "fail_small.jpg", testing::jpeg_file({}, 1620, 1080));
    testing::write_file(shoot() / "fail_large.jpg", testing::jpeg_file({}, 6000, 4000));
    const PhotoItemMetadata small = probed(shoot() / "fail_small.jpg");
    const PhotoItemMetadata large = probed(shoot() / "fail_large.jpg");
    const std::string refused =
        fmt::format("Không thể xuất ảnh sang {}", (partial() / "x.jpg.partial").string());
    struct Case {
        json config;
        const PhotoItemMetadata* photo;
        std::string note;  // empty: the camera JPEG is written
    };
    // With a limit of 2048 the 1620 px wide photo fits and the 6000 px one does not; a limit of 0
    // means none, so the large one passes.
    const Case cases[] = {
        {{{"max_long_edge_px", 2048}}, &small, ""},
        {{{"max_long_edge_px", 0}}, &large, ""},
        {{{"max_long_edge_px", 2048}},
         &large,
         "JPEG nhúng của fail_large.jpg (6000×4000) lớn hơn kích thước xuất 2048 px"},
        {{{"format", "PNG"}}, &small, "Không render được fail_small.jpg sang PNG"},
        {{{"watermark_enabled", true}, {"watermark_text", "Studio"}},
         &small,
         "Không dùng JPEG nhúng thay thế cho fail_small.jpg vì ảnh xuất cần watermark"},
        {{{"metadata_mode", "copyright"}},
         &small,
         "Không dùng JPEG nhúng thay thế cho fail_small.jpg vì cài đặt xuất cần render (kích "
         "thước, làm nét, dung lượng hoặc metadata)"},
    };
    for (const Case& c : cases) {
        JobRig rig(c.config, true);
        const ExportPlanEntry entry{out() / "x.jpg", std::nullopt, std::nullopt};
        // An earlier case may have written this file, which would hide an output that should be
        // missing.
        fs::remove(entry.output_path);
        const PhotoExportResult r =
            write_export_job(rig.context(stub_tool(), partial()), *c.photo, entry);
        EXPECT_TRUE(fs::is_empty(partial())) << c.config;
        EXPECT_TRUE(fs::is_empty(rig.work->path)) << "the job file is gone: " << c.config;
        if (c.note.empty()) {
            EXPECT_EQ(r.exported, 1u) << c.config;
            EXPECT_EQ(r.embedded_fallbacks, 1u);
            EXPECT_TRUE(r.camera_jpeg);
            EXPECT_EQ(testing::read_file(entry.output_path),
                      testing::read_file(c.photo->file_path));
        } else {
            EXPECT_EQ(r.exported, 0u) << c.config;
            // One failure line carries both reasons: why the rendering failed, then why the camera
            // JPEG could not replace it.
            EXPECT_THAT(r.failures, ElementsAre(fmt::format("{}: {}; {}", c.photo->file_name,
                                                            refused, c.note)));
            EXPECT_THAT(r.failed_names, ElementsAre(c.photo->file_name));
            EXPECT_FALSE(fs::exists(entry.output_path));
        }
    }
}

// For a RAW file the job pulls the embedded JPEG out into the work folder and calls the tool a
// second time on it, so the settings in the job file still apply.
TEST_F(ExportTest, ARawWhoseRenderFailsIsRenderedAgainFromItsPreview) {
    testing::write_file(shoot() / "IMG_fail.DNG", testing::tiff_raw_file({}, 20000));
    const PhotoItemMetadata raw = probed(shoot() / "IMG_fail.DNG");
    ASSERT_TRUE(raw.is_raw);
    JobRig rig(json::object(), true);
    const ExportPlanEntry entry{out() / "IMG_fail.jpg", std::nullopt, std::nullopt};
    const PhotoExportResult r = write_export_job(rig.context(stub_tool(), partial()), raw, entry);
    EXPECT_EQ(r.exported, 1u);
    EXPECT_EQ(r.embedded_fallbacks, 0u);  // rendered, from the preview
    EXPECT_FALSE(r.camera_jpeg);
    const auto log = argv_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_THAT(log[0], HasSubstr("IMG_fail.DNG"));
    EXPECT_THAT(log[1], HasSubstr((rig.work->path / "raw-preview-1.jpg").string()));
    EXPECT_THAT(log[1], HasSubstr((rig.work->path / "job-1.json").string()));
    EXPECT_TRUE(fs::is_empty(rig.work->path));
    auto preview = read_embedded_jpeg(raw.file_path, raw.preview_offset, raw.preview_length);
    ASSERT_TRUE(preview.ok());
    // The output has the preview's bytes, which shows that the second rendering was made from the
    // preview and not from the RAW file.
    EXPECT_EQ(testing::read_file(entry.output_path), *preview);
}

TEST_F(ExportTest, CameraJpegOutputsAreRetaggedOnlyWhenMetadataIsAsked) {
    testing::write_file(shoot() / "IMG_1.DNG", testing::tiff_raw_file({}, 20000));
    const PhotoItemMetadata raw = probed(shoot() / "IMG_1.DNG");
    const ExportPlanEntry entry{out() / "IMG_1.jpg", std::nullopt, std::nullopt};
    {
        // With no metadata setting the extracted JPEG is written as it is, and the tool is not
        // called at all.
        JobRig rig({{"extract_embedded_jpeg", true}}, false);
        const auto r = write_export_job(rig.context(stub_tool(), partial()), raw, entry);
        EXPECT_EQ(r.embedded_fallbacks, 1u);
        EXPECT_THAT(r.warnings, IsEmpty());
        EXPECT_THAT(argv_log(), IsEmpty());
    }
    {
        // Removing the location is enough to need the tool: a retag call on the written output,
        // with its instructions in a JSON file that is deleted afterwards.
        JobRig rig({{"extract_embedded_jpeg", true}, {"remove_location", true}}, false);
        const auto r = write_export_job(rig.context(stub_tool(), partial()), raw, entry);
        ASSERT_TRUE(rig.worker.retag_folder.has_value());
        const fs::path retag = *rig.worker.retag_folder / "retag.json";
        EXPECT_THAT(argv_log(),
                    ElementsAre(fmt::format("retag {} {} --metadata-mode all --strip-gps",
                                            entry.output_path.string(), retag.string())));
        EXPECT_FALSE(fs::exists(retag));
        EXPECT_THAT(r.warnings, IsEmpty());
    }
    // The log is cleared to count the next block's calls alone; the exit file makes the stub's
    // retag fail.
    fs::remove(cache() / "argv.log");
    testing::write_file(cache() / "retag.exit", "1");
    {
        PhotoMetadataEdits title;
        title.title = "Lễ";
        JobRig rig({{"extract_embedded_jpeg", true}}, false);
        const ExportPlanEntry edited{entry.output_path, title, std::nullopt};
        const auto r = write_export_job(rig.context(stub_tool(), partial()), raw, edited);
        // A failed retag costs only the metadata: the photo still counts as exported, and the
        // failure becomes a warning.
        EXPECT_EQ(r.exported, 1u);
        EXPECT_THAT(argv_log(), ElementsAre(HasSubstr("--metadata-mode all")));
        EXPECT_THAT(r.warnings,
                    ElementsAre(fmt::format("IMG_1.DNG (EXIF/IPTC trong ảnh xuất): Không nhúng "
                                            "được metadata vào {} (bộ xử lý ảnh báo lỗi hoặc "
                                            "quá thời gian)",
                                            entry.output_path.string())));
        // The folder outlives the retag, so later jobs of the worker can use it again.
        const fs::path folder = *rig.worker.retag_folder;
        EXPECT_TRUE(fs::is_directory(folder));
    }
    // A JPEG is written whole; a file without a JPEG fails.
    testing::write_file(shoot() / "b.JPG", testing::jpeg_file({}));
    testing::write_file(shoot() / "c.PNG", testing::png_file(4, 4));
    JobRig rig({{"extract_embedded_jpeg", true}}, false);
    const auto jpeg =
        write_export_job(rig.context(stub_tool(), partial()), probed(shoot() / "b.JPG"),
                         ExportPlanEntry{out() / "b.jpg", {}, {}});
    EXPECT_EQ(testing::read_file(out() / "b.jpg"), testing::read_file(shoot() / "b.JPG"));
    EXPECT_TRUE(jpeg.camera_jpeg);
    const auto png =
        write_export_job(rig.context(stub_tool(), partial()), probed(shoot() / "c.PNG"),
                         ExportPlanEntry{out() / "c.jpg", {}, {}});
    EXPECT_THAT(png.failures, ElementsAre("c.PNG: c.PNG không có JPEG nhúng"));
}

TEST_F(ExportTest, CopiesTakeTheSidecarAndTheFirstPartnerAndNeverOverwriteASidecar) {
    // Copies take the bytes as they are, so short texts serve as photos and show afterwards which
    // file ended up where. The photo's fields are filled in by hand, with no probe.
    testing::write_file(shoot() / "IMG_1.CR2", "raw");
    testing::write_file(shoot() / "IMG_1.xmp", "sidecar");
    testing::write_file(shoot() / "IMG_1.JPG", "upper");
    // Two partners that differ only in case need a case-sensitive file system. Just one is copied,
    // IMG_1.JPG.
    testing::write_file(shoot() / "IMG_1.jpg", "lower");
    testing::write_file(shoot() / "IMG_1.JPG.xmp", "partner sidecar");
    PhotoItemMetadata raw;
    raw.file_path = (shoot() / "IMG_1.CR2").string();
    raw.file_name = "IMG_1.CR2";
    raw.stem = "IMG_1";
    raw.ext = "CR2";
    raw.is_raw = true;
    raw.id = raw.file_name;
    JobRig rig({{"format", "ORIGINAL"}, {"include_raw_jpeg_partners", true}}, false);
    // Already at the target: the photo itself is overwritten, unlike a sidecar.
    testing::write_file(out() / "Wedding_0001.CR2", "old copy");
    const auto r = write_export_job(rig.context(stub_tool(), partial()), raw,
                                    ExportPlanEntry{out() / "Wedding_0001.CR2", {}, {}});
    EXPECT_EQ(r.exported, 1u);
    EXPECT_EQ(testing::read_file(out() / "Wedding_0001.CR2"), "raw");  // replaced
    // The sidecar and the partner follow the copy's new name, not the source's: IMG_1.xmp becomes
    // Wedding_0001.xmp.
    EXPECT_EQ(testing::read_file(out() / "Wedding_0001.xmp"), "sidecar");
    EXPECT_EQ(testing::read_file(out() / "Wedding_0001.JPG"), "upper");
    EXPECT_EQ(testing::read_file(out() / "Wedding_0001.JPG.xmp"), "partner sidecar");
    EXPECT_FALSE(fs::exists(out() / "Wedding_0001.jpg"));

    // A second copy finds the sidecar target taken and leaves it alone.
    testing::write_file(shoot() / "IMG_1.xmp", "newer sidecar");
    (void)write_export_job(rig.context(stub_tool(), partial()), raw,
                           ExportPlanEntry{out() / "Wedding_0001.CR2", {}, {}});
    EXPECT_EQ(testing::read_file(out() / "Wedding_0001.xmp"), "sidecar");

    // A JPEG beside its RAW has a sidecar with its whole name, and the copy keeps that form.
    PhotoItemMetadata jpeg = raw;
    jpeg.file_path = (shoot() / "IMG_1.JPG").string();
    jpeg.file_name = "IMG_1.JPG";
    jpeg.ext = "JPG";
    jpeg.is_raw = false;
    (void)write_export_job(rig.context(stub_tool(), partial()), jpeg,
                           ExportPlanEntry{out() / "Album.JPG", {}, {}});
    EXPECT_EQ(testing::read_file(out() / "Album.JPG.xmp"), "partner sidecar");

    jpeg.file_path = (shoot() / "gone.JPG").string();
    jpeg.file_name = "gone.JPG";
    // A source that is gone is a failure of that photo, told with its full path.
    EXPECT_THAT(write_export_job(rig.context(stub_tool(), partial()), jpeg,
                                 ExportPlanEntry{out() / "gone.JPG", {}, {}})
                    .failures,
                ElementsAre("gone.JPG: Không tìm thấy tệp ảnh gốc: " + jpeg.file_path));
}

TEST_F(ExportTest, TheRatingSidecarAndMetadataErrorsBecomeWarnings) {
    testing::write_file(shoot() / "a.JPG", testing::jpeg_file({}));
    PhotoItemMetadata p;
    p.file_path = (shoot() / "a.JPG").string();
    p.file_name = "a.JPG";
    p.stem = "a";
    p.ext = "JPG";
    p.id = "a.JPG";
    p.stars = 4;
    p.rating_source = "manual";
    JobRig rig({{"format", "ORIGINAL"}, {"write_xmp_sidecar", true}}, false);
    // The plan's metadata error arrives with the photo and does not stop the export: it only comes
    // back as a warning.
    const auto r = write_export_job(rig.context(stub_tool(), partial()), p,
                                    ExportPlanEntry{out() / "a.JPG", {}, std::string("lỗi giờ")});
    // A lone JPEG takes the rating into its own packet, and its copy carries it: no sidecar
    // is written, and none is counted.
    EXPECT_EQ(r.sidecars_written, 0u);
    EXPECT_FALSE(fs::exists(shoot() / "a.xmp"));
    EXPECT_EQ(testing::exiftool_read(shoot() / "a.JPG").value("XMP-xmp:Rating", -1), 4);
    EXPECT_THAT(r.warnings, ElementsAre("a.JPG (EXIF/IPTC trong ảnh xuất): lỗi giờ"));
    EXPECT_FALSE(fs::exists(out() / "a.xmp"));
    EXPECT_EQ(testing::exiftool_read(out() / "a.JPG").value("XMP-xmp:Rating", -1), 4);

    // A file that is not a JPEG cannot take it: a warning, and the export goes on.
    testing::write_file(shoot() / "b.JPG", "jpeg");
    p.file_path = (shoot() / "b.JPG").string();
    p.file_name = "b.JPG";
    p.stem = "b";
    p.id = "b.JPG";
    const auto broken = write_export_job(rig.context(stub_tool(), partial()), p,
                                         ExportPlanEntry{out() / "b.JPG", {}, {}});
    EXPECT_EQ(broken.sidecars_written, 0u);
    // The label in brackets tells the sidecar step from the embedded metadata above; the rest of
    // the text depends on the reason.
    EXPECT_THAT(broken.warnings, ElementsAre(HasSubstr("b.JPG (.xmp): ")));
    EXPECT_TRUE(fs::exists(out() / "b.JPG"));
}

TEST(ExportTempDir, IsNewAndPrivateInTmpdir) {
    testing::TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    auto made = create_export_temp_dir();
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(made->parent_path(), dir.path());
    EXPECT_THAT(made->filename().string(),
                ::testing::MatchesRegex(fmt::format("tavo-export-{}-[0-9]+", ::getpid())));
    struct stat st{};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    // The mask keeps the permission bits together with setuid, setgid and sticky, so exactly 0700
    // is asked for: the owner alone may enter.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    {
        // The guard deletes the folder with whatever is in it at the end of this block.
        ExportWorkFolder work(*made);
        testing::write_file(work.path / "job-1.json", "{}");
    }
    EXPECT_FALSE(fs::exists(*made));

    // A temporary directory that does not exist is an error; it is not created on the caller's
    // behalf.
    ScopedEnv missing{"TMPDIR", (dir.path() / "none").string()};
    EXPECT_THAT(create_export_temp_dir().error().message(),
                ::testing::StartsWith("Không tạo được thư mục tạm cho xuất ảnh: "));
}

#ifdef TAVO_VISION_TOOL
// Only built when the tool's path is compiled in. The photos come with the dlib library's
// documentation, and a machine without them fails the tests instead of skipping them.
const fs::path kFaces = "/usr/share/doc/libdlib19.1/examples/faces";

// Real photos rendered by the real tool: each job numbered in turn and its file gone after,
// the outputs of the asked size, nothing left in the partial folder.
TEST_F(ExportTest, TheVisionToolRendersEachPhotoWithItsOwnJob) {
    ASSERT_TRUE(fs::is_directory(kFaces)) << "libdlib19.1's examples are needed";
    const char* names[] = {"2007_007763.jpg", "2008_001009.jpg", "2008_001322.jpg"};
    JobRig rig({{"resize_mode", "short_edge"}, {"resize_value", 120}, {"quality", 80}}, true);
    const VisionExportTool tool{fs::path(TAVO_VISION_TOOL), 120};
    for (const char* name : names) {
        fs::copy_file(kFaces / name, shoot() / name);
        PhotoItemMetadata p = probed(shoot() / name);
        p.rotation = 1;
        const ExportPlanEntry entry{out() / name, std::nullopt, std::nullopt};
        const auto r = write_export_job(rig.context(tool, partial()), p, entry);
        ASSERT_EQ(r.exported, 1u) << r.failure;
        EXPECT_EQ(r.embedded_fallbacks, 0u);
        const PhotoItemMetadata made = probed(entry.output_path);
        // The short edge is taken from whichever side is smaller, so the check holds however the
        // photo is turned.
        EXPECT_EQ(std::min(made.width, made.height), 120u) << name;
        EXPECT_TRUE(fs::is_empty(rig.work->path));
        EXPECT_TRUE(fs::is_empty(partial()));
    }
    EXPECT_EQ(rig.work->job_counter, 3u);
}

// A large photo rendered by the real tool, cancelled while the tool works on it.
TEST_F(ExportTest, ACancelMidRenderLeavesNoPartialFile) {
    ASSERT_TRUE(fs::is_directory(kFaces)) << "libdlib19.1's examples are needed";
    const VisionExportTool tool{fs::path(TAVO_VISION_TOOL), 120};
    // Made by the tool itself: the 500 × 375 photo at 800 %.
    {
        // At 800 % the 500 × 375 photo becomes 4000 × 3000, large enough to keep the tool busy
        // while the cancel arrives. That needs dont_enlarge off and no limit on the long edge, as
        // either could keep it smaller.
        fs::copy_file(kFaces / "2007_007763.jpg", shoot() / "small.jpg");
        JobRig rig({{"resize_mode", "percent"},
                    {"resize_value", 800},
                    {"dont_enlarge", false},
                    {"max_long_edge_px", 0}},
                   true);
        const auto r = write_export_job(rig.context(tool, partial()), probed(shoot() / "small.jpg"),
                                        ExportPlanEntry{shoot() / "large.jpg", {}, {}});
        ASSERT_EQ(r.exported, 1u) << r.failure;
    }
    JobRig rig({{"sharpen_for", "glossy"}, {"max_long_edge_px", 0}}, true);
    WorkflowCancellation control;
    // The control gets the worker's own slot, so that cancel_workflow reaches the child running in
    // it; the flag goes to the job through its context.
    control.slots.push_back(rig.worker.slot);
    const ExportPlanEntry entry{out() / "large.jpg", std::nullopt, std::nullopt};
    auto job = std::async(std::launch::async, [&] {
        return write_export_job(rig.context(tool, partial(), &control.cancelled),
                                probed(shoot() / "large.jpg"), entry);
    });
    for (int i = 0; i < 20000; ++i) {
        {
            std::lock_guard lock(rig.worker.slot->mutex);
            if (rig.worker.slot->child) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel_workflow(control);
    const PhotoExportResult r = job.get();
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.failure, "Đã hủy xuất ảnh");
    // A cancel is not a failure of the photo: the message stands in failure, while the failures
    // list stays empty.
    EXPECT_THAT(r.failures, IsEmpty());
    EXPECT_FALSE(fs::exists(entry.output_path));
    EXPECT_TRUE(fs::is_empty(partial()));
    EXPECT_TRUE(fs::is_empty(rig.work->path));
}
#endif

}  // namespace
}  // namespace tavo::desktop
