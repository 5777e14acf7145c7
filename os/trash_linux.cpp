// Moving files to the freedesktop Trash: the file goes into Trash/files and a
// .trashinfo record beside it in Trash/info says where it came from, so a file
// manager can put it back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/log.hpp"
#include "os/fs.hpp"

namespace tavo::os {
namespace fs = std::filesystem;
namespace {

// Works on bytes, not characters: a space becomes %20, and a letter stored as the two bytes C3 A9
// becomes %C3%A9. The slash is kept, so the folders of the path stay readable in the record.
std::string percent_encode_path(const std::string& p) {
    std::string out;
    for (unsigned char c : p) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// A variable that is unset, empty or relative is passed over. The empty path returned when neither
// serves makes trash_file report a failure instead of moving the file.
fs::path default_home_trash() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "Trash";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".local/share/Trash";
    return {};
}

// The device of the nearest existing folder at or above `p`.
dev_t device_of(fs::path p) {
    struct stat st{};
    // The Trash may not have been made yet, so the climb finds the device it would be created on.
    // The root is its own parent, which needs the explicit break; a relative path ends by becoming
    // empty.
    while (!p.empty()) {
        if (::stat(p.c_str(), &st) == 0) return st.st_dev;
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    // No folder on the way up could be read.
    return 0;
}

// The top folder of the file system holding `p`.
fs::path mount_top(fs::path p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return {};
    const dev_t dev = st.st_dev;
    // Climbs while the parent is on the same device. With a volume mounted at /media/usb,
    // /media/usb/a/b climbs to /media/usb and stops, since /media reports another device.
    while (p != p.parent_path()) {
        struct stat up{};
        if (::stat(p.parent_path().c_str(), &up) != 0 || up.st_dev != dev) break;
        p = p.parent_path();
    }
    return p;
}

// Moves `file` into `trash`; returns an error description on failure.
std::optional<std::string> move_into_trash(const fs::path& file, const fs::path& trash) {
    std::error_code ec;
    fs::create_directories(trash / "files", ec);
    // Runs only when the first call succeeded, so `ec` still holds the first failure.
    if (!ec) fs::create_directories(trash / "info", ec);
    if (ec) return ec.message();
    ::chmod(trash.c_str(), 0700);

    const std::string base = file.filename().string();
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string info_text = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                              percent_encode_path(file.string()), date);
    // For a.txt the names tried are a.txt, a.txt.2, a.txt.3 and so on up to a.txt.9999.
    for (int n = 1; n < 10000; ++n) {
        const std::string name = n == 1 ? base : fmt::format("{}.{}", base, n);
        const fs::path info = trash / "info" / (name + ".trashinfo");
        // Creating the record first with O_EXCL reserves the name.
        const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name is worth another try; other errors would meet the next name too.
            if (errno == EEXIST) continue;
            return std::string(std::strerror(errno));
        }
        const bool written = ::write(fd, info_text.data(), info_text.size()) ==
                                 static_cast<ssize_t>(info_text.size()) &&
                             ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            const int err = errno;
            ::unlink(info.c_str());
            return std::string(std::strerror(err));
        }
        const fs::path target = trash / "files" / name;
        struct stat st{};
        // rename() would silently replace a file already there, as one left without its record
        // would be. The reserved record is removed before the next name is tried.
        if (::lstat(target.c_str(), &st) == 0) {
            ::unlink(info.c_str());
            continue;
        }
        if (::rename(file.c_str(), target.c_str()) != 0) {
            // Saved first because unlink may overwrite errno. Removing the record keeps the Trash
            // from listing a file that never arrived.
            const int err = errno;
            ::unlink(info.c_str());
            return std::string(std::strerror(err));
        }
        return std::nullopt;
    }
    return std::string("no free name in the Trash");
}

}  // namespace

base::Result<void> trash_file(const fs::path& path, const fs::path& home_trash) {
    const auto context = fmt::format("Failed to trash file \"{}\"", path.string());
    if (path.empty()) return base::Error("File path must not be \"\"").context(context);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return base::Error("File does not exist").context(context);

    // The record needs a full path, independent of the working directory. Normalising is by text
    // only, so symbolic links are not resolved.
    const fs::path absolute = fs::absolute(path).lexically_normal();
    std::optional<std::string> failure;
    if (home_trash.empty()) {
        failure = "no home Trash folder";
    } else if (device_of(home_trash) == device_of(absolute.parent_path())) {
        // rename() cannot cross file systems, so the home Trash serves only files on its own
        // device; others go to a per-user Trash at the top of their volume.
        failure = move_into_trash(absolute, home_trash);
    } else {
        const fs::path top = mount_top(absolute.parent_path());
        failure = top.empty()
                      ? std::optional<std::string>("cannot find the volume's top folder")
                      : move_into_trash(absolute, top / fmt::format(".Trash-{}", ::getuid()));
    }
    if (!failure) return {};
    TAVO_WARN("tavo_revera_engin::util::macos", "trashing file {} with err: {}", path.string(),
              *failure);
    std::string escaped;
    for (char c : *failure) {
        // The message is put inside quoted error text, so its quotes are escaped; the log line
        // above gets it unescaped.
        if (c == '"') escaped += '\\';
        escaped += c;
    }
    return base::Error(fmt::format("trashing file with err: {}", escaped)).context(context);
}

base::Result<void> trash_file(const fs::path& path) {
    return trash_file(path, default_home_trash());
}

}  // namespace tavo::os
