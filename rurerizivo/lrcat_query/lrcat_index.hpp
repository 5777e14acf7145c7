#pragma once
// The catalog files an index build looks for on disk: their list, read from the catalog, and
// the presence test of each, run at most two at a time over the blocking pool.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "rurerizivo/lrcat_query/index_functions.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {

// Appends a catalog path part: a part beginning with "/" replaces the path; otherwise one "/"
// goes between unless the path is empty or already ends in one. Nothing is normalised.
std::string join_catalog_path(std::string path, std::string_view part);

struct LrcatFileToScan {
    std::int64_t id = 0;  // AgLibraryFile.id_local
    // Texts, not paths: a build lists hundreds of thousands, and a path keeps each of its
    // components beside its text, several times the text's own size.
    std::string original_file_path;
    std::optional<std::string> smart_preview_path;
    bool operator==(const LrcatFileToScan&) const = default;
};
std::string debug_text(const LrcatFileToScan& file);

// Every catalog file whose folder and root folder exist, whatever its format, with its
// original path and (when it can be named) its smart preview path. A failed read fails the
// whole list; a smart preview path that cannot be formed is only a warning. So does a file
// listed twice (a damaged table) and paths past 64 MiB in all (a root path or file name of
// megabytes over many files): the list is held whole while the build runs.
base::Result<std::vector<LrcatFileToScan>> collect_files_to_scan(
    LrcatConnection& connection, const std::filesystem::path& catalog_path);

struct CollectedFiles {
    LrcatConnection connection;  // the catalog, open read-only, for the caller's next reads
    std::vector<LrcatFileToScan> files;
};
// Opens the catalog and lists its files on the blocking pool. Errors: "Failed to collect
// files to scan" over the open's or the query's error, or "Failed to join blocking background
// task for collecting files".
boost::asio::awaitable<base::Result<CollectedFiles>> collect_files(
    base::BlockingPool& pool, std::filesystem::path catalog_path);

// Whether the path names something (symbolic links followed) of non-zero size; the status
// call's error otherwise.
boost::asio::awaitable<base::Result<bool>> file_exists(base::BlockingPool& pool,
                                                       std::filesystem::path path);
// Both tests of one file, one after the other; an error counts as not found.
boost::asio::awaitable<FilePresence> scan(base::BlockingPool& pool, const LrcatFileToScan& file);

struct FileCheck {
    std::size_t position = 0;  // in delivery order, from 0
    LrcatFileToScan file;
    FilePresence presence;
};

// The per-file checks of one index build: each call of next() starts scans, in list order,
// until two are in progress, then hands over whichever finishes first. At most two scans
// are ever in progress, and a new one starts only after a result was taken.
class FileCheckStream {
  public:
    // How one file is checked; `scan` unless a test puts a probe in its place.
    using Scanner =
        std::function<boost::asio::awaitable<FilePresence>(const LrcatFileToScan& file)>;

    FileCheckStream(boost::asio::any_io_executor executor, base::BlockingPool& pool,
                    std::vector<LrcatFileToScan> files, Scanner scanner = {});
    FileCheckStream(const FileCheckStream&) = delete;
    FileCheckStream& operator=(const FileCheckStream&) = delete;

    // The next result, or nothing once every file was delivered.
    boost::asio::awaitable<std::optional<FileCheck>> next();
    // Waits for the checks still running and drops their results; a caller that stops
    // early calls it so that nothing it started runs on after it.
    boost::asio::awaitable<void> drain();

    static constexpr std::size_t kInFlight = 2;

  private:
    boost::asio::any_io_executor executor_;
    base::BlockingPool& pool_;
    Scanner scanner_;
    std::deque<LrcatFileToScan> waiting_;
    std::size_t in_flight_ = 0;
    std::size_t delivered_ = 0;
    std::pair<base::mpsc::Sender<std::pair<LrcatFileToScan, FilePresence>>,
              base::mpsc::Receiver<std::pair<LrcatFileToScan, FilePresence>>>
        channel_;
};

}  // namespace tavo::rurerizivo::lrcat_query
