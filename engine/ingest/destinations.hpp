#pragma once
// Which folders an import uses for the folder the user picked: usually the picked folder is
// both the project folder and the folder that receives the files. When the picked folder and
// its parent were both made a moment ago and the parent holds nothing but empty folders,
// the user has just made a project folder with a folder for this card inside it, so the
// parent becomes the project folder, unless its name is the current year or month (a date
// folder of the user's archive, not a project).

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/request_path.hpp"
#include "base/time.hpp"

namespace tavo::engine::ingest {

// How long ago a folder may have been made and still count as new.
inline constexpr std::chrono::seconds kNewFolderAge{60};

struct DestinationFacts {
    // Its birth time (following links) lies less than a minute before now, not after it.
    bool is_new = false;
    // It holds nothing but empty folders, or cannot be listed.
    bool is_empty = false;
    friend bool operator==(const DestinationFacts&, const DestinationFacts&) = default;
};

struct DestinationsReply {
    std::string project;
    std::string ingest;
    // {"project": …, "ingest": …} in that order; fails only for a path that is not UTF-8.
    [[nodiscard]] base::Result<std::string> to_json_text() const;
    friend bool operator==(const DestinationsReply&, const DestinationsReply&) = default;
};

// The day the date names are taken from: the year and the month 1 to 12.
struct LocalDate {
    int year = 1970;
    unsigned month = 1;
};
// Today in the engine's local time zone.
LocalDate local_today();

// The path without its last component (trailing separators ignored): "/a/b/" -> "/a",
// "/a" -> "/", "a" -> ""; none for the empty path and the root.
std::optional<std::string> parent_folder(const std::string& path);

// Blocking: whether `folder` (an open folder's descriptor, which this closes) holds an
// entry that counts as content: anything that is not a folder (files, hidden ones too,
// links, also links to folders, special files), or a folder that holds any entry of its
// own. Deeper levels are never read; entries that cannot be read are skipped.
bool folder_has_content(int folder);

// Blocking: the facts of `path` at `now`. Never fails: a folder whose birth time cannot be
// read is not new, one that cannot be listed is empty.
DestinationFacts check_destinations_blocking(const std::string& path, base::Timestamp now);

// The same with each file-system call on `blocking`, at the system's current time.
boost::asio::awaitable<DestinationFacts> check_destinations(base::BlockingPool& blocking,
                                                            base::RequestPath path);

// The answer for the chosen folder and, when it has one, its parent, on `today`.
DestinationsReply resolve_destinations(
    const std::string& chosen, const DestinationFacts& chosen_facts,
    const std::optional<std::pair<std::string, DestinationFacts>>& parent, LocalDate today);
// The same on today's local date.
DestinationsReply resolve_destinations(
    const std::string& chosen, const DestinationFacts& chosen_facts,
    const std::optional<std::pair<std::string, DestinationFacts>>& parent);

}  // namespace tavo::engine::ingest
