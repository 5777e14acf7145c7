#include "rurerizivo/lrcat_query/lrcat_index.hpp"

#include <array>
#include <optional>
#include <unordered_set>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rurerizivo/smart_preview.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query::lrcat_index";

using base::log::Level;
using base::log::Span;

std::string debug_path(const std::optional<std::string>& path) {
    return path ? fmt::format("Some({})", base::debug_quoted(*path)) : "None";
}

// What the listed files' paths may take together. A catalog of half a million photos in
// deep folders takes a tenth of it; a stranger's catalog whose root path or generated file
// name is a megabyte long, joined into each of its rows, would take gigabytes.
constexpr std::size_t kListedPathBytes = std::size_t{64} << 20;

// The row reader's refusal of text that is not UTF-8.
bool is_invalid_utf8(const base::Error& error) {
    return error.message().ends_with(", invalid utf-8");
}

// The tables an index build reads. SQLite does not check on a read that a b-tree page is
// reached once: a damaged table whose interior pages point at one child many times reads its
// rows again and again, for hours, as statements that copy them grow the index without end.
constexpr std::array<const char*, 8> kBuildTables = {"AgLibraryRootFolder",
                                                     "AgLibraryFolder",
                                                     "AgLibraryFile",
                                                     "Adobe_images",
                                                     "Adobe_imageDevelopSettings",
                                                     "Adobe_libraryImageDevelopHistoryStep",
                                                     "AgLibraryCollection",
                                                     "AgLibraryCollectionImage"};

// Fails when the structure of a table the build reads is damaged, with SQLite's first finding.
// The check reads each page of those tables once, as the build does; a table the catalog lacks
// is left to the build's own statements to report.
base::Result<void> check_build_tables(LrcatConnection& connection) {
    for (const char* table : kBuildTables) {
        std::optional<std::string> finding;
        auto checked = detail::run_query(
            connection, fmt::format("PRAGMA quick_check({})", table), {}, false, "quick_check",
            [&](const Row& row) -> base::Result<void> {
                auto text = row.get_text("quick_check");
                if (!finding && (!text.ok() || *text != "ok")) {
                    finding = text.ok() ? std::move(text).value() : std::string("unreadable");
                }
                return {};
            });
        if (finding) {
            return base::Error::format("the catalog's table {} is damaged: {}", table, *finding);
        }
        if (!checked.ok() && is_malformed_read(checked.error())) return checked;
    }
    return {};
}

}  // namespace

std::string join_catalog_path(std::string path, std::string_view part) {
    if (!part.empty() && part.front() == '/') return std::string(part);
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
    return path;
}

std::string debug_text(const LrcatFileToScan& file) {
    return fmt::format(
        "LrcatFileToScan {{ id: {}, original_file_path: {}, smart_preview_path: {} }}", file.id,
        base::debug_quoted(file.original_file_path), debug_path(file.smart_preview_path));
}

base::Result<std::vector<LrcatFileToScan>> collect_files_to_scan(
    LrcatConnection& connection, const std::filesystem::path& catalog_path) {
    const Span span(Level::Info, kTarget, "collect_files_to_scan");
    // A file's id is its table's key, so a real catalog lists each once; a b-tree whose
    // pages point at one child many times lists the same rows again and again, endlessly.
    std::unordered_set<std::int64_t> listed;
    std::size_t path_bytes = 0;
    TAVO_TRY(
        std::vector<std::optional<LrcatFileToScan>> rows,
        query(connection,
              "SELECT\n"
              "    rootFolder.absolutePath AS root_path,\n"
              "    folder.pathFromRoot AS folder_path_from_root,\n"
              "    file.idx_filename AS file_name,\n"
              "    file.id_global AS file_uuid,\n"
              "    file.id_local AS file_id\n"
              "FROM AgLibraryFile AS file\n"
              "JOIN AgLibraryFolder AS folder ON file.folder == folder.id_local\n"
              "JOIN AgLibraryRootFolder AS rootFolder ON folder.rootFolder == "
              "rootFolder.id_local",
              {}, [&](const Row& row) -> base::Result<std::optional<LrcatFileToScan>> {
                  LrcatFileToScan file;
                  TAVO_TRY(file.id, row.get_i64("file_id"));
                  if (!listed.insert(file.id).second) {
                      return base::Error::format(
                          "the catalog lists file {} more than once: its file table is "
                          "damaged",
                          file.id);
                  }
                  // A name that is no UTF-8 text costs its own file, not the catalog's
                  // list.
                  std::array<std::string, 3> parts;
                  const std::array<const char*, 3> columns = {"root_path", "folder_path_from_root",
                                                              "file_name"};
                  for (std::size_t i = 0; i < parts.size(); ++i) {
                      auto text = row.get_text(columns[i]);
                      if (!text.ok()) {
                          // A missing name is a catalog the reader cannot list at all.
                          if (text.error().message().starts_with("Invalid column type Null")) {
                              return std::move(text).error();
                          }
                          TAVO_WARN(kTarget, "Skipping catalog file {}: its {} is not {}", file.id,
                                    columns[i], is_invalid_utf8(text.error()) ? "UTF-8" : "text");
                          return std::optional<LrcatFileToScan>();
                      }
                      parts[i] = std::move(text).value();
                  }
                  std::string root = std::move(parts[0]);
                  const std::string folder = std::move(parts[1]);
                  const std::string name = std::move(parts[2]);
                  file.original_file_path =
                      join_catalog_path(join_catalog_path(std::move(root), folder), name);
                  auto uuid = row.get_text("file_uuid");
                  auto preview =
                      uuid.ok()
                          ? smart_preview_path_for_image(catalog_path, std::move(uuid).value())
                          : base::Result<std::filesystem::path>(std::move(uuid).error());
                  if (preview.ok()) {
                      file.smart_preview_path = preview->native();
                  } else {
                      TAVO_WARN(kTarget, "Failed to build smart preview path: {}",
                                preview.error().message());
                  }
                  path_bytes += file.original_file_path.size();
                  if (file.smart_preview_path) {
                      path_bytes += file.smart_preview_path->size();
                  }
                  if (path_bytes > kListedPathBytes) {
                      return base::Error::format("the catalog's file paths take more than {} MiB",
                                                 kListedPathBytes >> 20);
                  }
                  return std::optional<LrcatFileToScan>(std::move(file));
              }));
    std::vector<LrcatFileToScan> files;
    files.reserve(rows.size());
    for (auto& row : rows) {
        if (row) files.push_back(std::move(*row));
    }
    return files;
}

boost::asio::awaitable<base::Result<CollectedFiles>> collect_files(
    base::BlockingPool& pool, std::filesystem::path catalog_path) {
    const Span span(Level::Info, kTarget, "collect_files");
    // The job's own result sits inside the task's, so that a task that failed to run is told
    // apart from a catalog that failed to open or list.
    struct Outcome {
        base::Result<CollectedFiles> collected;
    };
    auto job = [path = std::move(catalog_path)]() -> Outcome {
        return Outcome{read_retrying_malformed([&]() -> base::Result<CollectedFiles> {
            auto connection = LrcatConnection::open_to_build_from(path);
            if (!connection.ok()) return std::move(connection).error();
            if (auto whole = check_build_tables(*connection); !whole.ok()) {
                return std::move(whole).error();
            }
            auto files = collect_files_to_scan(*connection, path);
            if (!files.ok()) return std::move(files).error();
            return CollectedFiles{std::move(connection).value(), std::move(files).value()};
        })};
    };
    auto outcome = co_await base::run_blocking(pool, std::move(job), "collect_files");
    if (!outcome.ok()) {
        co_return base::Error("Failed to join blocking background task for collecting files");
    }
    if (!outcome->collected.ok()) {
        co_return std::move(outcome->collected).error().context("Failed to collect files to scan");
    }
    co_return std::move(outcome->collected).value();
}

boost::asio::awaitable<base::Result<bool>> file_exists(base::BlockingPool& pool,
                                                       std::filesystem::path path) {
    const Span span(Level::Info, kTarget, "file_exists");
    auto job = [path = std::move(path)]() -> base::Result<bool> {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            return base::Error(std::error_code(errno, std::generic_category()).message());
        }
        return st.st_size > 0;
    };
    co_return co_await base::run_blocking(pool, std::move(job), "file_exists");
}

boost::asio::awaitable<FilePresence> scan(base::BlockingPool& pool, const LrcatFileToScan& file) {
    const Span span(Level::Info, kTarget, "scan");
    FilePresence presence;
    auto original = co_await file_exists(pool, file.original_file_path);
    presence.original = original.ok() && *original;
    if (file.smart_preview_path) {
        auto preview = co_await file_exists(pool, *file.smart_preview_path);
        presence.smart_preview = preview.ok() && *preview;
    }
    co_return presence;
}

FileCheckStream::FileCheckStream(boost::asio::any_io_executor executor, base::BlockingPool& pool,
                                 std::vector<LrcatFileToScan> files, Scanner scanner)
    : executor_(std::move(executor)),
      pool_(pool),
      scanner_(std::move(scanner)),
      waiting_(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end())),
      channel_(base::mpsc::unbounded<std::pair<LrcatFileToScan, FilePresence>>()) {}

boost::asio::awaitable<std::optional<FileCheck>> FileCheckStream::next() {
    while (in_flight_ < kInFlight && !waiting_.empty()) {
        auto body = [&pool = pool_, scanner = scanner_, tx = channel_.first,
                     file = std::move(waiting_.front())]() mutable -> boost::asio::awaitable<void> {
            // Awaited in a branch of its own: some optimising compilers break a co_await inside a
            // conditional operator.
            std::optional<FilePresence> presence;
            if (scanner) {
                presence = co_await scanner(file);
            } else {
                presence = co_await scan(pool, file);
            }
            tx.send({std::move(file), *presence});
        };
        waiting_.pop_front();
        ++in_flight_;
        base::spawn_task(executor_, std::move(body), "lrcat_file_scan");
    }
    if (in_flight_ == 0) co_return std::nullopt;
    auto received = co_await base::async_recv(channel_.second);
    if (!received.ok()) co_return std::nullopt;
    --in_flight_;
    auto [file, presence] = std::move(received).value();
    co_return FileCheck{delivered_++, std::move(file), presence};
}

boost::asio::awaitable<void> FileCheckStream::drain() {
    waiting_.clear();
    while (in_flight_ > 0) {
        auto received = co_await base::async_recv(channel_.second);
        if (!received.ok()) co_return;
        --in_flight_;
    }
}

}  // namespace tavo::rurerizivo::lrcat_query
