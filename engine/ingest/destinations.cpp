/*
 * Gathers two facts about a folder, how lately it was made and whether it holds content, and turns
 * those of the picked folder and its parent into the project and ingest paths. parent_folder
 * derives the second path, the two check functions read the facts of one path at a time, and
 * resolve_destinations decides from them without touching the disk. Failed reads become plain fact
 * values instead of errors, so the decision always has an answer. Folder descriptors are handed
 * down to the function that lists them, which closes them on every path.
 */
#include "engine/ingest/destinations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::ingest {
namespace {

// English month names whatever the machine's locale: the folders are named by people.
constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// Bytes outside A to Z pass through unchanged, so UTF-8 sequences stay intact and no locale is
// consulted.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Compares the whole name with each accepted form. For March 2024 these are "2024", "24", "03",
// and "march" or "mar" in any letter case; "3" or "2024-03" does not match.
bool names_today(std::string_view name, LocalDate today) {
    const std::string year = fmt::format("{:04}", today.year);
    if (name == year) return true;
    // The year is padded to at least four characters, so there are always two to take from the
    // end.
    if (name == year.substr(year.size() - 2)) return true;
    if (name == fmt::format("{:02}", today.month)) return true;
    // Guards the table index below: month 0 would wrap around, being unsigned.
    if (today.month < 1 || today.month > 12) return false;
    const std::string_view full = kMonths[today.month - 1];
    const std::string lower = ascii_lower(name);
    return lower == full || lower == full.substr(0, 3);
}

// The last component of a path that has one, as parent_folder finds it.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The root keeps its one slash in the loop above and so yields an empty name; "/a/b/" yields
    // "b".
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int open_folder_fd(const std::string& path) {
    // c_str() would end at an embedded NUL, and a different, shorter path would be opened.
    if (path.find('\0') != std::string::npos) return -1;
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Whether the folder at `fd` has any entry at all; closes `fd`.
bool has_any_entry(int fd) {
    // On success the stream owns the descriptor and closedir releases it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        found = true;
        break;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

base::Result<std::string> DestinationsReply::to_json_text() const {
    try {
        nlohmann::ordered_json out;
        out["project"] = project;
        out["ingest"] = ingest;
        // dump() throws on a string that is not valid UTF-8, which the handler turns into an error
        // result.
        return out.dump();
    } catch (const nlohmann::json::exception& e) {
        return base::Error(e.what());
    }
}

LocalDate local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0.
    return LocalDate{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1)};
}

std::optional<std::string> parent_folder(const std::string& path) {
    std::string_view rest = path;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;  // the empty path, or the root
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    // Repeated separators before the last component go too: "/a//b" is cut to "/a/", then to "/a".
    // If nothing is left, as for "/a", the parent is the root.
    std::string_view parent = rest.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

bool folder_has_content(int folder) {
    DIR* dir = ::fdopendir(folder);
    if (dir == nullptr) {
        ::close(folder);
        return false;
    }
    bool content = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st{};
        // Looks at a link itself, not its target, so a link to a folder falls under the non-folder
        // case below.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            content = true;
            break;
        }
        // O_NOFOLLOW keeps the open from following a link that replaced the folder since the check
        // above. has_any_entry closes `sub`.
        const int sub =
            ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (sub >= 0 && has_any_entry(sub)) {
            content = true;
            break;
        }
    }
    ::closedir(dir);
    return content;
}

namespace {

bool is_new_at(const std::string& path, base::Timestamp now) {
    if (path.find('\0') != std::string::npos) return false;
    struct statx st{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0) return false;
    // The call can succeed on a file system that keeps no birth time; only the mask tells whether
    // the field was filled in.
    if ((st.stx_mask & STATX_BTIME) == 0) return false;
    const base::Timestamp born(std::chrono::seconds(st.stx_btime.tv_sec) +
                               std::chrono::nanoseconds(st.stx_btime.tv_nsec));
    // Without this, a birth time in the future would give a negative age, which is below the limit
    // and would count as new.
    if (now < born) return false;
    // An age of 59.9 seconds is cut to 59 and counts as new; exactly 60 seconds does not.
    return std::chrono::duration_cast<std::chrono::seconds>(now - born) < kNewFolderAge;
}

bool is_empty_now(const std::string& path) {
    const int fd = open_folder_fd(path);
    return fd < 0 || !folder_has_content(fd);
}

}  // namespace

DestinationFacts check_destinations_blocking(const std::string& path, base::Timestamp now) {
    return DestinationFacts{is_new_at(path, now), is_empty_now(path)};
}

boost::asio::awaitable<DestinationFacts> check_destinations(base::BlockingPool& blocking,
                                                            base::RequestPath checked) {
    DestinationFacts facts;
    // Both jobs capture their own copy of this text, so neither depends on the coroutine's frame
    // while it runs on the pool.
    const std::string path = checked.str();
    auto metadata = [path] { return is_new_at(path, base::now_utc()); };
    auto is_new =
        co_await base::run_blocking(blocking, std::move(metadata), "destination metadata");
    // A job that fails gives the same values as a failed read: not new here, empty below.
    facts.is_new = is_new.ok() && *is_new;
    auto listing = [path] { return is_empty_now(path); };
    auto is_empty =
        co_await base::run_blocking(blocking, std::move(listing), "destination listing");
    facts.is_empty = !is_empty.ok() || *is_empty;
    co_return facts;
}

DestinationsReply resolve_destinations(
    const std::string& chosen, const DestinationFacts& chosen_facts,
    const std::optional<std::pair<std::string, DestinationFacts>>& parent, LocalDate today) {
    const DestinationsReply same{chosen, chosen};
    // One unmet condition keeps the picked folder for both roles. Whether the picked folder itself
    // is empty plays no part.
    if (!chosen_facts.is_new || !parent || !parent->second.is_new || !parent->second.is_empty)
        return same;
    const DestinationsReply split{parent->first, chosen};
    const std::string& parent_path = parent->first;
    const bool is_root =
        !parent_path.empty() && parent_path.find_first_not_of('/') == std::string::npos;
    const std::string_view name = last_component(parent_path);
    // These names cannot be a date, so the split stands without a comparison. An empty parent
    // path, as a bare relative name has, ends here too.
    if (is_root || name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name))
        return split;
    // With both folders new, picking "/x/Smith/card" in 2024 gives project "/x/Smith" and ingest
    // "/x/Smith/card"; picking "/x/2024/card" gives that path for both.
    return names_today(name, today) ? same : split;
}

DestinationsReply resolve_destinations(
    const std::string& chosen, const DestinationFacts& chosen_facts,
    const std::optional<std::pair<std::string, DestinationFacts>>& parent) {
    return resolve_destinations(chosen, chosen_facts, parent, local_today());
}

}  // namespace tavo::engine::ingest
