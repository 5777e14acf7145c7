#include "desktop/folders/system_dialogs.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/app/desktop_app.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call;
using testing::FakeApp;
using testing::TempDir;

// Answers every chooser with a scripted result and records what it was asked.
class ScriptedChooser : public FileChooser {
  public:
    // The request is recorded before `fail` is looked at, so a failing chooser still shows what it
    // was asked. When `fail` is set, `answer` is ignored.
    base::Result<std::vector<std::string>> choose(const ChooserRequest& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (fail) return base::Error("no display");
        return answer;
    }
    // Guards the fields while choose runs. The tests set and read them without the lock, so they
    // must do that only between calls.
    std::mutex mutex;
    std::vector<ChooserRequest> requests;
    // Left empty, this stands for a cancelled dialog.
    std::vector<std::string> answer;
    bool fail = false;
};

class RecordingRevealer : public FileRevealer {
  public:
    void reveal(const std::string& path) override { shown.push_back(path); }
    std::vector<std::string> shown;
};

class Choosers : public ::testing::Test {
  protected:
    void SetUp() override {
        register_desktop_states(app->states(), /*start_threads=*/false);
        // The explicit template argument files the object under the interface, not under
        // ScriptedChooser. register_desktop_states provides no chooser of its own, as the bare app
        // further down shows.
        app->states().manage<FileChooser>(chooser);
    }
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<ScriptedChooser> chooser = std::make_shared<ScriptedChooser>();
};

TEST_F(Choosers, DefaultPromptsOnlyWhenNoneIsGivenAndAPromptReachesTheDialogIntact) {
    // An absent promptTitle and a null one both give the default prompt, but an empty string is a
    // given prompt and is passed on as it is. Quotes, backslash and newline must arrive unescaped.
    const struct {
        const char* command;
        json args;
        ChooserKind kind;
        const char* prompt;
    } cases[] = {
        {"pick_image_files_dialog", json::object(), ChooserKind::ImageFiles, "Chọn ảnh"},
        {"pick_file_dialog",
         {{"promptTitle", nullptr}},
         ChooserKind::File,
         "Chọn file ảnh mẫu hoặc Preset (.xmp / .cube)"},
        {"pick_folder_dialog", json::object(), ChooserKind::Folder, "Chọn thư mục ảnh RAW / JPEG"},
        {"pick_folder_dialog",
         {{"promptTitle", "Chọn \"thư mục\" \\ dự án\n"}},
         ChooserKind::Folder,
         "Chọn \"thư mục\" \\ dự án\n"},
        {"pick_file_dialog", {{"promptTitle", ""}}, ChooserKind::File, ""},
    };
    for (const auto& c : cases) {
        // One chooser serves all the cases, so old requests are cleared to let the size check
        // prove that each command asks exactly once.
        chooser->requests.clear();
        const auto reply = call(app, c.command, c.args);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->outcome.ok()) << reply->text();
        ASSERT_EQ(chooser->requests.size(), 1U);
        EXPECT_EQ(chooser->requests[0].kind, c.kind) << c.command;
        EXPECT_EQ(chooser->requests[0].prompt, c.prompt) << c.command;
    }
    const auto bad = call(app, "pick_folder_dialog", json{{"promptTitle", 3}});
    EXPECT_THAT(bad->text(), ::testing::HasSubstr("invalid args `promptTitle`"));
}

TEST_F(Choosers, ResultsAreTrimmedPathsNullOrAnEmptyListWhenCancelled) {
    // Cancelling gives an empty array for images but null for the single-path commands. Of the
    // four chosen images, the blank one disappears and the second loses its leading space and
    // carriage return. A folder also loses its trailing slash, so "/" has nothing left and answers
    // null.
    const struct {
        const char* command;
        std::vector<std::string> chosen;
        json expected;
    } cases[] = {
        {"pick_image_files_dialog", {}, json::array()},
        {"pick_image_files_dialog",
         {"/a/1.jpg", " /a/2.CR3\r", "", "/a/3.png"},
         json{"/a/1.jpg", "/a/2.CR3", "/a/3.png"}},
        {"pick_file_dialog", {}, nullptr},
        {"pick_file_dialog", {"  /p/preset.xmp \n"}, "/p/preset.xmp"},
        {"pick_folder_dialog", {}, nullptr},
        {"pick_folder_dialog", {"/Shoots/Wedding/"}, "/Shoots/Wedding"},
        {"pick_folder_dialog", {"/Shoots/Wedding"}, "/Shoots/Wedding"},
        {"pick_folder_dialog", {"/"}, nullptr},
    };
    for (const auto& c : cases) {
        chooser->answer = c.chosen;
        const auto reply = call(app, c.command, json::object());
        ASSERT_TRUE(reply->outcome.ok()) << reply->text();
        EXPECT_EQ(json::parse(reply->outcome->dump()), c.expected) << c.command;
    }
}

TEST_F(Choosers, AChooserThatCannotOpenIsAnError) {
    chooser->fail = true;
    EXPECT_EQ(call(app, "pick_folder_dialog")->text(), "no display");

    // With no chooser managed at all, the command answers with its own message instead of
    // crashing. The failing chooser above has its error text passed through unchanged.
    auto bare = std::make_shared<FakeApp>();
    register_desktop_states(bare->states(), false);
    EXPECT_EQ(call(bare, "pick_image_files_dialog")->text(), "Không mở được hộp thoại chọn tệp");
}

TEST(Reveal, OnlyExistingAbsolutePathsReachTheFileManager) {
    const TempDir dir;
    std::ofstream(dir.path() / "a.jpg") << "x";
    RecordingRevealer revealer;
    // The first four are turned away: an option-like word and a bare name that are not absolute, a
    // file that does not exist, and an empty path. The existing file and folder arrive unchanged
    // and in order.
    for (const std::string& path :
         {std::string("-R"), std::string("a.jpg"), (dir.path() / "missing.jpg").string(),
          std::string(), (dir.path() / "a.jpg").string(), dir.path().string()})
        reveal_path(revealer, path);
    EXPECT_THAT(revealer.shown,
                ::testing::ElementsAre((dir.path() / "a.jpg").string(), dir.path().string()));
}

TEST(Reveal, FolderAndUri) {
    EXPECT_EQ(reveal_folder("/a/b/c.jpg"), "/a/b");
    // A trailing slash does not count as a level, so the folder holding "/a/b/" is "/a", and the
    // root is its own holder.
    EXPECT_EQ(reveal_folder("/a/b/"), "/a");
    EXPECT_EQ(reveal_folder("/a"), "/");
    EXPECT_EQ(reveal_folder("/"), "/");
    // Escaping works on UTF-8 bytes: "Ả" becomes the three escapes %E1%BA%A2. Slashes and the
    // hyphen stay as they are, while space, # and % are escaped.
    EXPECT_EQ(file_uri("/Ảnh cưới/-R #1%"), "file:///%E1%BA%A2nh%20c%C6%B0%E1%BB%9Bi/-R%20%231%25");
}

TEST(Reveal, XdgOpenGetsTheHoldingFolderAsOneUriArgument) {
    const TempDir dir;
    const fs::path record = dir.path() / "argv.txt";
    const fs::path program = dir.path() / "fake-xdg-open";
    {
        // The script writes to a .part file and renames it at the end, so the record never exists
        // half written. The enclosing block closes the stream before the script is run, because
        // Linux refuses to execute a file still open for writing.
        std::ofstream script(program);
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
               << record.string() << ".part'\nmv '" << record.string() << ".part' '"
               << record.string() << "'\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    // The space and accents would split or garble the argument if it were passed through a shell
    // or left unescaped.
    const fs::path shoot = dir.path() / "Ảnh cưới";
    fs::create_directories(shoot);
    std::ofstream(shoot / "IMG 1.jpg") << "x";

    XdgOpenRevealer revealer(program.string());
    reveal_path(revealer, (shoot / "IMG 1.jpg").string());
    // The opener is a child process: its record may take a loaded machine a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // If the record never appears, the loop gives up at the deadline and the empty argument list
    // fails the final check.
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(record);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    EXPECT_THAT(args, ::testing::ElementsAre(file_uri(shoot.string())));
}

TEST(Reveal, TheCommandAnswersNullWhateverHappens) {
    auto app = std::make_shared<FakeApp>();
    register_desktop_states(app->states(), false);
    auto revealer = std::make_shared<RecordingRevealer>();
    app->states().manage<FileRevealer>(revealer);
    const TempDir dir;
    // The relative path is silently ignored and the folder is shown, yet both replies are a
    // successful null, so the caller cannot tell them apart.
    for (const std::string& path : {std::string("relative"), dir.path().string()}) {
        const auto reply = call(app, "reveal_in_finder", json{{"path", path}});
        ASSERT_TRUE(reply->outcome.ok());
        EXPECT_EQ(*reply->outcome, nullptr);
    }
    EXPECT_THAT(revealer->shown, ::testing::ElementsAre(dir.path().string()));
}

}  // namespace
}  // namespace tavo::desktop
