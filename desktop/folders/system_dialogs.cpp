/*
 * Turns what the user picked in a chooser into the JSON a command answers, and opens a file's
 * folder through an external program. A choice runs from run_chooser to the FileChooser it is
 * given, and the picked paths go through chooser_reply. A reveal runs from reveal_path, which
 * drops unusable paths, to a FileRevealer; the one here builds a folder URI and spawns its program
 * without blocking the caller. The chooser and revealer come from the caller, and no state is
 * shared between the two roads.
 */
#include "desktop/folders/system_dialogs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"

extern char** environ;

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string_view default_chooser_prompt(ChooserKind kind) {
    switch (kind) {
        case ChooserKind::ImageFiles:
            return ui_text("Choose photos", "Chọn ảnh");
        case ChooserKind::File:
            return ui_text("Choose a reference photo or a preset (.xmp / .cube)",
                           "Chọn file ảnh mẫu hoặc Preset (.xmp / .cube)");
        case ChooserKind::Folder:
            return ui_text("Choose a folder of RAW / JPEG photos", "Chọn thư mục ảnh RAW / JPEG");
    }
    return "";
}

ordered_json chooser_reply(ChooserKind kind, const std::vector<std::string>& chosen) {
    std::vector<std::string> paths;
    // Blank entries go before the first path is taken below, so {" ", "/a"} answers "/a" for a
    // single choice, not null.
    for (const std::string& raw : chosen) {
        std::string path(trim_unicode_white_space(raw));
        if (!path.empty()) paths.push_back(std::move(path));
    }
    if (kind == ChooserKind::ImageFiles) {
        ordered_json list = ordered_json::array();
        for (const std::string& p : paths) list.push_back(p);
        return list;
    }
    if (paths.empty()) return nullptr;
    std::string path = paths.front();
    if (kind == ChooserKind::Folder) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        if (path.empty()) return nullptr;
    }
    return path;
}

base::Result<ordered_json> run_chooser(FileChooser* chooser, ChooserKind kind,
                                       const std::optional<std::string>& prompt) {
    if (chooser == nullptr)
        return base::Error(std::string(
            ui_text("Could not open the file chooser", "Không mở được hộp thoại chọn tệp")));
    // Only an absent prompt takes the default; an empty string given by the caller is passed on as
    // it is.
    ChooserRequest request{kind, prompt ? *prompt : std::string(default_chooser_prompt(kind))};
    auto chosen = chooser->choose(request);
    if (!chosen.ok()) return base::Error(chosen.error().message());
    return chooser_reply(kind, *chosen);
}

std::string file_uri(std::string_view absolute_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Read as unsigned so that bytes from 0x80 up give a table index of 0 to 15 when shifted. A
    // space (0x20) becomes "%20", and each byte of a UTF-8 letter is escaped on its own.
    for (const unsigned char c : absolute_path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.' ||
                           c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string reveal_folder(const std::string& absolute_path) {
    std::string trimmed = absolute_path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // The trailing "/" must be gone by now: the parent of "/a/b/" would be "/a/b", while that of
    // "/a/b" is "/a".
    const fs::path parent = fs::path(trimmed).parent_path();
    return parent.empty() ? std::string("/") : parent.string();
}

void reveal_path(FileRevealer& revealer, const std::string& path) {
    // A relative path could read as an option to the file manager, and means nothing to it
    // anyway: only absolute paths are shown.
    if (path.empty() || path.front() != '/') return;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return;
    revealer.reveal(path);
}

void XdgOpenRevealer::reveal(const std::string& absolute_path) {
    std::string program = m_program;
    std::string uri = file_uri(reveal_folder(absolute_path));
    // The argument list points into the two local strings, which must stay alive and unchanged
    // until the spawn returns.
    std::vector<char*> argv = {program.data(), uri.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself; on failure there is no child to reap.
    if (rc != 0) return;
    // Not waited for by the caller; reaped here so no zombie is left behind.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait before the child ends, so EINTR tries again.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace tavo::desktop
