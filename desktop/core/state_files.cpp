/*
 * Reads state files whole and replaces them through a temporary file in the same folder, renamed
 * over the target once it is fully written, so the path holds either the old content or the new.
 * Text that is not UTF-8 is returned as an error, after the file has been renamed aside if the
 * caller asked for that. File errors come back as messages in the language of the interface. The
 * counter behind the temporary names is shared by all threads.
 */
#include "desktop/core/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/ui_language.hpp"
#include "exif/io.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// Relaxed order is enough: each fetch_add yields a different number, and no other data is
// published through it.
std::atomic<std::uint64_t> g_temp_counter{0};

fs::path temporary_folder() {
    // An empty TMPDIR counts as unset.
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
    return "/tmp";
}

std::int64_t unix_seconds_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? 0 : secs;
}

// Another file already holding a temporary name (a stale leftover, or a link planted in a
// shared photo folder) makes the write move on to the next name; this many are tried.
constexpr int kTemporaryNameAttempts = 64;

// A write that reports no progress: retrying it would spin for ever.
constexpr int kWroteNothing = -1;

// Writes everything, retrying short and interrupted writes; 0, an errno value, or
// kWroteNothing.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return kWroteNothing;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Flushes the folder entry that the rename changed, which syncing the file alone does not cover.
// Failures are not reported, as the new file is already in place by then.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string state_file_temporary_name(std::string_view file_name, std::uint64_t counter) {
    // For "a.json", process 12, thread 13 and counter 4 this gives "a.json.tmp-12-13-4".
    return fmt::format("{}.tmp-{}-{}-{}", file_name, ::getpid(), ::gettid(), counter);
}

std::uint64_t next_state_file_temporary_counter() {
    // Reads the number the next write would take without using it up; a write on another thread
    // may take it first.
    return g_temp_counter.load(std::memory_order_relaxed);
}

std::string os_error_text(int err) { return exif::IoError::from_errno(err).message(); }

fs::path app_home_dir() {
    const auto home = user_home_folder();
    // Without a home folder the temporary folder stands in. The path is returned even when the
    // folder could not be made.
    fs::path dir = (home ? fs::path(*home) : temporary_folder()) / ".tavo_raw";
    (void)base::make_private_folder(dir);
    return dir;
}

std::string folder_key(std::string_view folder) {
    return folder_key(FolderPath::from_text(folder));
}

std::string folder_key(const FolderPath& folder) {
    // The 64-bit FNV-1a hash of the folder's text, wrapping on overflow and printed as sixteen hex
    // digits with leading zeros. A change to any step gives folders different keys.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : folder.text()) {
        // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
        // would disturb the upper bits of the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return fmt::format("{:016x}", hash);
}

std::string damaged_file_message(const fs::path& path, std::string_view fault) {
    return ui_format("The file {} is damaged: {}", "File {} bị hỏng: {}", path_text(path), fault);
}

base::Result<fs::path> rename_corrupt_file_aside(const fs::path& path) {
    const std::int64_t seconds = unix_seconds_now();
    const fs::path leaf = path.filename();
    const std::string name =
        (leaf.empty() || leaf == "." || leaf == "..") ? std::string() : path_text(leaf);
    fs::path candidate = path.parent_path() / fmt::format("{}.corrupt-{}", name, seconds);
    struct stat st{};
    // rename replaces a file that has the new name, so a name is sought that stat does not find:
    // "a.json.corrupt-1700", then "a.json.corrupt-1700-1", then "-2".
    for (std::uint64_t n = 1; ::stat(candidate.c_str(), &st) == 0; ++n) {
        candidate = path.parent_path() / fmt::format("{}.corrupt-{}-{}", name, seconds, n);
    }
    if (::rename(path.c_str(), candidate.c_str()) != 0) {
        return base::Error(ui_format("Could not rename the damaged file {}: {}",
                                     "Không đổi tên được file hỏng {}: {}", path_text(path),
                                     os_error_text(errno)));
    }
    return candidate;
}

// The result is still the error text: the original message, followed by the new name or by the
// reason the rename failed.
std::string quarantine_corrupt_file(bool rename, const fs::path& path, std::string message) {
    if (!rename) return message;
    auto moved = rename_corrupt_file_aside(path);
    if (moved.ok()) {
        return ui_format("{}. The damaged file was renamed {} to keep its data",
                         "{}. Đã đổi tên file hỏng thành {} để giữ lại dữ liệu", message,
                         path_text(*moved));
    }
    return fmt::format("{}; {}", message, moved.error().message());
}

base::Result<std::optional<std::string>> read_state_file_text(const fs::path& path, bool rename) {
    auto unreadable = [&](int err) {
        return base::Error(ui_format("Could not read {}: {}", "Không đọc được {}: {}",
                                     path_text(path), os_error_text(err)));
    };
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is a success without a value, so callers can tell it from one that could
        // not be read.
        if (errno == ENOENT) return std::optional<std::string>();
        return unreadable(errno);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before the close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return unreadable(err);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!base::is_valid_utf8(text)) {
        return base::Error(quarantine_corrupt_file(
            rename, path, damaged_file_message(path, "stream did not contain valid UTF-8")));
    }
    return std::optional<std::string>(std::move(text));
}

base::Result<void> write_state_file(const fs::path& path, std::string_view bytes, bool durable) {
    const fs::path leaf = path.filename();
    const fs::path parent = path.parent_path();
    // A bare name such as "a.json" is refused too, because its parent is empty.
    if (leaf.empty() || leaf == "." || leaf == ".." || parent.empty()) {
        return base::Error(
            ui_format("The path is not valid: {}", "Đường dẫn không hợp lệ: {}", path_text(path)));
    }
    // A folder made for state files (a shoot's hidden cache folder among them) is the
    // user's alone, as the files are. One already there is left as it is, as it may be the
    // user's own, unless it is (or lies in) a shoot's hidden cache folder, which is ours.
    std::error_code ec;
    // A check that fails also takes this branch, where the result of making the folder replaces
    // `ec`.
    if (!fs::is_directory(parent, ec)) {
        ec = base::make_private_folder(parent);
    } else {
        // Walks up to the nearest cache folder. For /p/.tavo_cache/x/y it makes y, x and
        // .tavo_cache private and leaves /p alone; with no such folder on the way, nothing is
        // changed.
        for (fs::path at = parent; at.has_relative_path(); at = at.parent_path()) {
            if (at.filename() != ".tavo_cache") continue;
            for (fs::path inner = parent; inner != at; inner = inner.parent_path())
                base::make_private(inner);
            base::make_private(at);
            break;
        }
    }
    if (ec) {
        return base::Error(ui_format("Could not make the folder {}: {}",
                                     "Không tạo được thư mục {}: {}", path_text(parent),
                                     os_error_text(ec.value())));
    }

    const std::string leaf_text = path_text(leaf);
    auto failure = [&](std::string_view cause) {
        return base::Error(
            ui_format("Could not write {}: {}", "Không ghi được {}: {}", path_text(path), cause));
    };
    // The temporary file is always a new file of our own: never one that was there before,
    // and never the target of a link, so nothing planted beside the target is written.
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        // The counter moves on at each attempt, so a retry tries a new name.
        temp = parent / state_file_temporary_name(
                            leaf_text, g_temp_counter.fetch_add(1, std::memory_order_relaxed));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    base::kPrivateFileMode);
        // Only a name already taken is retried; any other error, such as a full disk or a denied
        // folder, ends the write at once.
        if (fd < 0 && (errno != EEXIST || attempt + 1 >= kTemporaryNameAttempts)) {
            return failure(os_error_text(errno));
        }
    }
    // Removes the temporary file, so a failed write leaves the target as it was and no leftover
    // beside it.
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        return failure(err == kWroteNothing ? std::string("failed to write whole buffer")
                                            : os_error_text(err));
    };
    int err = write_all(fd, bytes);
    // fsync on Linux asks the device to flush its own cache too.
    if (err == 0 && durable) err = fsync_retrying(fd);
    // close can report a write error that was held back, so its result counts, but an earlier
    // error is kept as the cause.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return fail(err);
    // The temporary file lies in the target's own folder, so the rename stays on one file system.
    // If the target is a link, the link itself is replaced, not the file it points to.
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    if (durable) sync_folder(parent);
    return {};
}

// Gives 0 when the file cannot be examined or its time lies before the epoch. A time of 12 s and
// 345678901 ns gives 12345, the rest of the nanoseconds being cut off.
std::int64_t file_modified_ms(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace tavo::desktop
