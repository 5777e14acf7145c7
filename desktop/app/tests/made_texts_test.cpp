// The texts the desktop makes for the window, in the language the page names: the same
// maker gives the English text with English chosen and the Vietnamese one without, with the
// values (names, paths, counts) as they came.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/engine/engine_request.hpp"
#include "desktop/export/export_handoff.hpp"
#include "desktop/export/export_settings.hpp"
#include "desktop/export/workflow_result.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/folders/system_dialogs.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "desktop/ratings/folder_history.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

// The letters only Vietnamese writes with (lower and upper case).
bool has_vietnamese_letter(std::string_view text) {
    // The array's size has to match the list. With fewer than 68 entries, the rest would be empty
    // views, which find() reports at position 0 in any text, so every text would count as
    // Vietnamese. The letters are held as strings because each takes more than one byte in UTF-8.
    static constexpr std::array<std::string_view, 68> kLetters = {
        "ă", "â", "đ", "ê", "ô", "ơ", "ư", "Ă", "Â", "Đ", "Ê", "Ô", "Ơ", "Ư", "à", "á", "ạ",
        "ả", "ã", "ầ", "ấ", "ậ", "ẩ", "ẫ", "ằ", "ắ", "ặ", "ẳ", "ẵ", "è", "é", "ẹ", "ẻ", "ẽ",
        "ề", "ế", "ệ", "ể", "ễ", "ì", "í", "ị", "ỉ", "ĩ", "ò", "ó", "ọ", "ỏ", "õ", "ồ", "ố",
        "ộ", "ổ", "ỗ", "ờ", "ớ", "ợ", "ở", "ỡ", "ù", "ú", "ụ", "ủ", "ũ", "ừ", "ứ", "ự", "ử"};
    for (const std::string_view letter : kLetters)
        if (text.find(letter) != std::string_view::npos) return true;
    return false;
}

// A result that is ok gives an empty text, so a case whose call unexpectedly succeeds fails on the
// comparison instead of asking for an error that is not there.
std::string failure_of(const base::Result<void>& r) { return r.ok() ? "" : r.error().message(); }
template <typename T>
std::string failure_of(const base::Result<T>& r) {
    return r.ok() ? "" : r.error().message();
}

TEST(MadeTexts, EachMakerSpeaksTheChosenLanguage) {
    const testing::TempDir root;
    // Nothing creates this folder, so the folder case below meets a path that does not exist. Its
    // name carries Vietnamese letters to show that a path comes through unchanged in both
    // languages.
    const fs::path missing = root.path() / "Cưới Lan" / "gone";
    const std::string missing_text = missing.string();

    // Every clause of the export line gets something to show: 10 of 12 exported, two failures
    // joined with " | ", one embedded JPEG, ten sidecars and one warning.
    ExportRunTotals run;
    run.selected = 12;
    run.exported = 10;
    run.destination = "/shoots/Cưới Lan/01_Anh_Chon";
    run.failed_names = {"IMG_0101.JPG", "IMG_0102.JPG"};
    run.failures = {"IMG_0101.JPG: gone", "IMG_0102.JPG: gone"};
    run.embedded_fallbacks = 1;
    run.sidecars_written = 10;
    run.warnings = {"IMG_0103.xmp: full"};

    // The no-match and cancelled cases below take this config too, so a change here reaches three
    // cases.
    WorkflowPipelineConfig sync_config;
    sync_config.write_xmp_sidecar = true;
    SyncRunTotals sync;
    sync.selected = 12;
    sync.sidecars_written = 12;
    sync.moved_rejected = 3;
    sync.metadata_failures = {"IMG_0104.JPG: locked"};

    // The refused value is repeated at the end of the message in both languages.
    WorkflowExportSettings bad_format;
    bad_format.format = "BMP";

    // A case holds a function, not a finished string, because a text takes the language in force
    // when it is made. Strings built with the table would all be in one language before either was
    // chosen.
    struct Case {
        const char* what;
        std::function<std::string()> make;
        std::string english;
        std::string vietnamese;
    };
    // The lambdas that capture do so by reference, so the totals, the config, the settings and the
    // paths above must outlive this table and stay unchanged while it runs.
    const std::vector<Case> cases = {
        {"an export's line", [&] { return export_summary_message(run); },
         "Exported 10/12 photos to /shoots/Cưới Lan/01_Anh_Chon; 2 failed: IMG_0101.JPG: gone | "
         "IMG_0102.JPG: gone; 1 from the camera's embedded JPEG (no colour applied); wrote 10 "
         ".XMP files; 1 sidecars not written: IMG_0103.xmp: full",
         "Đã xuất 10/12 ảnh vào /shoots/Cưới Lan/01_Anh_Chon; 2 ảnh lỗi: IMG_0101.JPG: gone | "
         "IMG_0102.JPG: gone; 1 ảnh dùng JPEG nhúng của máy ảnh (chưa áp màu); ghi 10 file "
         ".XMP; 1 sidecar không ghi được: IMG_0103.xmp: full"},
        {"a sidecar run's line", [&] { return sync_status_text(sync_config, sync); },
         "Wrote 12 .XMP files for 12 photos; moved 3 rejected photos; 1 photos without their "
         "EXIF/IPTC written: IMG_0104.JPG: locked",
         "Đã ghi 12 file .XMP cho 12 ảnh; chuyển 3 ảnh loại bỏ; 1 ảnh không ghi được EXIF/IPTC: "
         "IMG_0104.JPG: locked"},
        {"a run nothing matched",
         [&] {
             // Only the status is compared; the count of 5 and the time passed in do not appear in
             // it.
             return no_match_result(sync_config, 5, "/s", WorkflowClock::now())["status"]
                 .get<std::string>();
         },
         "No photo matches the filter", "Không có ảnh nào khớp điều kiện lọc"},
        {"a cancelled run",
         [&] {
             // The status shows the 4 of 12 photos reached and the 3 files kept, two separate
             // counts that need not agree.
             return cancelled_run_result(sync_config, 4, 12, 12, 3, 0, "/s",
                                         WorkflowClock::now())["status"]
                 .get<std::string>();
         },
         "Export cancelled after 4/12 photos; 3 finished files kept",
         "Đã hủy xuất ảnh sau 4/12 ảnh; đã giữ 3 file hoàn chỉnh"},
        {"a hand-off to an unknown app",
         [&] {
             SystemAppLauncher launcher;
             // An unknown app is expected to give an answer, not an error. Its status and its
             // label are joined with " / " so that one comparison checks both; an error's message
             // would show up in the mismatch.
             const auto r =
                 open_in_external_editor(launcher, "Ảnh Lab", {"/s/a.jpg"}, "/s", {}, false);
             return r.ok() ? (*r)["status"].get<std::string>() + " / " +
                                 (*r)["app_label"].get<std::string>()
                           : r.error().message();
         },
         "Unknown app \"Ảnh Lab\" / Other editor",
         "Không rõ ứng dụng đích \"Ảnh Lab\" / Trình chỉnh sửa ngoài"},
        {"a hand-off of nothing",
         [&] {
             SystemAppLauncher launcher;
             // With an empty list of photos the call is expected to fail, so the text checked is
             // the error's message.
             return failure_of(open_in_external_editor(launcher, "lightroom", {}, "/s", {}, false));
         },
         "No photo is selected to send to the other app",
         "Không có ảnh nào được chọn để chuyển sang ứng dụng ngoài"},
        {"an export format", [&] { return failure_of(normalize_export_settings(bad_format)); },
         "Export format not supported: BMP", "Định dạng xuất không được hỗ trợ: BMP"},
        {"a folder that is gone",
         [&] { return failure_of(run_folder_analysis(missing_text, false)); },
         "The folder does not exist: " + missing_text, "Thư mục không tồn tại: " + missing_text},
        {"a photo of a kind not read",
         [&] { return failure_of(probe_photo_file(root.path() / "Cưới.txt")); },
         "File type not supported: " + (root.path() / "Cưới.txt").string(),
         "Định dạng file không được hỗ trợ: " + (root.path() / "Cưới.txt").string()},
        {"a damaged state file",
         [&] { return damaged_file_message("/h/projects.json", "expected value at line 1"); },
         "The file /h/projects.json is damaged: expected value at line 1",
         "File /h/projects.json bị hỏng: expected value at line 1"},
        {"a photo outside the opened folders", [] { return outside_granted_folders_text(); },
         "The photo's path is not in a folder opened in the window",
         "Đường dẫn ảnh không nằm trong thư mục được cấp quyền"},
        {"an engine path refused",
         [] { return failure_of(tavo_engine_request("GET", "/projects/../x", std::nullopt)); },
         "This Tavo Revera Engine path is not allowed",
         "Đường dẫn Tavo Revera Engine không được phép"},
        {"the folder chooser's title",
         [] { return std::string(default_chooser_prompt(ChooserKind::Folder)); },
         "Choose a folder of RAW / JPEG photos", "Chọn thư mục ảnh RAW / JPEG"},
        {"no file chooser",
         [] { return failure_of(run_chooser(nullptr, ChooserKind::Folder, std::nullopt)); },
         "Could not open the file chooser", "Không mở được hộp thoại chọn tệp"},
        {"a snapshot id",
         [] { return failure_of(delete_history_snapshot(FolderPath::from_text("/s"), "../x")); },
         "The snapshot id is not valid", "Mã mốc lịch sử không hợp lệ"},
    };
    // Each maker runs twice on the same inputs, first in English and then in Vietnamese, so a
    // maker must not use up or alter what it captured.
    for (const Case& c : cases) {
        {
            // The choice of language lasts for this block, which has to close before the
            // Vietnamese one is made.
            const ScopedUiLanguage english(UiLanguage::English);
            const std::string made = c.make();
            EXPECT_EQ(made, c.english) << c.what;
            // Only the values may be Vietnamese: the English text around them is not.
            std::string words = made;
            // The search starts over after each erase, so a value that appears twice is removed
            // twice, and the loop ends because the text gets shorter each time. "/shoots/Cưới
            // Lan/01_Anh_Chon" is left as "/shoots//01_Anh_Chon". A new case with another
            // Vietnamese value needs that value added to this list.
            for (const std::string_view value : {"Cưới Lan", "Cưới.txt", "Ảnh Lab"})
                for (std::size_t at; (at = words.find(value)) != std::string::npos;)
                    words.erase(at, value.size());
            // This guards the table itself: a Vietnamese text put in the English column by mistake
            // could match its maker above, but would be caught here.
            EXPECT_FALSE(has_vietnamese_letter(words)) << c.what << ": " << made;
        }
        {
            const ScopedUiLanguage vietnamese(UiLanguage::Vietnamese);
            EXPECT_EQ(c.make(), c.vietnamese) << c.what;
        }
    }
}

// Until the page names a language, the desktop speaks the window's default, Vietnamese; a
// code it does not know changes nothing.
TEST(MadeTexts, TheLanguageComesFromThePagesCode) {
    EXPECT_EQ(ui_language_from_code("en"), UiLanguage::English);
    EXPECT_EQ(ui_language_from_code("vi"), UiLanguage::Vietnamese);
    // Codes match whole and in lower case: neither "EN" nor "en-GB" is taken for "en", and an
    // empty code names no language.
    for (const char* code : {"", "EN", "fr", "en-GB"})
        EXPECT_EQ(ui_language_from_code(code), std::nullopt) << code;
    // The lookups above only translate a code and leave the language in force alone. No scope is
    // open here, so this also fails if an earlier test in the same process left English chosen.
    EXPECT_EQ(ui_language(), UiLanguage::Vietnamese);
}

}  // namespace
}  // namespace tavo::desktop
