/*
 * Drives the command table as the page does: a name and JSON arguments go in through `call`, and
 * the reply comes back with its outcome and the thread it ran on. The fixture registers the
 * managed states on a fake application without the start-up threads, and keeps the
 * `AppSharedState` the commands work on, so a test can prepare it and look at it afterwards.
 * Sleeping child processes stand in for the vision tool wherever killing is tested. Quitting marks
 * the whole process, so those cases run in death-test children that report through their exit
 * status. The end of the file covers the texts exchanged with the page, both calls and replies.
 */
#include "desktop/app/commands.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/page_message.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/services/model_packs.hpp"
#include "desktop/services/usage_telemetry.hpp"
#include "desktop/session/app_exit.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/test_home.hpp"

// POSIX leaves this declaration to the program; `start_sleeper` hands it on so that the child gets
// the same environment.
extern char** environ;

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call;
using testing::FakeApp;

class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        // With the threads left out, no folder seeding changes the grants and no keep-alive tries
        // to start an engine while a test runs.
        shared = register_desktop_states(app->states(), /*start_threads=*/false);
    }

    // The test's one handle on the application; the pool-thread test depends on nothing else in
    // the fixture holding another.
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<AppSharedState> shared;
};

// A child that runs until killed, held in a slot as the vision tool's would be.
pid_t start_sleeper(HelperSlot& slot) {
    pid_t pid = -1;
    // `posix_spawnp` takes pointers to non-const characters, so the arguments are arrays and not
    // string literals.
    char sleep_arg[] = "sleep";
    // Ten minutes is far longer than a test needs, yet it lets a child that was never killed end
    // by itself.
    char seconds[] = "600";
    char* argv[] = {sleep_arg, seconds, nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
    // The slot is shared with the code that kills its child, so the child is put in under the
    // slot's mutex.
    std::lock_guard lock(slot.mutex);
    slot.child = std::make_shared<HelperChild>(pid);
    return pid;
}

// Signal 0 sends nothing and just asks whether the process exists. A child that was killed but not
// yet waited for still counts as existing, so a false result also shows that it has been reaped.
bool command_process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(Commands, TableHasTheFiftyTwoNamesMatchedExactly) {
    std::set<std::string_view> names;
    // The set drops repeats, so equal sizes for the set and the table prove that no name is listed
    // twice.
    for (const auto& [name, runs] : desktop_commands()) names.insert(name);
    EXPECT_EQ(desktop_commands().size(), 52u);
    EXPECT_EQ(names.size(), 52u);

    // A shortened name, other letter case, a trailing space and an empty name all find nothing.
    // `call` then gives no reply at all, which differs from a reply carrying an error.
    for (const char* unknown : {"get_project", "Get_Projects", "GET_PROJECTS", "get_projects ", ""})
        EXPECT_FALSE(call(app, unknown)) << unknown;
    EXPECT_EQ(unknown_command_text("get_project"), "Command get_project not found");
}

TEST_F(Commands, ArgumentDecodingFailuresNameTheKeyAndCommand) {
    // A complete, valid argument set. The cases change one value each, so the rejection can only
    // come from that value.
    const json rating = {{"folderPath", "/p"}, {"photoId", "a"},   {"stars", 3},
                         {"pickFlag", 1},      {"colorLabel", ""}, {"quickBin", 1}};
    // `base` is taken by value: a case changes its own copy and leaves `rating` intact for the
    // next.
    const auto with = [](json base, const char* key, json value) {
        base[key] = std::move(value);
        return base;
    };
    // The range cases sit outside what the type holds: 300 is above the 255 of a u8, -129 below
    // the -128 of an i8. Keys are matched in camel case, so `folder_path` leaves `folderPath`
    // missing, and that key is reported although `photo_id` is wrong as well. A null for a
    // required key is a wrong type, not a missing key, and an array payload has no keys to find.
    const struct {
        const char* command;
        json args;
        std::string text;  // the whole rejection text, or its start when it ends in "…"
    } cases[] = {
        {"save_photo_rating", with(rating, "stars", 300),
         "invalid args `stars` for command `save_photo_rating`: invalid value: integer `300`, "
         "expected u8"},
        {"save_photo_rating", with(rating, "stars", nullptr),
         "invalid args `stars` for command `save_photo_rating`: invalid type: null, expected u8"},
        {"save_photo_rating", with(rating, "pickFlag", -129),
         "invalid args `pickFlag` for command `save_photo_rating`: invalid value: integer `-129`, "
         "expected i8"},
        {"save_photo_rating",
         {{"folder_path", "/p"}, {"photo_id", "a"}, {"stars", 3}, {"pick_flag", 1}},
         "invalid args `folderPath` for command `save_photo_rating`: command save_photo_rating "
         "missing required key folderPath"},
        {"reapply_folder_ratings_to_xmp",
         {{"folderPath", "/p"}, {"onlyChanged", true}, {"minUpdatedMs", 1.5}},
         "invalid args `minUpdatedMs` for command `reapply_folder_ratings_to_xmp`: invalid type: "
         "floating point `1.5`, expected i64"},
        {"telemetry_set_enabled",
         {{"enabled", "yes"}},
         "invalid args `enabled` for command `telemetry_set_enabled`: invalid type: string "
         "\"yes\", expected a boolean"},
        {"set_watched_project_folders",
         {{"folders", {"/a", 3}}},
         "invalid args `folders` for command `set_watched_project_folders`: invalid type: integer "
         "`3`, expected a string"},
        {"telemetry_record_usage",
         {{"deltas", {{"photosKept", 3}, {"extra", 1}}}},
         "invalid args `deltas` for command `telemetry_record_usage`: unknown field `extra`, "
         "expected one of "
         "`cullSessions`, `photosScanned`, `photosKept`, `photosExported`"},
        {"telemetry_record_usage", json::object(),
         "invalid args `deltas` for command `telemetry_record_usage`: command "
         "telemetry_record_usage missing "
         "required key deltas"},
        {"parse_client_selection", json::array({"12"}),
         "invalid args `rawText` for command `parse_client_selection`: command "
         "parse_client_selection missing "
         "required key rawText"},
    };
    for (const auto& c : cases) {
        const auto reply = call(app, c.command, c.args);
        ASSERT_TRUE(reply) << c.command;
        // The whole text is compared, since it is what the page receives: key, command and reason
        // must each be right.
        EXPECT_EQ(reply->text(), c.text) << c.args.dump();
    }

    // A bytes payload has no keys to look up, so the first argument fails with a message of its
    // own and not as a missing key.
    const auto bytes = call(app, "create_project", RawBytesPayload{{1, 2, 3}});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->text(),
              "invalid args `name` for command `create_project`: command create_project expected "
              "a value for key name but the IPC call used a bytes payload");
}

TEST_F(Commands, OptionalArgumentsAcceptNullAbsenceAndSignedValues) {
    // Each of these decodes and reaches its handler, which is the part of the reply that
    // says so: no argument text. The rating is stored for real, in a folder of its own.
    const testing::TempDir shoot;
    // Covers what must not be rejected: an optional key left out or null, a negative time, 30 as
    // well as 0.3 for a fraction, and the end values 255 for a u8 and -128 for an i8. The stray
    // `folder_path` of the wrong type shows that unknown top-level keys are ignored.
    const struct {
        const char* command;
        json args;
    } cases[] = {
        {"delete_project", {{"projectId", "p"}}},
        {"delete_project", {{"projectId", "p"}, {"rootFolder", nullptr}}},
        {"reapply_folder_ratings_to_xmp",
         {{"folderPath", "/p"}, {"onlyChanged", false}, {"minUpdatedMs", -5}}},
        {"run_spray_can", {{"folderPath", "/p"}, {"targetPct", 30}, {"strictness", "x"}}},
        {"run_spray_can", {{"folderPath", "/p"}, {"targetPct", 0.3}, {"strictness", "x"}}},
        {"save_photo_rating",
         {{"folderPath", shoot.path().string()},
          {"photoId", "a"},
          {"stars", 255},
          {"pickFlag", -128},
          {"colorLabel", ""},
          {"quickBin", 0},
          {"ratingSource", nullptr},
          {"folder_path", 7}}},
    };
    for (const auto& c : cases) {
        const auto reply = call(app, c.command, c.args);
        ASSERT_TRUE(reply);
        // A command may still fail for its own reasons, as `/p` need not exist; what is ruled out
        // is a failure in decoding the arguments.
        EXPECT_THAT(reply->text(), ::testing::Not(::testing::HasSubstr("invalid args")))
            << c.args.dump();
    }
}

TEST_F(Commands, BlockingCommandsNeverRunOnTheCallingThreadInlineOnesDo) {
    const auto blocking = call(app, "get_projects");
    ASSERT_TRUE(blocking);
    ASSERT_TRUE(blocking->outcome.ok()) << blocking->text();
    EXPECT_EQ(*blocking->outcome, json::array());
    // File work must leave the calling thread free, so the reply has to come from another thread.
    EXPECT_NE(blocking->thread, std::this_thread::get_id());

    const auto inline_reply = call(app, "telemetry_get_enabled");
    ASSERT_TRUE(inline_reply);
    // A command that runs inline has finished by the time `call` returns, on the caller's own
    // thread.
    EXPECT_EQ(inline_reply->thread, std::this_thread::get_id());
}

// A caller that lets go of its handle once it has the answer must be the one that destroys
// the application: its pools then join their threads on the caller's thread, instead of
// a pool thread outliving the process's clean-up at exit.
TEST_F(Commands, APoolThreadHoldsNoHandleOnTheApplicationOnceItHasAnswered) {
    // One command that succeeds and one rejected while its arguments are decoded, because the
    // handle has to be released on both ways out.
    const struct {
        const char* command;
        json args;
        bool ok;
    } cases[] = {
        {"get_projects", json::object(), true},
        {"get_folder_tree", json::object(), false},  // its argument missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A handle released just after the answer would show up only now and then, so each case is
        // tried twenty times.
        for (int round = 0; round < 20; ++round) {
            const auto reply = call(app, c.command, c.args);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->outcome.ok(), c.ok) << reply->text();
            // The count is read straight after the reply with no wait, so the pool thread must
            // drop its handle before it answers, not after.
            ASSERT_EQ(app.use_count(), 1) << "round " << round;
        }
    }
}

TEST_F(Commands, ParseClientSelectionRoundTrip) {
    const auto reply =
        call(app, "parse_client_selection", {{"rawText", "Chọn ảnh 12, 15 và 0234; DSC_5567.JPG"}});
    ASSERT_TRUE(reply && reply->outcome.ok());
    // Numbers are padded to four digits, so 12 becomes `0012` while `0234` stays as it is. A file
    // name loses its extension and is put in lower case, and the words between the codes are
    // passed over.
    EXPECT_EQ(*reply->outcome, json({"0012", "0015", "0234", "dsc_5567"}));
}

TEST_F(Commands, TelemetrySwitchAndCounts) {
    // Gives the command's value, or the text `failed` when there is none; that text equals neither
    // true nor false, so the comparison below fails too.
    const auto value = [&](const char* command, json args = json::object()) {
        const auto reply = call(app, command, std::move(args));
        EXPECT_TRUE(reply && reply->outcome.ok())
            << command << ": " << (reply ? reply->text() : "");
        return reply && reply->outcome.ok() ? *reply->outcome : nlohmann::ordered_json("failed");
    };
    EXPECT_EQ(value("telemetry_get_enabled"), true);
    EXPECT_EQ(value("telemetry_set_enabled", {{"enabled", false}}), false);
    EXPECT_EQ(value("telemetry_get_enabled"), false);
    // The result says whether anything was recorded. The same counts give false with the switch
    // off and true with it on, and an empty object gives false even then. The counts may come as a
    // list in place of an object.
    EXPECT_EQ(value("telemetry_record_usage", {{"deltas", {1, 2}}}), false);
    EXPECT_EQ(value("telemetry_set_enabled", {{"enabled", true}}), true);
    EXPECT_EQ(value("telemetry_record_usage", {{"deltas", {1, 2}}}), true);
    EXPECT_EQ(value("telemetry_record_usage", {{"deltas", json::object()}}), false);
}

TEST_F(Commands, CancelWorkflowSetsTheFlagFirstAndKillsEveryRegisteredChild) {
    // Held by shared pointers, as the workflow's list shares its slots with whoever is running a
    // child in them.
    auto a = std::make_shared<HelperSlot>();
    auto b = std::make_shared<HelperSlot>();
    const pid_t pa = start_sleeper(*a);
    const pid_t pb = start_sleeper(*b);
    {
        // A running workflow and a cancel both touch the list, so it is filled under its mutex.
        std::lock_guard lock(shared->workflow_cancellation.mutex);
        shared->workflow_cancellation.slots = {a, b};
    }
    const auto reply = call(app, "cancel_workflow_pipeline");
    ASSERT_TRUE(reply && reply->outcome.ok());
    EXPECT_EQ(*reply->outcome, nullptr);
    EXPECT_TRUE(shared->workflow_cancellation.cancelled.load());
    // The reply must come after the children are gone: no wait separates it from this check.
    EXPECT_FALSE(command_process_exists(pa));
    EXPECT_FALSE(command_process_exists(pb));
    // Each cancel raises the slot's generation by one.
    EXPECT_EQ(a->generation, 1u);
    EXPECT_EQ(shared->workflow_cancellation.slots.size(), 2u);  // the next run clears it

    // With nothing running the flag is still set; twice is harmless.
    EXPECT_TRUE(call(app, "cancel_workflow_pipeline")->outcome.ok());
    // The slot is empty by now and the generation rises all the same, from 1 to 2, so a cancel
    // leaves its mark even when it finds no child.
    EXPECT_EQ(a->generation, 2u);
}

TEST_F(Commands, CancelFullPreviewAndModelDownload) {
    // The sleeper takes the place of a full-size render in the slot that `cancel_raw_full_preview`
    // clears.
    const pid_t render = start_sleeper(shared->full_preview_slot.helper);
    EXPECT_EQ(*call(app, "cancel_raw_full_preview")->outcome, nullptr);
    EXPECT_FALSE(command_process_exists(render));
    EXPECT_EQ(shared->full_preview_slot.helper.generation, 1u);

    // The control is one object for the process and not part of the fixture's state, so the test
    // sets the fields it relies on.
    ModelDownloadControl& control = model_download_control();
    control.running = true;
    control.cancel = false;
    // Other tests may have moved the counter already, so the check below is for one more than this
    // value and not for a fixed number.
    const auto generation = control.generation.load();
    bool aborted = false;
    // Captures a local by reference. The cancel has to clear the task after calling it, which is
    // checked below; kept any longer, it would point to a variable that is gone.
    control.abort_task = [&] { aborted = true; };
    EXPECT_EQ(*call(app, "tavo_models_cancel_download")->outcome, nullptr);
    EXPECT_FALSE(control.running);
    EXPECT_TRUE(control.cancel);
    EXPECT_EQ(control.generation.load(), generation + 1);
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(control.abort_task);
    // A second cancel finds no download running and no task to abort, and still succeeds.
    EXPECT_TRUE(call(app, "tavo_models_cancel_download")->outcome.ok());
}

TEST_F(Commands, WatchedProjectFoldersAreReplaced) {
    ASSERT_TRUE(
        call(app, "set_watched_project_folders", {{"folders", {"/a", "/b"}}})->outcome.ok());
    ASSERT_TRUE(call(app, "set_watched_project_folders", {{"folders", {"/c"}}})->outcome.ok());
    // Copies the pointer out while the state is held, then reads the list it points to. The second
    // call must have replaced the first list, not added to it.
    const auto watched = shared->watched_project_folders.with([](auto& s) { return s; });
    EXPECT_EQ(*watched, std::vector<std::string>({"/c"}));
}

TEST_F(Commands, SeedingGrantsTheSavedProjectsFoldersThatMayBeGranted) {
    testing::TempDir extra;
    testing::TempDir later;
    StudioProject refused;
    // Listed first so that a refusal comes before the grants: a refused root must stop neither the
    // project's extra folders nor the projects after it.
    refused.id = "a";
    refused.root_folder = "relative/shoot";
    refused.extra_folders = {extra.path().string(), extra.path().string() + "/../x"};
    StudioProject second;
    second.id = "b";
    second.root_folder = later.path().string();
    ASSERT_TRUE(write_projects_file(projects_file_path(), {refused, second}).ok());

    // Called directly and so finished on return; the fixture has not started the thread that would
    // otherwise do this.
    seed_granted_folders(shared);
    // Four folders are named and two are granted. The relative root and the path containing `..`
    // are refused, which leaves the first extra folder and the second project's root, in list
    // order.
    ASSERT_EQ(shared->granted_folders.pairs().size(), 2u);
    // Grants are stored under the resolved path, while a temporary folder may be reached through a
    // symbolic link, so the expected side is resolved too.
    EXPECT_EQ(shared->granted_folders.pairs()[0].first, fs::canonical(extra.path()).string());
    EXPECT_EQ(shared->granted_folders.pairs()[1].first, fs::canonical(later.path()).string());
    fs::remove(projects_file_path());
}

// Quitting is for good, so this runs in a child process of its own.
TEST(CommandsDeathTest, QuitKillsTheAnalysisSetsQuittingStopsTheEngineAndExitsZero) {
    // In this style the child starts the test program afresh and runs just this test, rather than
    // carrying on from a fork in which other threads' locks may be held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed expectation inside the child would not reach the parent, so the checks are gathered
    // in `ok` and become the exit status. The quit must answer with null, record exit status 0,
    // set the quitting flag and have the analysis child gone. An engine start asked for afterwards
    // must be refused, and an exit event following the quit must do no harm.
    EXPECT_EXIT(
        {
            auto app = std::make_shared<FakeApp>();
            auto shared = register_desktop_states(app->states(), false);
            const pid_t analysis = start_sleeper(shared->analysis_helper_slot);
            const auto quit = call(app, "tavo_quit_app");
            bool ok = quit && quit->outcome.ok() && *quit->outcome == nullptr;
            ok = ok && app_quitting() && app->exit_status() == 0 &&
                 !command_process_exists(analysis);
            const auto engine = call(app, "ensure_tavo_engine_running");
            ok = ok && engine && engine->text() == "Tavo Raw is shutting down";
            handle_exit_event(*app);      // the shell's own exit afterwards finds nothing left
            testing::remove_test_home();  // the child's own home, which _Exit would leave
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// When the window has closed, start-up's threads may still be at work (the seeding of the
// projects' folders reads the folder policy for each project). The program ends without
// destroying what they read, and what it had written but not flushed is kept.
TEST(CommandsDeathTest, TheProgramEndsWithoutDestroyingWhatItsThreadsStillRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from its start: it names the file by its parent.
    const auto trace_of = [](pid_t parent) {
        return fs::temp_directory_path() / ("tavo-end-program-" + std::to_string(parent));
    };
    // The 64 KiB buffer keeps `written;` in memory, so it reaches the file only if the ending
    // flushes open streams. The detached thread is still reading the folder policy at that moment;
    // were the policy destroyed under it, the child could die by a signal and miss the expected
    // status 0. The 20 ms pause gives the thread time to start. Status 2 marks a trace file that
    // could not be opened.
    EXPECT_EXIT(
        {
            FILE* out = std::fopen(trace_of(::getppid()).c_str(), "w");
            if (out == nullptr) std::_Exit(2);
            std::setvbuf(out, nullptr, _IOFBF, 1 << 16);
            std::fputs("written;", out);
            // Destroyed by an ordinary exit, and that exit would then write its word.
            struct Witness {
                // The same stream as the trace, so a destroyed witness shows up in the text the
                // parent reads.
                FILE* file;
                // Runs only when static objects are destroyed. An ordinary exit flushes its
                // streams after that, and the file would then read `written;destroyed;`.
                ~Witness() { std::fputs("destroyed;", file); }
            };
            static const Witness witness{out};
            std::thread([] {
                // Never ends, so the policy is certain to be in use whenever the program stops;
                // the answer itself is of no interest.
                for (;;) (void)is_blocked_system_path("/home/someone/Pictures/Wedding");
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            testing::remove_test_home();  // the child's own home, which the end would leave
            end_program(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The child named the file by its parent's process id, which is this process.
    const fs::path trace = trace_of(::getpid());
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    // The exact text checks both halves: an empty file would mean the buffer was lost, and a
    // second word that destructors ran.
    EXPECT_EQ(text.str(), "written;");
    fs::remove(trace);
}

TEST(CommandsDeathTest, ExitEventKillsEveryHelperThenStopsTheEngine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The three sleepers sit in three different places: the analysis slot, the full-preview slot
    // and a slot listed for workflow cancellation. One exit event must reach them all, set the
    // workflow's cancelled flag and mark the application as quitting. As in the quit test, the
    // outcome travels through the exit status.
    EXPECT_EXIT(
        {
            auto app = std::make_shared<FakeApp>();
            auto shared = register_desktop_states(app->states(), false);
            const pid_t analysis = start_sleeper(shared->analysis_helper_slot);
            const pid_t render = start_sleeper(shared->full_preview_slot.helper);
            auto workflow = std::make_shared<HelperSlot>();
            const pid_t export_child = start_sleeper(*workflow);
            shared->workflow_cancellation.slots.push_back(workflow);
            handle_exit_event(*app);
            const bool ok = !command_process_exists(analysis) && !command_process_exists(render) &&
                            !command_process_exists(export_child) && app_quitting() &&
                            shared->workflow_cancellation.cancelled.load();
            testing::remove_test_home();  // the child's own home, which _Exit would leave
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavo::desktop

namespace tavo::desktop {
namespace {

TEST_F(Commands, ExifDetailsOnlyForPhotosInGrantedFolders) {
    const testing::TempDir tmp;
    fs::create_directories(tmp / "shoot");
    testing::ExifFacts facts;
    testing::write_file(tmp / "shoot" / "a.jpg", testing::jpeg_file(facts));
    testing::write_file(tmp / "outside.jpg", testing::jpeg_file(facts));
    // Only the subfolder is granted. `outside.jpg` lies in its parent, so access must not spread
    // upwards.
    grant_folder_access(shared->granted_folders, (tmp / "shoot").string());

    const auto outside =
        call(app, "read_photo_exif_details", {{"filePath", (tmp / "outside.jpg").string()}});
    ASSERT_TRUE(outside && !outside->outcome.ok());
    EXPECT_EQ(outside->text(), "Đường dẫn ảnh không nằm trong thư mục được cấp quyền");

    const std::string path = (tmp / "shoot" / "a.jpg").string();
    const auto reply = call(app, "read_photo_exif_details", {{"filePath", path}});
    ASSERT_TRUE(reply && reply->outcome.ok()) << (reply ? reply->text() : "");
    const auto& d = *reply->outcome;
    EXPECT_EQ(d["file_name"], "a.jpg");
    EXPECT_EQ(d["file_path"], path);
    EXPECT_EQ(d["make"], "Canon");
    EXPECT_EQ(d["shutter"], "1/250s");
    EXPECT_EQ(d["date_taken"], "2024:06:10 14:30:05");
    // A photo without a position still has its GPS keys, set to null, so the number of rows stays
    // at 19 whatever the photo records.
    EXPECT_TRUE(d["gps_lat"].is_null());
    EXPECT_EQ(d.size(), 19u);

    // The panel lists the rows in the order they arrive.
    const auto page = nlohmann::ordered_json::parse(command_reply_text(reply->outcome));
    std::vector<std::string> keys;
    for (const auto& item : page.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "file_name", "file_path", "file_size_bytes", "width", "height", "make", "model",
                  "lens", "iso", "aperture", "shutter", "focal_mm", "date_taken", "exposure_bias",
                  "metering", "flash", "white_balance", "gps_lat", "gps_lon"}));
    EXPECT_EQ(page["file_path"], path);

    // The path is inside the granted folder, so the access check passes and the failure comes from
    // opening the file, with a different message.
    const auto missing =
        call(app, "read_photo_exif_details", {{"filePath", (tmp / "shoot" / "gone.jpg").string()}});
    ASSERT_TRUE(missing && !missing->outcome.ok());
    EXPECT_THAT(missing->text(), ::testing::StartsWith("Không mở được "));
    // A failure reaches the page as one JSON string, its text whole.
    EXPECT_EQ(json::parse(command_reply_text(missing->outcome)), missing->text());
}

// What the page posts becomes one call, or is dropped unanswered: nothing else.
TEST(CommandReply, WrittenJsonTextIsSentAsItIsAndBadBytesAreReplaced) {
    // JSON text that a command has already written is passed on without being parsed and written
    // again. The stray byte FF becomes EF BF BD, the UTF-8 replacement character, and the quotes
    // around it stay where they were.
    const struct {
        std::string text;
        std::string sent;
    } cases[] = {
        {R"([{"id":"Lễ/A.JPG","stars":4}])", R"([{"id":"Lễ/A.JPG","stars":4}])"},
        {"[]", "[]"},
        // A name that is not UTF-8, inside a string: the string keeps its place.
        {"[{\"id\":\"A\xff.JPG\"}]", "[{\"id\":\"A\xef\xbf\xbd.JPG\"}]"},
    };
    for (const auto& c : cases) {
        const CommandOutcome reply = json_text_reply(c.text);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(command_reply_text(reply), c.sent);
        // The page parses what it receives, so the text must still be valid JSON after the
        // replacement.
        EXPECT_NO_THROW((void)nlohmann::json::parse(command_reply_text(reply)));
    }
    // A reply of binary data of another kind is still dumped as a value.
    const CommandOutcome other = nlohmann::ordered_json::binary({1, 2}, 7);
    // This is how the JSON library writes a binary value: its bytes as a list, followed by the
    // subtype.
    EXPECT_EQ(command_reply_text(other), R"({"bytes":[1,2],"subtype":7})");
}

TEST(PageMessageTest, OnlyWellFormedCallsAreTaken) {
    // The defaults let a dropped message be written as its text and an empty id; a call sent
    // without arguments is expected to carry `{}`.
    struct Case {
        const char* text;
        std::optional<std::int64_t> id;  // none: dropped
        const char* command = "";
        const char* args = "{}";
        std::optional<UiLanguage> language = std::nullopt;
    };
    // The largest signed id, 9223372036854775807, is taken, and one more is dropped because it
    // would not fit. Negative ids pass, while fractions and quoted numbers do not. An explicit
    // null for `args` stays null and is not replaced by an empty object. An unusable `lang` costs
    // the call only its language, whereas a bad `id` or `cmd` drops it whole.
    const Case cases[] = {
        {R"({"id":7,"cmd":"get_projects"})", 7, "get_projects", "{}"},
        {R"({"id":2,"cmd":"x","lang":"en"})", 2, "x", "{}", UiLanguage::English},
        {R"({"id":2,"cmd":"x","lang":"vi"})", 2, "x", "{}", UiLanguage::Vietnamese},
        // A language the window does not have, or no text, leaves the language as it was.
        {R"({"id":2,"cmd":"x","lang":"fr"})", 2, "x", "{}"},
        {R"({"id":2,"cmd":"x","lang":1})", 2, "x", "{}"},
        {R"({"id":-3,"cmd":"x","args":[1,"a"]})", -3, "x", R"([1,"a"])"},
        {R"({"cmd":"x","id":9223372036854775807,"args":null})", INT64_MAX, "x", "null"},
        {R"({"id":9223372036854775808,"cmd":"x"})", std::nullopt},
        {R"({"id":1.5,"cmd":"x"})", std::nullopt},
        {R"({"id":"1","cmd":"x"})", std::nullopt},
        {R"({"id":1,"cmd":7})", std::nullopt},
        {R"({"id":1})", std::nullopt},
        {R"([1,"x"])", std::nullopt},
        {R"({"id":1,"cmd":"x")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto call = parse_page_message(c.text);
        // Stops the test on a mismatch, because the lines below read both the call and the
        // expected id.
        ASSERT_EQ(call.has_value(), c.id.has_value()) << c.text;
        if (!call) continue;
        EXPECT_EQ(call->id, *c.id) << c.text;
        EXPECT_EQ(call->command, c.command) << c.text;
        // Arguments are compared as compact text, so the expected strings in the table are written
        // without spaces.
        EXPECT_EQ(call->args.dump(), c.args) << c.text;
        EXPECT_EQ(call->language, c.language) << c.text;
    }
}

}  // namespace
}  // namespace tavo::desktop
