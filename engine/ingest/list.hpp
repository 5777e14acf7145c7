#pragma once
// One level of the folder browser the front-end shows before an import: the subfolders of
// a folder on a card or disk, each with the number of its own subfolders, so that the
// browser can tell which entries open further without reading any deeper.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/request_path.hpp"

namespace tavo::engine::ingest {

struct DirectoryList {
    // The folder's path; for a listed subfolder, the listed folder's path joined with its
    // name (the empty text when that is not valid UTF-8).
    std::string path;
    // Present only on the listed folder itself, and only when it has subfolders; they come
    // in byte order of their paths.
    std::optional<std::vector<DirectoryList>> subdirectories;
    std::uint64_t subdirectory_count = 0;

    // Compact JSON, members in the order "path", "subdirectory_count", "subdirectories"
    // (left out when absent). Fails only for a path text that is not valid UTF-8.
    [[nodiscard]] base::Result<std::string> to_json_text() const;

    friend bool operator==(const DirectoryList&, const DirectoryList&) = default;
};

// Blocking: the listing of `path`, two levels deep. Only real folders count: files,
// symbolic links (also those to folders) and special files are skipped, hidden folders are
// not. Never fails: a folder that cannot be opened (missing, a file, unreadable) lists as
// {path, no subfolders, 0}, and a subfolder that cannot be read counts 0 subfolders.
DirectoryList list_directory_blocking(const std::string& path);

// The same with the directory reads on `blocking`; a worker that fails gives the empty
// listing too.
boost::asio::awaitable<DirectoryList> list_directory(base::BlockingPool& blocking,
                                                     base::RequestPath path);

}  // namespace tavo::engine::ingest
