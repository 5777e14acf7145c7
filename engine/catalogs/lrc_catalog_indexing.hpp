#pragma once
// Catalog index builds as the engine runs them: one build per request, its start, progress
// and completion sent as events either to the engine's event stream (builds the front-end
// asks for) or into an in-process channel (preset assembly). The engine holds the build's
// folder and permit, and keeps its clock and progress rule; the build itself runs in a catalog
// reader's child (rurerizivo/index_build_job.hpp), which writes the index.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "engine/scan/edit_environment.hpp"
#include "rurerizivo/catalog_child.hpp"
#include "rurerizivo/index_events.hpp"
#include "rurerizivo/lrcat_query/filtering_options.hpp"
#include "rurerizivo/lrcat_query/index_build.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}

namespace tavo::engine::catalogs {

inline constexpr const char* kTarget = "tavo_revera_engin::edit::lrc_catalog_indexing";

using rurerizivo::LrcatIndexFailure;
using rurerizivo::LrcatIndexProgress;
using rurerizivo::LrcatIndexStart;
using rurerizivo::LrcatIndexSuccess;
using rurerizivo::lrcat_query::IndexBuildSemaphore;
using rurerizivo::lrcat_query::LrcatIndexRequest;
// The record of a finished build, success or failure.
using LrcatIndexResult = rurerizivo::LrcatIndexCompletion;

// One event of one build, named by the build's `index_id`.
struct LrcatIndexEvent {
    std::string index_id;
    std::variant<LrcatIndexStart, LrcatIndexProgress, LrcatIndexResult> payload;
};

using LrcatIndexEventSender = base::mpsc::Sender<LrcatIndexEvent>;

// Where one build's events go. Sending never waits: the event stream drops what no client
// listens to and never fails; the channel fails only once its receiver is gone.
class LrcatIndexEventSink {
  public:
    static LrcatIndexEventSink sse(std::shared_ptr<const sse::SseNotifier> notifier);
    static LrcatIndexEventSink channel(LrcatIndexEventSender sender);

    [[nodiscard]] base::Result<void> send(LrcatIndexEvent event) const;

  private:
    std::variant<std::shared_ptr<const sse::SseNotifier>, LrcatIndexEventSender> to_;
};

// What an event sent to the front-end carries of a finished build: its missing images only as
// far as the first 1,000 whose paths take at most 1 MiB together, in the build's order (how
// many are missing stays `total_image_count` less `available_image_count`). A stranger's
// catalog may list hundreds of thousands of missing files, each path a megabyte long.
LrcatIndexResult completion_for_event(const LrcatIndexResult& result);

// The event as "lrcat_index_start", "lrcat_index_progress" or "lrcat_index_completed" on the
// engine's event stream, a completion as completion_for_event() bounds it.
void publish_lrcat_index_event(const sse::SseNotifier& notifier, const LrcatIndexEvent& event);

// Everything a build works with besides its request.
struct LrcatIndexBuildContext {
    std::shared_ptr<IndexBuildSemaphore> semaphore;
    scan::EngineSettings environment;  // its data folder holds the indexes
    std::shared_ptr<base::BlockingPool> blocking;
    // The monotonic clock the durations and the progress rule read; tests step their own.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // Ends the build's child at once; the build then fails "the catalog read was cancelled".
    rurerizivo::CatalogJobCancel cancel{};
};

// Builds one catalog's index, logs how it went and sends the completion event last. A child
// ended by its bounds, a cancel or the engine's stop is a failed build. The
// build's own failure is never an error here: it is the completion event's. The result is an
// error only when the channel sink's receiver is gone by the end.
boost::asio::awaitable<base::Result<void>> build_lrcat_index(LrcatIndexRequest request,
                                                             LrcatIndexBuildContext context,
                                                             LrcatIndexEventSink sink);

}  // namespace tavo::engine::catalogs
