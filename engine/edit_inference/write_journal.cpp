/*
 * Keeps a note on disk of the folders this process writes sidecars into, and cleans up after
 * processes that ended without removing theirs. The constructor writes each folder path followed
 * by a NUL into a new file whose name begins with the process id, and the destructor unlinks it. A
 * sweep takes the id back out of the name, skips the journals of running processes, and passes the
 * folders of the others to the removal of temporaries. File name and body are one format shared by
 * writer and reader, so both sides have to change together.
 */
#include "engine/edit_inference/write_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_files.hpp"
#include "base/uuid.hpp"
#include "engine/edit_inference/inference_xmp.hpp"
#include "os/write_temporaries.hpp"

namespace tavo::engine::edit_inference {

namespace fs = std::filesystem;

namespace {

// A journal is a few folder names; anything far larger is no journal of ours.
constexpr std::size_t kMaxJournalBytes = std::size_t{16} << 20;
constexpr std::string_view kSuffix = ".folders";

// One write call may take only part of the bytes, so the view shrinks by what was taken until it
// is empty; an empty view succeeds without a call.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are offered again.
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// "<pid>-<uuid>.folders": the writer's process id, or nothing for another name.
std::optional<pid_t> journal_writer(const std::string& name) {
    if (!name.ends_with(kSuffix)) return std::nullopt;
    const auto dash = name.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    long long pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    // The number must end exactly at the dash: "12x-..." stops at index 2 while the dash is at 3,
    // and is refused. The upper bound also keeps the cast below from losing bits.
    if (ec != std::errc() || end != name.data() + dash || pid <= 0 || pid > 0x3fffffff)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// The folders of a journal: NUL-separated paths (a path holds no NUL).
std::set<fs::path> read_journal(const fs::path& path) {
    std::set<fs::path> folders;
    // O_NONBLOCK keeps a FIFO under a journal's name from hanging the start, and O_NOFOLLOW
    // refuses a symbolic link there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return folders;
    struct stat st{};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= kMaxJournalBytes) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // The limit is checked again for each chunk, since the file can grow after fstat; what
            // was read before stays.
            if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxJournalBytes) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const auto one = rest.substr(0, end);
        // Only absolute paths were written; a folder's own temporaries are all it touches.
        if (one.starts_with('/')) folders.emplace(std::string(one));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return folders;
}

}  // namespace

fs::path write_journal_dir(const fs::path& derived_data_dir) {
    return derived_data_dir / "sidecar-writes";
}

// path_ is set only once everything is written and synced, so the destructor has nothing to unlink
// after a failure.
WriteJournal::WriteJournal(const fs::path& journal_dir, const std::set<fs::path>& folders) {
    (void)base::make_private_folder(journal_dir);
    const fs::path path =
        journal_dir / fmt::format("{}-{}{}", ::getpid(), base::Uuid::new_v4().to_simple(), kSuffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        TAVO_WARN(kInferenceTarget, "Could not note the folders of the sidecar writes in {}: {}",
                  path.string(), std::strerror(errno));
        return;
    }
    std::string text;
    for (const auto& folder : folders) {
        text += folder.native();
        text.push_back('\0');
    }
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        TAVO_WARN(kInferenceTarget, "Could not note the folders of the sidecar writes in {}",
                  path.string());
        ::unlink(path.c_str());
        return;
    }
    path_ = path;
}

WriteJournal::~WriteJournal() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::size_t remove_stale_sidecar_temporaries(const std::set<fs::path>& folders) {
    std::size_t removed = 0;
    for (const auto& folder : folders) removed += os::remove_stale_write_temporaries(folder);
    return removed;
}

std::size_t sweep_write_journals(const fs::path& journal_dir) {
    std::size_t removed = 0;
    std::error_code ec;
    // With the error code overloads a missing folder ends the loop instead of throwing.
    for (fs::directory_iterator it(journal_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto writer = journal_writer(it->path().filename().string());
        if (!writer || *writer == ::getpid() || os::process_is_running(*writer)) continue;
        // The temporaries go before the journal: a kill between the two steps leaves the journal
        // for the next sweep.
        removed += remove_stale_sidecar_temporaries(read_journal(it->path()));
        ::unlink(it->path().c_str());
    }
    return removed;
}

}  // namespace tavo::engine::edit_inference
