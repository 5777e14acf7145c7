#pragma once
// The disk cache of downloadable style resources and the task, one per resource kind,
// that owns it. The task answers each request from a download already under way (so
// concurrent requests for one resource cause one download), from the disk cache, or by
// starting a download; and whenever a new style index is published it downloads the
// resources missing on disk in the background, one at a time, newest style first.
//
// Layout: <root>/models/<style>/<version>/<file name>, ids hyphenated. A resource counts
// as cached when its file exists; files are written under a temporary name and renamed
// into place, so a cut download never leaves a partial file that would be served.

#include <cstddef>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/task.hpp"
#include "base/concurrency/watch.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "edit/style/cdn.hpp"
#include "edit/style/index.hpp"

namespace tavo::edit::style {

inline constexpr const char* kFetchTarget = "tavo_ai_edit::style::cdn::fetch";
// Room of each kind's request queue; a sender waits while it is full.
inline constexpr std::size_t kResourceQueueCapacity = 10;

using StyleIndexReceiver = base::watch::Receiver<DownloadableStyleIndex>;
using StyleIndexSender = base::watch::Sender<DownloadableStyleIndex>;

struct StyleResourceRequest {
    base::Uuid style_id;
    base::Uuid version_id;
    base::oneshot::Sender<base::Result<ResourceBytes>> reply;
};

// The sending end of one kind's request queue and the handle of its task. Dropping it
// closes the queue, which ends the task.
struct ResourceFetcher {
    base::mpsc::Sender<StyleResourceRequest> requests;
    std::shared_ptr<base::TaskHandle<void>> task;
};

// <root>/models/<style>/<version>/<kind's file name>.
std::filesystem::path style_resource_path(StyleResourceKind kind, const std::filesystem::path& root,
                                          const base::Uuid& style_id, const base::Uuid& version_id);

// Writes the bytes to `path` by way of "<name>.tmp" beside it, creating missing folders;
// the temporary file is removed when the write fails.
base::Result<void> write_cached_style_resource(const std::filesystem::path& path,
                                               const ResourceBytes& bytes);

// Installs a downloaded edit model at `path`: staged beside it, checked as a style package
// (the style index carries no digest to check it against) and renamed into place; nothing
// stays on disk when the check fails.
base::Result<void> install_style_model(const std::filesystem::path& path,
                                       const ResourceBytes& bytes);

// The cached file's bytes ("Failed to read style resource from disk for style {} at path
// {}" when it cannot be read).
base::Result<ResourceBytes> read_cached_style_resource(const std::filesystem::path& path,
                                                       const base::Uuid& style_id);

struct ResourceFetchingTaskInputs {
    StyleResourceKind kind = StyleResourceKind::Cover;
    base::mpsc::Receiver<StyleResourceRequest> requests;
    StyleIndexReceiver index;
    std::shared_ptr<StyleResourceSource> source;
    std::filesystem::path root;  // the edit workspace folder
    std::shared_ptr<base::BlockingPool> blocking;
    // The program's stop (a default token never fires).
    base::StopToken stop;
};

// Starts the task on `runtime` and returns its handle; it runs until its request queue or
// the style index channel closes, or the stop fires.
std::shared_ptr<base::TaskHandle<void>> start_resource_fetching_task(
    const boost::asio::any_io_executor& runtime, ResourceFetchingTaskInputs inputs);

// A queue and its task for one kind.
ResourceFetcher start_resource_fetcher(const boost::asio::any_io_executor& runtime,
                                       StyleResourceKind kind, StyleIndexReceiver index,
                                       std::shared_ptr<StyleResourceSource> source,
                                       std::filesystem::path root,
                                       std::shared_ptr<base::BlockingPool> blocking,
                                       base::StopToken stop = {});

}  // namespace tavo::edit::style
