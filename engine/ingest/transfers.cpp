/*
 * Decides whether planned file transfers may go ahead, reading the file system and changing
 * nothing. A single destination passes through text checks first (control characters, absolute
 * form, "..", trailing slash); then the project folder is resolved, and the destination's nearest
 * existing ancestor is resolved and compared with it component by component. What remains below
 * the project folder is tested for names a scan would skip. The transfers of one photo are judged
 * in a separate pass that compares each with its own source, with the destinations already planned
 * and with what is on disk. No state is kept between calls, so an answer holds for the moment it
 * was given.
 */
#include "engine/ingest/transfers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::engine::ingest {
namespace {

// The components of a path as the file system reads them: empty ones ("//") and "." are
// no components.
std::vector<std::string_view> components(std::string_view path) {
    // The parts are views into the caller's text, which must outlive the result.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Runs once more when `start` equals the size, which handles the last part, or the empty one
    // after a trailing slash. "/a//b/./" gives "a" and "b". ".." is kept, so callers can refuse
    // it.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

// The canonical absolute form, or nothing when the path does not resolve.
std::optional<std::string> resolve(const std::string& path) {
    // The system call would read the text up to the NUL and answer for another path.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

// Follows links, so a dangling link counts as unreadable, as does a path whose status is denied.
bool status_readable(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Uses lstat, which does not follow a final link, so a dangling link still occupies its name.
bool anything_at(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a", "/a" gives "/", and "/" gives "/" again, so a loop that climbs with this has
// to stop at the root itself.
std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix. The comparison is by bytes, so case counts.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Resolves the project folder again to choose the message, so a folder that vanished during the
// check is reported as gone and not as a wrong destination. The status is added by
// validate_destination.
base::Error gone_or_outside(std::string_view destination, std::string_view project_folder) {
    if (!resolve(std::string(project_folder))) {
        return base::Error(
            fmt::format("the project folder '{}' is no longer reachable", project_folder));
    }
    return base::Error(fmt::format("destination '{}' is outside the project folder '{}'",
                                   destination, project_folder));
}

// The place of the destination inside the resolved project folder, or nothing when it is
// not inside.
std::optional<std::vector<std::string>> place_in_project(std::string_view destination,
                                                         const std::string& project) {
    // The nearest ancestor whose status can be read, and the components below it.
    std::string ancestor(destination);
    // With just "/p" existing, "/p/new/folder/a" climbs three times and leaves "new", "folder",
    // "a" here. These names are taken as text, which is why ".." must be refused before this call.
    std::vector<std::string> rest;
    while (!status_readable(ancestor)) {
        if (ancestor == "/") return std::nullopt;
        const auto slash = ancestor.find_last_of('/');
        const auto name = ancestor.substr(slash + 1);
        // The climb meets the last name first, so each goes in at the front to keep the path's
        // order.
        if (!name.empty() && name != ".") rest.insert(rest.begin(), name);
        ancestor = parent_of(ancestor);
    }
    const auto resolved = resolve(ancestor);
    if (!resolved) return std::nullopt;
    const auto base = components(project);
    const auto found = components(*resolved);
    // Keeps the index below within `found`. Comparing whole components also keeps "/p/Wedding2"
    // from counting as inside "/p/Wedding", which a plain prefix test would allow.
    if (found.size() < base.size()) return std::nullopt;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (found[i] != base[i]) return std::nullopt;
    }
    std::vector<std::string> place;
    // Copied into strings, since `found` views the resolved text, which ends with this function.
    for (std::size_t i = base.size(); i < found.size(); ++i) place.emplace_back(found[i]);
    for (auto& name : rest) place.push_back(std::move(name));
    return place;
}

bool scanned_place(const std::vector<std::string>& place) {
    // An empty place is the project folder itself.
    if (place.empty()) return false;
    for (std::size_t i = 0; i < place.size(); ++i) {
        const auto& name = place[i];
        // front() needs a name that is not empty; both sources of `place` drop empty components.
        if (!base::is_valid_utf8(name) || name.front() == '.') return false;
        // Applies to folders on the way and not to the last name: "x.lrcat/a" is refused,
        // "day1/x.lrcat" is not.
        if (i + 1 < place.size() && ends_with(name, ".lrcat")) return false;
    }
    return true;
}

base::Result<void> checked_destination(std::string_view destination,
                                       std::string_view project_folder);

}  // namespace

base::Result<void> refuse_control_characters(std::string_view path) {
    if (!base::first_control_or_format_char(path)) return {};
    // Shown with each such character escaped, so the message itself reads as it is.
    std::string shown;
    shown.reserve(path.size() + 8);
    for (std::size_t i = 0; i < path.size();) {
        // next_utf8_char moves `i` past the character, so its start is kept for copying the bytes
        // as they came.
        const std::size_t at = i;
        const char32_t c = base::next_utf8_char(path, i);
        const bool decoded = base::utf8_sequence_length(path, at) != 0;
        if (decoded && base::is_control_or_format_char(c)) {
            shown += c < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(c))
                              : fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(c));
        } else {
            shown.append(path.substr(at, i - at));
        }
    }
    return base::Error(
        fmt::format("path '{}' holds a NUL or control character", base::utf8_lossy(shown)), 400);
}

base::Result<void> validate_destination(std::string_view destination,
                                        std::string_view project_folder) {
    // Comes first because the later messages quote the destination as it is, without escapes.
    TAVO_TRY_VOID(refuse_control_characters(destination));
    auto checked = checked_destination(destination, project_folder);
    if (!checked.ok()) return std::move(checked).error().with_status(400);
    return {};
}

namespace {

base::Result<void> checked_destination(std::string_view destination,
                                       std::string_view project_folder) {
    if (destination.empty() || destination.front() != '/') {
        return base::Error(fmt::format(
            "destination '{}' is not absolute, so it would resolve against the daemon's working "
            "directory",
            destination));
    }
    for (const auto part : components(destination)) {
        // Matches a whole component, so "a..b" passes, while "/p/x/../y" is refused although it
        // stays inside.
        if (part == "..") {
            return base::Error(fmt::format(
                "destination '{}' climbs out of the project with a `..` segment", destination));
        }
    }
    if (destination.back() == '/') {
        return base::Error(fmt::format(
            "destination '{}' ends in a path separator, so the transfer would write a hidden "
            "'.<ext>' file",
            destination));
    }
    const auto project = resolve(std::string(project_folder));
    if (!project) return gone_or_outside(destination, project_folder);
    const auto place = place_in_project(destination, *project);
    if (!place) return gone_or_outside(destination, project_folder);
    if (!scanned_place(*place)) {
        return base::Error(fmt::format(
            "destination '{}' is inside the project folder '{}' but somewhere the next scan "
            "would not look",
            destination, project_folder));
    }
    return {};
}

}  // namespace

bool same_file(std::string_view source, std::string_view destination) {
    // The destination first: most are not there yet, and then the source's resolving (a
    // read of every folder's link on its way) would tell nothing.
    const auto b = resolve(std::string(destination));
    // Skipped when the destination does not resolve, leaving the comparison to the texts.
    const auto a = b ? resolve(std::string(source)) : std::nullopt;
    if (a && b) return *a == *b;
    if (source == destination) return true;
    // components() drops the leading slash, so without this "/a/b" and "a/b" would compare equal.
    const bool rooted = !source.empty() && source.front() == '/';
    const bool rooted_too = !destination.empty() && destination.front() == '/';
    return rooted == rooted_too && components(source) == components(destination);
}

base::Result<void> plan_file_transfers(std::span<const PlannedTransfer> transfers, bool is_copy) {
    std::set<std::string, std::less<>> recorded;
    for (const auto& t : transfers) {
        if (same_file(t.source, t.destination)) {
            if (is_copy) {
                return base::Error(fmt::format("refusing to copy '{}' onto itself", t.source), 400);
            }
            // Skips the checks below, where the file would be found at its own destination and
            // refused as a clobber.
            continue;
        }
        // Nothing is written while planning, so the disk cannot show that two transfers share a
        // name; the set does.
        if (!recorded.insert(t.destination).second) {
            return base::Error(
                fmt::format("two files of the asset both map to '{}'", t.destination), 409);
        }
        // Judged against the disk as it is now: with b present, a to b is refused even if a later
        // transfer would move b away.
        if (anything_at(t.destination)) {
            return base::Error(
                fmt::format("transferring '{}' to '{}' would clobber an existing file", t.source,
                            t.destination),
                409);
        }
    }
    return {};
}

}  // namespace tavo::engine::ingest
