/*
 * Drives the export workflow at three levels: the hand-off to another application, the status
 * texts, and whole runs over a temporary folder of photos. The fixture's run() decodes a config,
 * clears the cancel switch and calls the worker with the shared state. The worker reports through
 * the services it is given, so progress lands in the fake app's events and opened files in the
 * fake launcher. Tests that use call() go through the command instead, which decodes its own
 * arguments and clears the switch itself. Results are judged by the returned JSON together with
 * the files left on disk.
 */
#include "desktop/export/workflow_run.hpp"

#include <signal.h>
#include <spawn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/desktop_app.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/export/workflow_filter.hpp"
#include "desktop/export/workflow_result.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/stub_vision_tool.hpp"
#include "desktop/tests/xmp_oracle.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call;
using ::testing::ElementsAre;
using testing::FakeApp;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScopedEnv;

// A launcher that records what it is asked to open.
class FakeLauncher final : public ExternalAppLauncher {
  public:
    // Builds a desktop entry path from the id, so a test can read back from opened_with which id
    // the target was mapped to.
    std::optional<std::string> find_application(std::string_view app_id) override {
        if (!installed) return std::nullopt;
        return std::string("/usr/share/applications/") + std::string(app_id) + ".desktop";
    }
    base::Result<void> open_files(const std::string& application,
                                  const std::vector<std::string>& paths,
                                  const std::string& label) override {
        // Calls are counted from 1, and batches holds just the accepted ones. With fail_from 2,
        // the first call gives 0 + 1 = 1 and passes; the second gives 1 + 1 = 2 and fails. A
        // refused call is not recorded, so later calls fail too.
        if (fail_from && batches.size() + 1 >= *fail_from)
            return base::Error("Không mở được " + label + ": bận");
        opened_with = application;
        batches.push_back(paths);
        return {};
    }
    base::Result<void> reveal_file(const std::string& path) override {
        revealed.push_back(path);
        return {};
    }
    base::Result<void> open_folder(const std::string& path) override {
        folders.push_back(path);
        return {};
    }

    bool installed = true;
    // Number of the first call to refuse, counted from 1; when unset, open_files accepts every
    // call.
    std::optional<std::size_t> fail_from;
    std::string opened_with;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> revealed;
    std::vector<std::string> folders;
};

TEST(Handoff, TargetsBatchesAndTheirStatusTexts) {
    testing::TempDir dir;
    const std::string a = (dir.path() / "a.jpg").string();
    const std::string b = (dir.path() / "b.jpg").string();
    testing::write_file(a, "x");
    testing::write_file(b, "x");
    FakeLauncher launcher;
    // A hand-off that could not take place is still an ok Result, whose JSON carries "ok": false
    // and the reason in its status. That is why this helper can expect ok() for every target
    // below.
    const auto run = [&](const std::string& target, std::vector<std::string> paths,
                         bool write_xmp = false, std::string folder = "") {
        auto r = open_in_external_editor(launcher, target, paths, folder, {}, write_xmp);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : json();
    };
    // An empty photo list is the case that gives an Error, so it is called directly and not
    // through run().
    EXPECT_EQ(open_in_external_editor(launcher, "finder", {}, "", {}, false).error().message(),
              "Không có ảnh nào được chọn để chuyển sang ứng dụng ngoài");
    // Target names are case-sensitive: "Lightroom" is unknown and gets the general editor label,
    // while the name is echoed back as given. With write_xmp on, the sidecar count leads the
    // status even though no application was found.
    EXPECT_EQ(run("Lightroom", {a}, true),
              (json{{"app_label", "Trình chỉnh sửa ngoài"},
                    {"ok", false},
                    {"photo_count", 0},
                    {"status", "Đã ghi 0 file màu .XMP; Không rõ ứng dụng đích \"Lightroom\""},
                    {"target_app", "Lightroom"},
                    {"xmp_sidecars_written", 0}}));
    // The dumped text can be compared as a whole because nlohmann's default object keeps its keys
    // in alphabetical order.
    EXPECT_EQ(run("lightroom", {a, b}, true).dump(),
              R"({"app_label":"Adobe Lightroom Classic","ok":true,"photo_count":2,)"
              R"("status":"Đã ghi 0 file màu .XMP và chuyển 2 ảnh sang Adobe Lightroom Classic",)"
              R"("target_app":"lightroom","xmp_sidecars_written":0})");
    EXPECT_EQ(launcher.opened_with,
              "/usr/share/applications/com.adobe.LightroomClassicCC7.desktop");

    // The missing path is skipped and b, the first file that exists, is the one revealed. The
    // count still covers both files found.
    const json finder = run("finder", {"/nonexistent/x.jpg", b, a});
    EXPECT_EQ(finder["photo_count"], 2);
    EXPECT_THAT(launcher.revealed, ElementsAre(b));
    // With no file left to show, the folder is opened instead. That counts as a hand-off of 0
    // photos, whereas without a folder the status below is a refusal.
    EXPECT_EQ(run("finder", {"/nonexistent/x.jpg"}, false, dir.path().string())["status"],
              "Đã chuyển 0 ảnh sang Finder");
    EXPECT_THAT(launcher.folders, ElementsAre(dir.path().string()));
    EXPECT_EQ(run("finder", {"/nonexistent/x.jpg"})["status"],
              "Không tìm thấy ảnh hay thư mục nào để mở trong trình quản lý tệp");
    // A relative path never reaches the launcher, even when it names a file.
    EXPECT_EQ(run("photoshop", {"-x", "/nonexistent"})["status"],
              "Không còn ảnh nào trên ổ để chuyển sang Adobe Photoshop");
    // The file does exist, so the refusal comes from the application lookup alone.
    launcher.installed = false;
    EXPECT_EQ(run("tavo_retouch", {a})["status"],
              "Không tìm thấy ứng dụng Tavo Retouch trên máy này");
}

// The Finder target through the system launcher goes to the window's file manager.
TEST(Handoff, TheFinderTargetShowsTheFirstFileThroughTheWindowsRevealer) {
    struct Recorder final : FileRevealer {
        void reveal(const std::string& path) override { shown.push_back(path); }
        std::vector<std::string> shown;
    };
    // The test keeps its own reference, so it can read what was shown after the launcher has used
    // the same object.
    auto recorder = std::make_shared<Recorder>();
    SystemAppLauncher system(recorder);
    testing::TempDir dir;
    const std::string a = (dir.path() / "a.jpg").string();
    const std::string b = (dir.path() / "b.jpg").string();
    testing::write_file(a, "x");
    testing::write_file(b, "x");
    auto r = open_in_external_editor(system, "finder", {a, b}, "", {}, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["status"], "Đã chuyển 2 ảnh sang Finder");
    // One file is revealed although the status counts both.
    EXPECT_THAT(recorder->shown, ElementsAre(a));
}

TEST(Handoff, ThreeThousandLongPathsGoInTwoBatches) {
    std::vector<std::string> paths;
    // Padding to 99 characters plus the leading slash makes paths of exactly 100, which the batch
    // sizes below depend on.
    for (int i = 0; i < 3000; ++i) paths.push_back(fmt::format("/{:0>99}", i));
    ASSERT_EQ(paths[0].size(), 100u);
    const auto batches = handoff_batches(paths);
    ASSERT_EQ(batches.size(), 2u);
    // 2596 + 404 = 3000, so no path is lost or sent twice at the split.
    EXPECT_EQ(batches[0].size(), 2596u);
    EXPECT_EQ(batches[1].size(), 404u);

    // Through the hand-off: a second batch that fails names the photos sent before it.
    testing::TempDir dir;
    std::vector<std::string> files;
    // These files really exist, because the hand-off drops paths that are not on disk before it
    // makes batches.
    for (int i = 0; i < 3000; ++i) {
        const fs::path p = dir.path() / fmt::format("{:0>80}.jpg", i);
        testing::write_file(p, "");
        files.push_back(p.string());
    }
    FakeLauncher launcher;
    // The first batch goes through and the second is refused.
    launcher.fail_from = 2;
    auto r = open_in_external_editor(launcher, "photoshop", files, "", {}, false);
    ASSERT_TRUE(r.ok());
    // The split is asked of handoff_batches because these paths include the temporary folder,
    // whose length varies. The assertion below makes sure there is a second batch to fail.
    const std::size_t first = handoff_batches(files).front().size();
    ASSERT_LT(first, files.size());
    EXPECT_EQ((*r)["status"],
              fmt::format("Không mở được Adobe Photoshop: bận (đã chuyển {} ảnh trước đó)", first));
    // The count stays 0 after a partial failure; the photos already sent are mentioned in the
    // status text alone.
    EXPECT_EQ((*r)["photo_count"], 0);
}

TEST(WorkflowResult, StatusTextsSumUpTheRun) {
    ExportRunTotals t;
    t.selected = 5;
    t.exported = 2;
    t.destination = "/Out";
    t.failed_names = {"a.jpg", "b.jpg", "c.jpg"};
    t.failures = {"a.jpg: x", "b.jpg: y", "c.jpg: z"};
    t.warnings = {"d.jpg (.xmp): w"};
    // Parts are joined with "; ", and a part with nothing to report is left out: no fallback or
    // written sidecar is mentioned yet.
    EXPECT_EQ(export_summary_message(t),
              "Đã xuất 2/5 ảnh vào /Out; 3 ảnh lỗi: a.jpg: x | b.jpg: y | c.jpg: z; 1 sidecar "
              "không ghi được: d.jpg (.xmp): w");
    // The list of failures grows to five while failed_names stays at three. The text keeps "3 ảnh
    // lỗi", so that number comes from failed_names. It then shows the first three reasons and
    // counts the other 5 - 3 = 2.
    t.failures.push_back("e.jpg: v");
    t.failures.push_back("f.jpg: u");
    t.warnings.clear();
    t.embedded_fallbacks = 1;
    t.sidecars_written = 2;
    EXPECT_EQ(export_summary_message(t),
              "Đã xuất 2/5 ảnh vào /Out; 3 ảnh lỗi: a.jpg: x | b.jpg: y | c.jpg: z | và 2 ảnh "
              "khác; 1 ảnh dùng JPEG nhúng của máy ảnh (chưa áp màu); ghi 2 file .XMP");
    // Shows one reason and counts the rest, 3 - 1 = 2. The leading "; " lets the text be appended
    // to a status as it is.
    EXPECT_EQ(sidecar_failure_summary({"a", "b", "c"}),
              "; 3 sidecar không ghi được: a | và 2 lỗi khác");

    const WorkflowPipelineConfig& config = default_workflow_config();
    const json failed_handoff{{"ok", false}, {"status", "Không tìm thấy ứng dụng X trên máy này"}};
    // The same failed hand-off is given to both kinds of result. An export stays ok because its
    // files were produced, and the reason is added to the end of its status; the sync result
    // further down turns to not ok.
    t.handoff = failed_handoff;
    const json exported = export_run_result(config, t, 9, WorkflowClock::now());
    EXPECT_EQ(exported["ok"], true);
    EXPECT_THAT(exported["status"].get<std::string>(),
                ::testing::EndsWith("; Không tìm thấy ứng dụng X trên máy này"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : exported.items()) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    SyncRunTotals s;
    // With nothing written or moved, the status falls back to the number of photos gone over.
    s.selected = 4;
    EXPECT_EQ(sync_status_text(config, s), "Đã xử lý 4 ảnh");
    // A move alone makes the whole sentence. Once sidecars are written below, they lead and the
    // move shrinks to a clause after them.
    s.moved_rejected = 1;
    EXPECT_EQ(sync_status_text(config, s), "Đã chuyển 1 ảnh vào thư mục loại bỏ");
    s.sidecars_written = 3;
    // Both failures are counted, but only the first reason is shown.
    s.metadata_failures = {"a.jpg: lỗi", "b.jpg: lỗi"};
    EXPECT_EQ(sync_status_text(config, s),
              "Đã ghi 3 file .XMP cho 4 ảnh; chuyển 1 ảnh loại bỏ; 2 ảnh không ghi được EXIF/IPTC: "
              "a.jpg: lỗi");
    s.handoff = failed_handoff;
    EXPECT_EQ(sync_run_result(config, s, 4, "/Shoot", WorkflowClock::now())["ok"], false);

    const json cancelled =
        cancelled_run_result(config, 1, 3, 9, 1, 0, "/Out", WorkflowClock::now());
    EXPECT_EQ(cancelled["status"], "Đã hủy xuất ảnh sau 1/3 ảnh; đã giữ 1 file hoàn chỉnh");
    // The lists are present and empty in a cancelled result, not null, so a reader can loop over
    // them without a check.
    EXPECT_EQ(cancelled["trashed_paths"], json::array());
    EXPECT_EQ(cancelled["failed"], json::array());
}

TEST(WorkflowRun, TheSubfolderMustBeAPlainRelativeName) {
    // The rule covers inner parts as well as the start: "a/./b" and "a//b" are refused for their
    // middle part. " .. " shows that surrounding spaces do not hide a parent reference.
    for (const char* bad : {"../x", "/abs", "a/./b", "a//b", "///", " .. "}) {
        auto r = validate_copy_subfolder(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_THAT(r.error().message(),
                    ::testing::StartsWith("Thư mục con nhận ảnh không hợp lệ: \""));
    }
    EXPECT_EQ(validate_copy_subfolder("../x").error().message(),
              "Thư mục con nhận ảnh không hợp lệ: \"../x\". Chỉ dùng tên thư mục tương đối, "
              "không có \".\", \"..\" hay \"/\" ở đầu");
    // Outer spaces and trailing slashes are dropped, while the space inside the name and the inner
    // slash are kept.
    EXPECT_EQ(*validate_copy_subfolder(" Xuất/Bản in// "), "Xuất/Bản in");
    // A blank name is not an error: the Result is ok and holds no value, meaning that no subfolder
    // was chosen.
    EXPECT_FALSE(validate_copy_subfolder("   ")->has_value());
}

// A shoot of small JPEGs (copies of real photos) with ratings, run through the worker as
// the command runs it.
class WorkflowRunTest : public ::testing::Test {
  protected:
    // The temporary folder must exist before a run, since TMPDIR already points to it. No
    // background threads are started, so a test changes the shared state only through its own
    // calls.
    void SetUp() override {
        shared = register_desktop_states(app->states(), /*start_threads=*/false);
        fs::create_directories(shoot());
        fs::create_directories(tmpdir());
    }
    fs::path shoot() const { return m_tmp / "Wedding"; }
    fs::path tmpdir() const { return m_tmp / "tmp"; }
    void add_fake_jpegs(int count) {
        for (int i = 1; i <= count; ++i)
            testing::write_file(shoot() / fmt::format("IMG_{}.JPG", i), testing::jpeg_file({}));
    }
    // Without a tool nothing can be rendered, so runs that leave it out use the ORIGINAL format,
    // hand the sources over or only sync.
    WorkflowServices services(std::optional<fs::path> tool = std::nullopt) {
        WorkflowServices s;
        s.tool = VisionExportTool{std::move(tool), 120};
        // The services borrow the launcher, and the progress callback below captures the fixture,
        // so neither may be used after the test has ended.
        s.launcher = &launcher;
        s.progress = [this](std::uint64_t done, std::uint64_t total, std::string_view name) {
            emit_export_progress(*app, done, total, name);
        };
        return s;
    }
    // The folder defaults to the shoot. An empty string counts as a given folder and is passed on
    // as it is.
    base::Result<json> run(const json& config_json, const WorkflowServices& s,
                           std::optional<std::string> folder = std::nullopt) {
        auto config = decode_workflow_config(config_json);
        EXPECT_TRUE(config.ok()) << config.error().message();
        // The worker is called directly here, so the switch that the command would clear has to be
        // cleared by hand. Otherwise a cancel left from earlier could stop this run.
        reset_workflow_control(shared->workflow_cancellation);
        return run_workflow_pipeline_worker(*shared, folder.value_or(shoot().string()), *config,
                                            default_recipe(), std::nullopt, s);
    }
    std::vector<json> progress_events() {
        std::vector<json> out;
        // Events gather over the whole test, so a test with two runs must count from a baseline.
        for (const auto& [name, payload] : app->events())
            if (name == "export-progress") out.push_back(payload);
        return out;
    }

    // Must stay above m_tmpdir, whose initializer reads it: members are built in the order of
    // their declaration. They are destroyed in reverse, so the environment is restored before the
    // folder object goes.
    testing::TempDir m_tmp;
    ScopedEnv m_tmpdir{"TMPDIR", (m_tmp / "tmp").string()};
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<AppSharedState> shared;
    FakeLauncher launcher;
};

TEST_F(WorkflowRunTest, RunsThatCannotStartNameTheirReason) {
    add_fake_jpegs(2);
    struct Case {
        json config;
        std::string message;
    };
    // In the last case the trailing slash does not hide that the destination is the source folder,
    // and the message repeats the path as it was typed. The default subfolder is still set there,
    // so it does not turn dest_folder into a different place.
    const std::string folder = shoot().string();
    const Case cases[] = {
        {{{"format", "webp"}}, "Định dạng xuất không được hỗ trợ: WEBP"},
        {{{"resize_mode", "width"}}, "Kích thước xuất phải lớn hơn 0"},
        {{{"copy_to_subfolder", "/abs"}}, "Thư mục con nhận ảnh không hợp lệ: \"/abs\"."},
        {{{"copy_to_subfolder", ""}, {"move_sources_to_trash_folder", true}},
         "Không thể chuyển ảnh gốc vào thùng rác khi chưa chọn thư mục xuất ảnh đích"},
        {{{"dest_folder", folder + "/"}},
         fmt::format("Thư mục đích {}/ trùng thư mục chứa ảnh gốc IMG_1.JPG. Hãy chọn thư mục con "
                     "khác",
                     folder)},
    };
    for (const Case& c : cases) {
        auto r = run(c.config, services());
        ASSERT_FALSE(r.ok()) << c.config;
        EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.config;
    }
    // Refusals must come before any output folder is created, in the shoot as well as in the
    // temporary folder.
    EXPECT_FALSE(fs::exists(shoot() / "01_Anh_Xuat"));
    EXPECT_FALSE(fs::exists(tmpdir() / "Tavo_Workflow_Output"));

    // Nothing selected: a result, and no folder made.
    auto none = run({{"photo_paths", {"/elsewhere/x.jpg"}}}, services());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ((*none)["status"], "Không có ảnh nào khớp điều kiện lọc");
    EXPECT_EQ((*none)["destination_folder"], folder);
    // Scanned counts the photos in the folder, not the selected ones: 2 here, with 0 selected.
    EXPECT_EQ((*none)["total_scanned"], 2);
    EXPECT_FALSE(fs::exists(shoot() / "01_Anh_Xuat"));
    auto empty = run(json::object(), services(), "");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ((*empty)["destination_folder"], "");
    EXPECT_EQ((*empty)["total_scanned"], 0);
}

TEST_F(WorkflowRunTest, ASyncOnlyRunWritesSidecarsAndMovesRejectsWithTheirSidecars) {
    add_fake_jpegs(3);
    // Another editor's sidecar beside a lone JPEG: kept up to date and moved with it.
    testing::write_file(shoot() / "IMG_2.xmp",
                        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                        "<rdf:Description rdf:about=\"\"/></rdf:RDF></x:xmpmeta>");
    // Loading the folder fills the cached list, which the edit below looks up with at(); without
    // this step that lookup would throw.
    ASSERT_TRUE(validate_photo_folder(*shared, shoot().string()).ok());
    (void)shared->photo_list_cache.with([&](PhotoListMap& lists) {
        auto& list = lists.at(shoot().string());
        for (PhotoItemMetadata& p : list) {
            p.rating_source = "manual";
            p.stars = 3;
        }
        // The second entry is IMG_2, so the photo with the sidecar is also the rejected one.
        list[1].pick_flag = -1;
    });
    // No target, no subfolder and no destination together make a run that exports nothing.
    auto r = run({{"target_app", "none"},
                  {"copy_to_subfolder", ""},
                  {"write_xmp_sidecar", true},
                  {"move_rejected_to_trash_folder", true}},
                 services());
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Of the three lone JPEGs only IMG_2 has a sidecar: the one .xmp written.
    EXPECT_EQ((*r)["status"], "Đã ghi 1 file .XMP cho 3 ảnh; chuyển 1 ảnh loại bỏ");
    EXPECT_EQ((*r)["moved_rejected_count"], 1);
    // The result gives the path the photo had before the move, not its new place.
    EXPECT_EQ((*r)["trashed_paths"], json::array({(shoot() / "IMG_2.JPG").string()}));
    EXPECT_TRUE(fs::exists(shoot() / "_Loai_Bo/IMG_2.JPG"));
    // The sidecar was written without a rating, so finding 3 in the moved file shows that it was
    // updated as well as moved.
    EXPECT_THAT(testing::read_file(shoot() / "_Loai_Bo/IMG_2.xmp"), HasSubstr("xmp:Rating=\"3\""));
    EXPECT_FALSE(fs::exists(shoot() / "IMG_2.xmp"));
    // A lone JPEG keeps its rating in its own packet: no sidecar is made for it.
    EXPECT_FALSE(fs::exists(shoot() / "IMG_1.xmp"));
    // A missing tag reads as -1, so it cannot pass for the expected rating.
    EXPECT_EQ(testing::exiftool_read(shoot() / "IMG_1.JPG").value("XMP-xmp:Rating", -1), 3);
    EXPECT_EQ(testing::exiftool_read(shoot() / "_Loai_Bo/IMG_2.JPG").value("XMP-xmp:Rating", -1),
              3);
    // One event per photo, the rejected one included.
    EXPECT_EQ(progress_events().size(), 3u);
    // The cached list no longer holds the moved photo.
    const auto names = shared->photo_list_cache.with([&](PhotoListMap& lists) {
        std::vector<std::string> n;
        for (const auto& p : lists.at(shoot().string())) n.push_back(p.file_name);
        return n;
    });
    EXPECT_THAT(*names, ElementsAre("IMG_1.JPG", "IMG_3.JPG"));
}

TEST_F(WorkflowRunTest, ADirectHandOffKeepsTheHandedFilesInPlace) {
    add_fake_jpegs(2);
    auto r = run({{"target_app", "lightroom"},
                  {"copy_to_subfolder", ""},
                  {"format", "ORIGINAL"},
                  {"move_sources_to_trash_folder", true},
                  {"dest_folder", ""}},
                 services());
    // Moving the sources with no destination is refused only for the default folder; a
    // direct hand-off has none, and the editor keeps its files.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["handoff"]["ok"], true);
    // The request to move the sources is dropped for a direct hand-off, since the editor was given
    // these very paths.
    EXPECT_EQ((*r)["moved_to_trash_count"], 0);
    ASSERT_EQ(launcher.batches.size(), 1u);
    EXPECT_THAT(launcher.batches[0],
                ElementsAre((shoot() / "IMG_1.JPG").string(), (shoot() / "IMG_2.JPG").string()));
    EXPECT_TRUE(fs::exists(shoot() / "IMG_1.JPG"));
    EXPECT_EQ((*r)["status"], "Đã chuyển 2 ảnh sang Adobe Lightroom Classic");
}

// In an English window the export folder's marker says what it is in English.
TEST_F(WorkflowRunTest, TheExportMarkerIsInTheWindowsLanguage) {
    // Holds for the scope of the test, so it has to be set before the run that writes the marker.
    const ScopedUiLanguage english(UiLanguage::English);
    add_fake_jpegs(1);
    auto r = run({{"format", "ORIGINAL"}}, services());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(testing::read_file(shoot() / "01_Anh_Xuat" / ".tavo_export_output"),
              "A Tavo Raw export folder: not scanned as photos of the project.\n");
}

TEST_F(WorkflowRunTest, ACopyRunMovesTheSourcesItExportedIntoTheTrashFolder) {
    add_fake_jpegs(2);
    // IMG_1 has a sidecar and IMG_2 has none, so both cases go through the same run.
    testing::write_file(shoot() / "IMG_1.xmp", "sidecar");
    auto r = run({{"format", "ORIGINAL"},
                  {"rename_pattern", "{project}_{seq}"},
                  {"move_sources_to_trash_folder", true}},
                 services());
    ASSERT_TRUE(r.ok()) << r.error().message();
    const fs::path out = shoot() / "01_Anh_Xuat";
    // {project} becomes the folder name, Wedding. {seq} starts at the default 1 padded to 4
    // digits, which gives 0001. The sidecar's copy takes the photo's new name.
    EXPECT_TRUE(fs::exists(out / "Wedding_0001.JPG"));
    EXPECT_TRUE(fs::exists(out / "Wedding_0001.xmp"));
    EXPECT_TRUE(fs::exists(out / "Wedding_0002.JPG"));
    // Counts photos, not files: the sidecar of IMG_1 moves too, which makes three files for a
    // count of 2.
    EXPECT_EQ((*r)["moved_to_trash_count"], 2);
    EXPECT_TRUE(fs::exists(shoot() / "_Thung_Rac/IMG_1.JPG"));
    EXPECT_TRUE(fs::exists(shoot() / "_Thung_Rac/IMG_1.xmp"));
    EXPECT_EQ((*r)["format"], "ORIGINAL");
    EXPECT_EQ(testing::read_file(out / ".tavo_export_output"),
              "Thư mục ảnh xuất của Tavo Raw: không quét như ảnh dự án.\n");
}

TEST_F(WorkflowRunTest, TheCommandDecodesItsArgumentsResetsTheSwitchAndDropsMovedPhotos) {
    add_fake_jpegs(2);
    // Set by hand to show at which point the command clears it: arguments that do not decode leave
    // it set, and a run that starts clears it.
    shared->workflow_cancellation.cancelled = true;
    const auto bad = call(app, "run_workflow_pipeline",
                          {{"folderPath", shoot().string()}, {"config", {{"quality", 95.0}}}});
    ASSERT_TRUE(bad);
    EXPECT_THAT(bad->text(), ::testing::StartsWith(
                                 "invalid args `config` for command `run_workflow_pipeline`: "));
    EXPECT_TRUE(shared->workflow_cancellation.cancelled.load());  // untouched
    // An argument of the wrong type is named in the message, so a caller can tell a bad folderPath
    // from a bad recipe.
    EXPECT_THAT(call(app, "run_workflow_pipeline", {{"folderPath", 3}})->text(),
                ::testing::StartsWith("invalid args `folderPath`"));
    EXPECT_THAT(call(app, "run_workflow_pipeline", {{"recipe", {{"exposure", "1"}}}})->text(),
                ::testing::StartsWith("invalid args `recipe`"));

    // A cancel sent before the run is cleared by it.
    const auto ok = call(app, "run_workflow_pipeline",
                         {{"folderPath", shoot().string() + "/"},
                          {"config",
                           {{"format", "ORIGINAL"},
                            {"copy_to_subfolder", "Ban_sao"},
                            {"move_sources_to_trash_folder", true}}},
                          {"recipe", nullptr},
                          {"recipesMap", json::object()}});
    ASSERT_TRUE(ok && ok->outcome.ok()) << ok->text();
    EXPECT_FALSE(shared->workflow_cancellation.cancelled.load());
    EXPECT_EQ((*ok->outcome)["exported_count"], 2);
    EXPECT_EQ((*ok->outcome)["moved_to_trash_count"], 2);
    // The command was given the folder with a trailing slash, yet the list is found under the path
    // without it, so both spellings share one cache entry.
    const auto left = shared->photo_list_cache.with(
        [&](PhotoListMap& lists) { return lists.at(shoot().string()).size(); });
    EXPECT_EQ(*left, 0u);
    // One event for each of the two photos; the refused calls above sent none.
    EXPECT_EQ(app->events().size(), 2u);
}

TEST_F(WorkflowRunTest, TheTargetAndTheFoldersChooseTheKindOfRun) {
    add_fake_jpegs(2);
    const std::string dest = (m_tmp / "Album").string();
    // Used when the target is empty and no folder is given. It lies in the temporary folder, which
    // the fixture redirects through TMPDIR.
    const std::string default_folder = (tmpdir() / "Tavo_Workflow_Output").string();
    struct Case {
        json config;
        std::string destination;  // empty: no file is produced
        bool handoff;
    };
    // An empty target and "none" differ: with no folder set, the first exports into the default
    // folder and the second produces nothing. An editor target hands over the sources when
    // rendering is turned off and no folder is set; with a folder set, it hands over the files
    // exported there.
    const Case cases[] = {
        {{{"target_app", "none"}, {"copy_to_subfolder", ""}, {"dest_folder", dest}}, dest, false},
        {{{"target_app", ""}, {"copy_to_subfolder", ""}}, default_folder, false},
        {{{"target_app", "none"}, {"copy_to_subfolder", ""}}, "", false},
        {{{"target_app", "lightroom"}, {"copy_to_subfolder", ""}, {"render_for_handoff", false}},
         "",
         true},
        {{{"target_app", "lightroom"}, {"copy_to_subfolder", ""}, {"dest_folder", dest}},
         dest,
         true},
    };
    for (const Case& c : cases) {
        json config = c.config;
        // These runs have no tool, so they must copy. The case that turns rendering off keeps the
        // default JPEG format, which shows that it needs no tool either.
        if (!config.contains("render_for_handoff")) config["format"] = "ORIGINAL";
        // Leftovers of the previous case would satisfy or break the checks below, so the record
        // and both folders are cleared first.
        launcher.batches.clear();
        fs::remove_all(dest);
        fs::remove_all(default_folder);
        auto r = run(config, services());
        ASSERT_TRUE(r.ok()) << c.config << ": " << r.error().message();
        if (c.destination.empty()) {
            EXPECT_EQ((*r)["exported_count"], 0) << c.config;
            // With no file produced, the result names the shoot folder as the destination.
            EXPECT_EQ((*r)["destination_folder"], shoot().string());
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_FALSE(fs::exists(default_folder));
        } else {
            EXPECT_EQ((*r)["exported_count"], 2) << c.config;
            EXPECT_EQ((*r)["destination_folder"], c.destination);
            EXPECT_TRUE(fs::exists(fs::path(c.destination) / "IMG_1.JPG")) << c.config;
        }
        EXPECT_EQ(!(*r)["handoff"].is_null(), c.handoff) << c.config;
        EXPECT_EQ(launcher.batches.size(), c.handoff ? 1u : 0u) << c.config;
        if (c.handoff && !c.destination.empty()) {
            // The editor receives the exported copy, not the photo in the shoot.
            EXPECT_EQ(launcher.batches.at(0).at(0), (fs::path(dest) / "IMG_1.JPG").string());
        }
    }
    // A sync-only run that has nothing to write says how many photos it went over.
    auto sync = run({{"target_app", "none"}, {"copy_to_subfolder", ""}}, services());
    EXPECT_EQ((*sync)["status"], "Đã xử lý 2 ảnh");
}

// The cull screen's analysis runs in a slot of its own, which an export never stops.
TEST_F(WorkflowRunTest, AnExportLeavesTheAnalysisRunning) {
    add_fake_jpegs(1);
    pid_t pid = -1;
    // posix_spawnp takes an array of non-const char pointers, so the arguments are kept in
    // writable arrays.
    char sleep_arg[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {sleep_arg, seconds, nullptr};
    // A real process plays the analysis helper, with a sleep long enough to outlast the export.
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    {
        // The slot's child is shared between threads and is set under the slot's mutex.
        std::lock_guard lock(shared->analysis_helper_slot.mutex);
        shared->analysis_helper_slot.child = std::make_shared<HelperChild>(pid);
    }
    testing::StubVisionTool stub;
    ScopedEnv mode{"TAVO_STUB_MODE", "scripted"};
    auto r = run(json::object(), services(stub.path()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["exported_count"], 1) << (*r)["status"];
    // Zero fallbacks shows that the exported photo came from the tool and not from the camera's
    // embedded JPEG.
    EXPECT_EQ((*r)["embedded_fallback_count"], 0);
    // Signal 0 delivers nothing; it only asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);  // still running
    // Ends the sleep, which would otherwise live on after the test.
    kill_helper_child(shared->analysis_helper_slot);
}

// The command with the system launcher: the editor's desktop entry is found in the user's
// data folder and `gio launch` starts it with the photos.
TEST_F(WorkflowRunTest, OpenInExternalAppLaunchesTheInstalledEditor) {
    add_fake_jpegs(2);
    const fs::path data = m_tmp / "data";
    fs::create_directories(data / "applications");
    const fs::path record = m_tmp / "record.sh";
    const fs::path args = m_tmp / "args.txt";
    // The script writes its arguments one per line to a temporary name and renames it when done.
    // The wait below looks for the final name, so it cannot read a half-written file.
    testing::write_file(record,
                        fmt::format("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > {}.tmp\n"
                                    "mv {}.tmp {}\n",
                                    args.string(), args.string(), args.string()));
    // The script has to be executable for the desktop entry's Exec line to start it.
    fs::permissions(record, fs::perms::owner_all);
    // The file name is the application id the lookup asks for, and %F in the Exec line expands to
    // all the photo paths in one call.
    testing::write_file(data / "applications/com.tavo.retouch.desktop",
                        fmt::format("[Desktop Entry]\nType=Application\nName=Retouch\nExec={} %F\n",
                                    record.string()));
    // Must be set before the command runs, as the lookup reads the user's data folder from it.
    ScopedEnv data_home{"XDG_DATA_HOME", data.string()};
    const std::string a = (shoot() / "IMG_1.JPG").string();
    const std::string b = (shoot() / "IMG_2.JPG").string();
    const auto reply = call(app, "open_in_external_app",
                            {{"targetApp", "tavo_retouch"},
                             {"photoPaths", {a, b}},
                             {"folderPath", shoot().string()},
                             {"writeXmp", true}});
    ASSERT_TRUE(reply && reply->outcome.ok()) << reply->text();
    EXPECT_EQ((*reply->outcome)["status"],
              "Đã ghi 0 file màu .XMP và chuyển 2 ảnh sang Tavo Retouch");
    // The editor starts on its own and the command does not wait for it, so the test polls for up
    // to about five seconds.
    for (int i = 0; i < 5000 && !fs::exists(args); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(testing::read_file(args), a + "\n" + b + "\n");

    // The data folder set above holds one entry, the retouch one, so Photoshop is not found there.
    SystemAppLauncher system;
    EXPECT_FALSE(system.find_application("com.adobe.Photoshop").has_value());
    EXPECT_THAT(call(app, "open_in_external_app", {{"targetApp", "photoshop"}, {"photoPaths", {a}}})
                    ->outcome.value()["status"]
                    .get<std::string>(),
                "Không tìm thấy ứng dụng Adobe Photoshop trên máy này");
    EXPECT_THAT(
        call(app, "open_in_external_app", {{"targetApp", "finder"}, {"photoPaths", 1}})->text(),
        ::testing::StartsWith("invalid args `photoPaths`"));
}

#ifdef TAVO_VISION_TOOL
// Example photos installed by a system package. The tests from here on are built only when the
// path of the real tool is defined.
const fs::path kRunFaces = "/usr/share/doc/libdlib19.1/examples/faces";

void copy_faces(const fs::path& to, int count) {
    int copied = 0;
    for (const char* name : {"2007_007763.jpg", "2008_001009.jpg", "2008_001322.jpg"}) {
        // The counter is compared before it is raised: with count 1, the first pass sees 0 and
        // copies, the second sees 1 and stops. A count above three copies just the three listed.
        if (copied++ == count) break;
        fs::copy_file(kRunFaces / name, to / name);
    }
}

// The default run as the user meets it: the real tool renders the folder's photos into
// "01_Anh_Xuat", which gets the marker, with one progress event per photo and no scratch
// left anywhere.
TEST_F(WorkflowRunTest, TheDefaultRunRendersIntoTheExportSubfolder) {
    ASSERT_TRUE(fs::is_directory(kRunFaces)) << "libdlib19.1's examples are needed";
    copy_faces(shoot(), 3);
    auto r = run({{"rename_pattern", "{project}_{seq}"},
                  {"max_long_edge_px", 600},
                  {"resize_mode", "short_edge"},
                  {"resize_value", 200}},
                 services(fs::path(TAVO_VISION_TOOL)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    const fs::path out = shoot() / "01_Anh_Xuat";
    // A failed render could be hidden by a fallback to the embedded JPEG, so the next check
    // requires zero of those.
    EXPECT_EQ((*r)["exported_count"], 3) << (*r)["status"];
    EXPECT_EQ((*r)["embedded_fallback_count"], 0);
    EXPECT_EQ((*r)["status"], fmt::format("Đã xuất 3/3 ảnh vào {}", out.string()));
    EXPECT_EQ((*r)["destination_folder"], out.string());
    EXPECT_EQ(testing::read_file(out / ".tavo_export_output"),
              "Thư mục ảnh xuất của Tavo Raw: không quét như ảnh dự án.\n");
    // Matching the full listing also proves that no partial or temporary file stayed beside the
    // outputs.
    EXPECT_THAT(testing::list_names(out), ElementsAre(".tavo_export_output", "Wedding_0001.jpg",
                                                      "Wedding_0002.jpg", "Wedding_0003.jpg"));
    for (int i = 1; i <= 3; ++i) {
        auto made = probe_photo_file(out / fmt::format("Wedding_{:04}.jpg", i));
        ASSERT_TRUE(made.ok());
        // The smaller side is compared because resize_value sets the short edge, whichever way the
        // photo is turned.
        EXPECT_EQ(std::min(made->width, made->height), 200u);
    }
    // TMPDIR points here, so an empty listing means that the run removed its scratch files.
    EXPECT_THAT(testing::list_names(tmpdir()), IsEmpty());
    const auto events = progress_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], (json{{"done", 3}, {"total", 3}, {"file_name", "2008_001322.jpg"}}));
    // The folder's next load does not list the outputs as photos of the shoot.
    shared->photo_list_cache.with([](PhotoListMap& lists) { lists.clear(); });
    // The cache was just cleared, so this call scans the disk. It finds 3 photos and not 6,
    // because the marked export folder is left out.
    auto listed = validate_photo_folder(*shared, shoot().string());
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 3u);
}

// Cancelling while the tool renders a large photo: the run ends cancelled, the photo
// already exported stays, and no partial file or scratch folder is left.
TEST_F(WorkflowRunTest, ACancelMidRunKeepsTheFinishedFilesOnly) {
    ASSERT_TRUE(fs::is_directory(kRunFaces)) << "libdlib19.1's examples are needed";
    copy_faces(shoot(), 1);
    {
        // The second photo, made large by the tool itself.
        auto made = run({{"copy_to_subfolder", "big"},
                         {"resize_mode", "percent"},
                         {"resize_value", 800},
                         {"dont_enlarge", false},
                         {"max_long_edge_px", 0}},
                        services(fs::path(TAVO_VISION_TOOL)));
        ASSERT_TRUE(made.ok());
        // The new name sorts after 2007_007763.jpg, so the large photo comes second in the run.
        fs::rename(shoot() / "big/2007_007763.jpg", shoot() / "zz_large.jpg");
        // Removes the helper run's output folder, and the cleared cache below makes the next run
        // scan again and see both photos.
        fs::remove_all(shoot() / "big");
        shared->photo_list_cache.with([](PhotoListMap& lists) { lists.clear(); });
    }
    // The run that made the large photo has already sent events, so the wait below counts from
    // this baseline.
    const std::size_t before = progress_events().size();
    // Runs on another thread so that this one can cancel it. The run clears the cancel switch when
    // it starts, so a cancel sent too early would be lost.
    auto running = std::async(std::launch::async, [&] {
        return run({{"sharpen_for", "glossy"}, {"max_long_edge_px", 0}},
                   services(fs::path(TAVO_VISION_TOOL)));
    });
    // Wait for the second photo's render: the first is done and the run's child is the
    // large one.
    const auto slot_child = [&]() -> bool {
        // Takes the mutex of the list first and then that of each slot, and lets both go before
        // the next poll.
        std::lock_guard lock(shared->workflow_cancellation.mutex);
        for (const auto& slot : shared->workflow_cancellation.slots) {
            std::lock_guard slot_lock(slot->mutex);
            if (slot->child) return true;
        }
        return false;
    };
    // Both conditions are needed. The event alone could fall in the gap before the second render
    // starts, and a child alone could still be the first photo's. The wait gives up after about 30
    // seconds.
    for (int i = 0; i < 30000 && !(progress_events().size() == before + 1 && slot_child()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(call(app, "cancel_workflow_pipeline")->outcome.ok());
    auto r = running.get();
    // A cancelled run is an ok Result marked as cancelled, not an Error.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["cancelled"], true);
    EXPECT_EQ((*r)["status"], "Đã hủy xuất ảnh sau 1/2 ảnh; đã giữ 1 file hoàn chỉnh");
    const fs::path out = shoot() / "01_Anh_Xuat";
    // The first photo and the marker stay; the interrupted render leaves nothing under its final
    // name or any other.
    EXPECT_THAT(testing::list_names(out), ElementsAre(".tavo_export_output", "2007_007763.jpg"));
    EXPECT_THAT(testing::list_names(tmpdir()), IsEmpty());
}
#endif

}  // namespace
}  // namespace tavo::desktop
