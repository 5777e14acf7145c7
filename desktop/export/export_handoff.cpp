/*
 * Hands photos to one of a fixed set of targets and reports the outcome as a JSON object.
 * open_in_external_editor works in order: ratings into sidecars, target lookup, a filter on the
 * paths, then calls to the launcher it was given. SystemAppLauncher turns most of those calls into
 * child processes that are waited for, and a child's standard error becomes the error text when it
 * ends badly. Apart from an empty photo list, failures come back as an ok Result whose object says
 * ok false, so a caller has to look at both.
 */
#include "desktop/export/export_handoff.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/folders/system_dialogs.hpp"
#include "desktop/xmp/xmp_update.hpp"

// Given to posix_spawn, so the child runs with this process's environment.
extern char** environ;

namespace tavo::desktop {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct EditorTarget {
    std::string_view id;
    std::string_view label;
    std::string_view app_id;  // empty for the file manager
};

// Ids are matched exactly, case included, so "Finder" would find nothing. The label goes into
// messages and the result, the app_id into the name of the desktop entry.
constexpr std::array<EditorTarget, 4> kTargets{{
    {"lightroom", "Adobe Lightroom Classic", "com.adobe.LightroomClassicCC7"},
    {"photoshop", "Adobe Photoshop", "com.adobe.Photoshop"},
    {"tavo_retouch", "Tavo Retouch", "com.tavo.retouch"},
    {"finder", "Finder", ""},
}};

// While started is false only start_error has a meaning. Once it is true, status holds the raw
// waitpid value, not the exit code: a child that exits with 1 leaves 256 here.
struct ProcessEnd {
    bool started = false;
    std::string start_error;
    int status = 0;
    std::string error_output;
};

// Runs a program by absolute path to its end, standard error captured.
ProcessEnd run_to_end(const std::string& program, const std::vector<std::string>& args) {
    ProcessEnd end;
    int pipe_fds[2];
    // Close-on-exec keeps the write end out of other children this process may start meanwhile;
    // one holding it open would delay the end of the data for the read loop.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        end.start_error = std::error_code(errno, std::system_category()).message();
        return end;
    }
    // argv needs writable, null-terminated strings, so the arguments are copied. The pointers lead
    // into these copies, so the vector must not change between here and the spawn.
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The duplicate on descriptor 2 does not inherit close-on-exec, so it is the one pipe end the
    // child keeps.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed right after this, before any reading: while it stayed open,
    // read would never report the end of the data and the loop below would not finish.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawn returns its error number instead of setting errno, so the message is made from
    // rc.
    if (rc != 0) {
        ::close(pipe_fds[0]);
        end.start_error = std::error_code(rc, std::system_category()).message();
        return end;
    }
    end.started = true;
    std::array<char, 4096> buffer{};
    while (true) {
        const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output past the cap is still read but dropped, so a talkative child does not block on a
        // full pipe. The test comes before the append, so the text can reach 65535 + 4096 = 69631
        // bytes.
        if (end.error_output.size() < 65536) end.error_output.append(buffer.data(), n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // Waiting only after the pipe is drained avoids a deadlock with a child stuck writing to it. A
    // signal merely restarts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    end.status = status;
    return end;
}

// Gives two different errors: the program could not be started, or it ran and ended badly. A
// non-zero exit code and a death by signal both count as the second.
base::Result<void> launch(const std::string& program, const std::vector<std::string>& args,
                          const std::string& label) {
    const ProcessEnd end = run_to_end(program, args);
    if (!end.started) {
        return base::Error(ui_format("Could not run the open command for {}: {}",
                                     "Không chạy được lệnh open để mở {}: {}", label,
                                     end.start_error));
    }
    if (end.status != 0) {
        // The child may print any bytes, so they are made valid UTF-8 before they join the
        // message, and the trailing newline is trimmed.
        return base::Error(
            ui_format("Could not open {}: {}", "Không mở được {}: {}", label,
                      base::trim_unicode_white_space(base::utf8_lossy(end.error_output))));
    }
    return {};
}

// The user's folder comes first, so a user's desktop entry wins over a system-wide one with the
// same id. A relative XDG_DATA_HOME is ignored and HOME is used in its place.
std::vector<fs::path> application_dirs() {
    std::vector<fs::path> dirs;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home != nullptr && *data_home == '/') {
        dirs.emplace_back(data_home);
    } else if (home != nullptr && *home == '/') {
        dirs.push_back(fs::path(home) / ".local/share");
    }
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list =
        data_dirs != nullptr && *data_dirs != '\0' ? data_dirs : "/usr/local/share:/usr/share";
    // Empty and relative parts are skipped: "/a::b:/c" gives /a and /c. A part without a following
    // colon is the last and empties the list, which ends the loop.
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') dirs.emplace_back(std::string(dir));
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    for (fs::path& dir : dirs) dir /= "applications";
    return dirs;
}

// A failure reports 0 photos whatever count is passed, but keeps the sidecar count, since those
// files are already written. The texts made lossy here could hold invalid UTF-8, on which the JSON
// library throws when the object is dumped.
json handoff_result(bool ok, std::string_view target, std::string_view label,
                    std::uint64_t photo_count, std::uint64_t sidecars, std::string status) {
    return json{{"ok", ok},
                {"target_app", base::utf8_lossy(target)},
                {"app_label", label},
                {"photo_count", ok ? photo_count : 0},
                {"xmp_sidecars_written", sidecars},
                {"status", base::utf8_lossy(status)}};
}

}  // namespace

// Returns the path of the entry file, not the id; open_files passes that path on to the launcher.
// A folder that cannot be read counts as one without the entry.
std::optional<std::string> SystemAppLauncher::find_application(std::string_view app_id) {
    for (const fs::path& dir : application_dirs()) {
        const fs::path entry = dir / fmt::format("{}.desktop", app_id);
        std::error_code ec;
        if (fs::is_regular_file(entry, ec)) return entry.string();
    }
    return std::nullopt;
}

base::Result<void> SystemAppLauncher::open_files(const std::string& application,
                                                 const std::vector<std::string>& paths,
                                                 const std::string& label) {
    // Each path is its own argument and no shell reads them, so spaces and quotes need no
    // escaping.
    std::vector<std::string> args{"launch", application};
    args.insert(args.end(), paths.begin(), paths.end());
    return launch("/usr/bin/gio", args, label);
}

base::Result<void> SystemAppLauncher::reveal_file(const std::string& path) {
    // With a revealer, success means only that the request was passed on. The xdg-open way below
    // waits and can fail.
    if (m_revealer) {
        m_revealer->reveal(path);  // started, not waited for
        return {};
    }
    return launch("/usr/bin/xdg-open", {file_uri(reveal_folder(path))}, "Finder");
}

base::Result<void> SystemAppLauncher::open_folder(const std::string& path) {
    return launch("/usr/bin/xdg-open", {file_uri(path)}, "Finder");
}

// No paths give no batches. With three paths of 131071 bytes, each counts 131072: the second
// brings the total to 262144, just over the limit, and closes the first batch, and the third goes
// alone.
std::vector<std::vector<std::string>> handoff_batches(const std::vector<std::string>& paths) {
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> batch;
    std::size_t total = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        batch.push_back(paths[i]);
        total += paths[i].size() + 1;
        if (total > kHandoffBatchBytes || i + 1 == paths.size()) {
            // The moved-from vector is cleared before reuse, because a move leaves its contents
            // unspecified.
            batches.push_back(std::move(batch));
            batch.clear();
            total = 0;
        }
    }
    return batches;
}

base::Result<json> open_in_external_editor(ExternalAppLauncher& launcher,
                                           const std::string& target_app,
                                           const std::vector<std::string>& photo_paths,
                                           const std::string& folder_path,
                                           const std::vector<PhotoItemMetadata>& photos,
                                           bool write_xmp) {
    if (photo_paths.empty())
        return base::Error(
            std::string(ui_text("No photo is selected to send to the other app",
                                "Không có ảnh nào được chọn để chuyển sang ứng dụng ngoài")));

    std::uint64_t sidecars = 0;
    if (write_xmp) {
        // An entry of photo_paths can match a photo by its file path or by its id.
        const std::set<std::string, std::less<>> wanted(photo_paths.begin(), photo_paths.end());
        for (const PhotoItemMetadata& photo : photos) {
            if (!wanted.contains(photo.file_path) && !wanted.contains(photo.id)) continue;
            // Photos with a blank rating source get no sidecar update.
            if (base::trim_unicode_white_space(photo.rating_source).empty()) continue;
            // A sidecar that cannot be written is just not counted; the hand-off goes on.
            const auto written = update_rating_sidecar(photo);
            if (written.ok() && is_sidecar_path(*written)) ++sidecars;
        }
    }
    // Put in front of failure messages, so the user learns that sidecars were written even though
    // the hand-off failed.
    const std::string prefix =
        write_xmp ? ui_format("Wrote {} colour .XMP files; ", "Đã ghi {} file màu .XMP; ", sidecars)
                  : "";

    const EditorTarget* target = nullptr;
    for (const EditorTarget& t : kTargets)
        if (t.id == target_app) target = &t;
    if (target == nullptr) {
        return handoff_result(false, target_app, ui_text("Other editor", "Trình chỉnh sửa ngoài"),
                              0, sidecars,
                              ui_format("{}Unknown app \"{}\"", "{}Không rõ ứng dụng đích \"{}\"",
                                        prefix, target_app));
    }
    const std::string label(target->label);
    const auto failure = [&](const std::string& message) {
        return handoff_result(false, target_app, label, 0, sidecars, prefix + message);
    };

    // Only absolute paths: a relative one could read as an option to the launcher.
    std::vector<std::string> existing;
    for (const std::string& path : photo_paths) {
        std::error_code ec;
        if (!path.empty() && path.front() == '/' && fs::exists(path, ec)) existing.push_back(path);
    }
    // Paths that are gone were dropped without a message: of 5 asked for with 2 missing, n is 3,
    // and the success status reports 3.
    const std::uint64_t n = existing.size();

    if (target->app_id.empty()) {
        // Only the first remaining photo is revealed. With none left the folder is opened instead,
        // and the result is then ok with a photo count of 0.
        if (n > 0) {
            auto shown = launcher.reveal_file(existing.front());
            if (!shown.ok()) return failure(shown.error().message());
        } else {
            const std::string_view folder = base::trim_unicode_white_space(folder_path);
            std::error_code ec;
            // Trimming serves only to spot a blank text; the path itself is used untrimmed. The
            // blank test must come first, as front() needs a non-empty string.
            if (folder.empty() || folder_path.front() != '/' || !fs::is_directory(folder_path, ec))
                return failure(std::string(
                    ui_text("No photo or folder found to open in the file manager",
                            "Không tìm thấy ảnh hay thư mục nào để mở trong trình quản lý tệp")));
            auto opened = launcher.open_folder(folder_path);
            if (!opened.ok()) return failure(opened.error().message());
        }
    } else {
        // The application is looked up before the photo count is tested, so a missing application
        // is the error shown when both are missing.
        const auto application = launcher.find_application(target->app_id);
        if (!application)
            return failure(ui_format("{} was not found on this computer",
                                     "Không tìm thấy ứng dụng {} trên máy này", label));
        if (n == 0)
            return failure(ui_format("None of the photos is still on the disk to send to {}",
                                     "Không còn ảnh nào trên ổ để chuyển sang {}", label));
        // Batches already opened are not taken back. If the first sent 900 photos and the second
        // fails, the message adds that 900 went before, while photo_count is 0.
        std::uint64_t sent = 0;
        for (const auto& batch : handoff_batches(existing)) {
            auto opened = launcher.open_files(*application, batch, label);
            if (!opened.ok()) {
                const std::string& m = opened.error().message();
                return failure(sent == 0 ? m
                                         : ui_format("{} ({} photos sent before)",
                                                     "{} (đã chuyển {} ảnh trước đó)", m, sent));
            }
            sent += batch.size();
        }
    }
    const std::string status =
        write_xmp
            ? ui_format("Wrote {} colour .XMP files and sent {} photos to {}",
                        "Đã ghi {} file màu .XMP và chuyển {} ảnh sang {}", sidecars, n, label)
            : ui_format("Sent {} photos to {}", "Đã chuyển {} ảnh sang {}", n, label);
    return handoff_result(true, target_app, label, n, sidecars, status);
}

}  // namespace tavo::desktop
