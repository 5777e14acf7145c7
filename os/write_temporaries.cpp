/*
 * Recognises by name the hidden files and folders that interrupted writes leave behind, and
 * deletes those that prove stale. The parsers work on the name alone and yield the writer's
 * process id, without touching the disk. The removal functions act only on a name that parses,
 * then look at the entry itself with lstat, and last weigh the writer's process against the
 * entry's age. A folder scan stays on one level and counts what it removed, passing over failures,
 * while the removal of a single file reports a failed unlink to its caller.
 */
#include "os/write_temporaries.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tavo::os {

namespace {

bool all_digits(std::string_view s) {
    // Empty counts as no number, so a name with a missing field, such as "812--17", is refused.
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The six characters mkstemp puts in place of "XXXXXX".
bool is_mkstemp_suffix(std::string_view s) {
    if (s.size() != 6) return false;
    for (const char c : s) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

std::optional<pid_t> parse_pid(std::string_view s) {
    // The digit check also keeps out a minus sign, which from_chars would accept. Ten digits at
    // most always fit in a long long, so the range test below sees the true value: "9999999999"
    // converts and is then refused, as is "0".
    if (!all_digits(s) || s.size() > 10) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value <= 0 || value > 0x3fffffff)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

// Splits ".{target}{marker}{rest}" at the last marker; nothing when the name is not hidden
// or the target would be empty.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view name,
                                                                   std::string_view marker) {
    if (name.size() < 2 || name.front() != '.') return std::nullopt;
    const auto at = name.rfind(marker);
    // A marker at 0 or 1 leaves no target, as in "..tmp-Ab12Cd". For ".a.jpg.tmp-77-Ab12Cd" the
    // marker is at 6, which gives "a.jpg" and "77-Ab12Cd". Both views point into the caller's
    // characters.
    if (at == std::string_view::npos || at <= 1) return std::nullopt;
    return std::pair{name.substr(1, at - 1), name.substr(at + marker.size())};
}

}  // namespace

std::optional<WriteTemporary> parse_write_temporary(std::string_view name) {
    // A copy's "{pid}-{12 hexadecimal digits}" first: a target's own name may hold ".tmp-".
    if (auto parts = split(name, ".part-")) {
        const auto [target, rest] = *parts;
        const auto dash = rest.find('-');
        if (dash != std::string_view::npos) {
            const auto suffix = rest.substr(dash + 1);
            const auto pid = parse_pid(rest.substr(0, dash));
            // A mismatch here does not end the parse: the name may still be one of the forms below
            // whose target merely contains ".part-".
            if (pid && suffix.size() == 12 &&
                suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos)
                return WriteTemporary{std::string(target), pid};
        }
    }
    if (auto parts = split(name, ".tmp-")) {
        const auto [target, rest] = *parts;
        // "{pid}-XXXXXX", or the older "XXXXXX".
        if (is_mkstemp_suffix(rest)) return WriteTemporary{std::string(target), std::nullopt};
        // The older form cannot be mistaken for this one, because a dash is never part of a
        // mkstemp suffix. For the same reason the first dash must be the one that ends the process
        // id.
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || !is_mkstemp_suffix(rest.substr(dash + 1)))
            return std::nullopt;
        const auto pid = parse_pid(rest.substr(0, dash));
        if (!pid) return std::nullopt;
        return WriteTemporary{std::string(target), pid};
    }
    if (auto parts = split(name, ".tavo-tmp-")) {
        const auto [target, rest] = *parts;
        // "{pid}-{thread}-{counter}"
        const auto first = rest.find('-');
        if (first == std::string_view::npos) return std::nullopt;
        // For "812-3-17" the dashes are at 3 and 5, so the fields are "812", "3" and "17". A third
        // dash would fall into the last field and fail its digit check.
        const auto second = rest.find('-', first + 1);
        if (second == std::string_view::npos) return std::nullopt;
        const auto pid = parse_pid(rest.substr(0, first));
        if (!pid || !all_digits(rest.substr(first + 1, second - first - 1)) ||
            !all_digits(rest.substr(second + 1)))
            return std::nullopt;
        return WriteTemporary{std::string(target), pid};
    }
    return std::nullopt;
}

bool process_is_running(pid_t pid) {
    // To kill, zero and negative ids mean process groups, so they must not reach it.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only checks that the process could be signalled. A refusal for
    // lack of permission (EPERM) still proves that it exists; only ESRCH means it is gone.
    if (::kill(pid, 0) == 0) return true;
    return errno != ESRCH;
}

namespace {

std::chrono::system_clock::time_point changed_at(const struct stat& st) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

base::Result<bool> remove_stale_write_temporary(const std::filesystem::path& path,
                                                std::chrono::system_clock::time_point now) {
    const auto temporary = parse_write_temporary(path.filename().native());
    if (!temporary) return false;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Exactly 24 hours is not yet old, and a change time later than `now` gives a negative age,
    // which is not old either.
    const bool old = now - changed_at(st) > kWriteTemporaryMaxAge;
    // Without a process id in the name this stays false, so age alone decides. With one, a file of
    // a minute ago goes as soon as its writer is gone, and a file of 25 hours goes even if the id
    // is in use.
    const bool writer_gone = temporary->writer && !process_is_running(*temporary->writer);
    if (!old && !writer_gone) return false;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;  // its writer finished or another scan took it
        return base::Error(std::strerror(errno))
            .context(fmt::format("Failed to remove the stale temporary file {}", path.string()));
    }
    return true;
}

std::size_t remove_stale_write_temporaries(const std::filesystem::path& folder,
                                           std::chrono::system_clock::time_point now) {
    std::size_t removed = 0;
    std::error_code ec;
    // The error_code forms keep a scan from throwing: a folder that cannot be opened gives no
    // entries, and a failure midway ends the loop with the count so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.empty() || name.front() != '.') continue;
        auto gone = remove_stale_write_temporary(it->path(), now);
        // The result may be read only after ok(); a failed removal is dropped here so that the
        // scan goes on.
        if (gone.ok() && *gone) ++removed;
    }
    return removed;
}

std::optional<pid_t> parse_export_partial(std::string_view name) {
    constexpr std::string_view kPrefix = ".tavo-export-partial-";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    const auto rest = name.substr(kPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || !all_digits(rest.substr(dash + 1))) return std::nullopt;
    return parse_pid(rest.substr(0, dash));
}

std::optional<pid_t> parse_process_folder(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    // Only this function's own view is shortened; the caller's name is unchanged.
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || !is_mkstemp_suffix(name.substr(dash + 1)))
        return std::nullopt;
    return parse_pid(name.substr(0, dash));
}

std::size_t remove_stale_export_partials(const std::filesystem::path& destination,
                                         std::chrono::system_clock::time_point now) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(destination, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto writer = parse_export_partial(it->path().filename().native());
        if (!writer) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // The folder is kept only while its run is alive and its age is within the limit. The time
        // is the folder's own, which moves when entries directly inside it are added, removed or
        // renamed, not when a file's contents grow.
        if (process_is_running(*writer) && now - changed_at(st) <= kWriteTemporaryMaxAge) continue;
        // remove_all never follows a link inside the folder: only the run's own files go.
        std::error_code gone;
        std::filesystem::remove_all(it->path(), gone);
        // A removal that fails partway is not counted, though some of the contents may already be
        // gone.
        if (!gone) ++removed;
    }
    return removed;
}

}  // namespace tavo::os
