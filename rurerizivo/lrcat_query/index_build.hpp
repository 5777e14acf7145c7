#pragma once
// The build of one catalog's index: the catalog's folders, regular collections and RAW/DNG
// masters with their edit and export counts and whether their original or smart preview is
// on disk, in `<root>/lrcat-index/<hash>/index.db`. Also what the build needs of the engine's
// indexing service: a semaphore bounding builds, the progress step and the event sink.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/error.hpp"
#include "rurerizivo/index_events.hpp"
#include "rurerizivo/lrcat_query/filtering_options.hpp"

namespace tavo::rurerizivo::lrcat_query {

class IndexBuildSemaphore;

// One permit of the semaphore, given back when dropped.
class IndexBuildPermit {
  public:
    IndexBuildPermit() = default;
    explicit IndexBuildPermit(IndexBuildSemaphore* owner) : owner_(owner) {}
    IndexBuildPermit(IndexBuildPermit&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)) {}
    IndexBuildPermit& operator=(IndexBuildPermit&& other) noexcept;
    IndexBuildPermit(const IndexBuildPermit&) = delete;
    IndexBuildPermit& operator=(const IndexBuildPermit&) = delete;
    ~IndexBuildPermit() { release(); }
    void release();

  private:
    IndexBuildSemaphore* owner_ = nullptr;
};

// A counting semaphore shared by all builds. Acquiring waits as long as needed and fails only
// once the semaphore is closed. It must outlive its permits.
class IndexBuildSemaphore {
  public:
    explicit IndexBuildSemaphore(std::size_t permits) : available_(permits) {}
    boost::asio::awaitable<base::Result<IndexBuildPermit>> acquire();
    void close();

  private:
    friend class IndexBuildPermit;
    void give_back();
    std::mutex mu_;
    std::size_t available_;
    bool closed_ = false;
    std::deque<base::oneshot::Sender<bool>> waiting_;
};

// Decides which examined files are reported: the last one and every `interval`-th, and no
// two within `gap` (one second) on the monotonic clock (a clock that went back reports
// nothing).
class IndexProgressStep {
  public:
    using Clock = std::chrono::steady_clock;
    IndexProgressStep(std::size_t interval, LrcatIndexRun run, Clock::time_point t0,
                      Clock::time_point t1, std::function<Clock::time_point()> now = Clock::now,
                      Clock::duration gap = std::chrono::seconds(1));
    std::optional<LrcatIndexProgress> step(std::size_t position, std::size_t total,
                                           std::size_t available);

  private:
    std::size_t interval_;
    LrcatIndexRun run_;
    Clock::time_point t0_, t1_, previous_;
    std::function<Clock::time_point()> now_;
    Clock::duration gap_;
};

// What the indexing service lends a build.
struct IndexBuildServices {
    std::filesystem::path index_root_folder;
    IndexBuildSemaphore& semaphore;
    base::BlockingPool& blocking;
    // Hand an event on; the build waits until it is taken. An error (the event's reader is
    // gone) fails the build.
    std::function<boost::asio::awaitable<base::Result<void>>(const LrcatIndexStart&)> publish_start;
    std::function<boost::asio::awaitable<base::Result<void>>(const LrcatIndexProgress&)>
        publish_progress;
    std::function<IndexProgressStep::Clock::time_point()> now = IndexProgressStep::Clock::now;
    // The least time between two progress reports. The catalog reader's child reports every
    // step the interval lets through, and the engine keeps the gap on its own clock.
    IndexProgressStep::Clock::duration progress_gap = std::chrono::seconds(1);
};

// The index file of a catalog below the service's root folder.
std::filesystem::path lrcat_index_path(const std::filesystem::path& root,
                                       const std::filesystem::path& catalog_path);

// The name the index is written under before it is renamed into place: the build's id, with
// every byte other than a letter, a digit, '.', '-' or '_' replaced, so that no id names
// another folder.
std::string index_building_name(std::string_view index_id);

// What a build holds while it runs: its index folder, which builds of one catalog take one
// after the other whoever started them, and a permit. The wait for the folder comes before the
// wait for a permit, so a waiting build holds no permit. Fails "Failed to acquire index build
// semaphore".
class HeldIndexBuild {
  public:
    HeldIndexBuild(std::shared_ptr<void> folder, IndexBuildPermit permit)
        : folder_(std::move(folder)), permit_(std::move(permit)) {}

  private:
    std::shared_ptr<void> folder_;
    IndexBuildPermit permit_;
};
boost::asio::awaitable<base::Result<HeldIndexBuild>> hold_index_build(
    const std::filesystem::path& folder, IndexBuildSemaphore& semaphore);

// Builds the catalog's index under `building` (index_building_name) in its folder and reports
// its outcome, the caller holding the build (hold_index_build); every failure of a step becomes
// a failure result. The folder is made 0700 and emptied of all but its index first; the file is
// left where it is for place_built_index(), which the caller runs on success, and removed on a
// failure. `t0` is when the build was asked for, `t1` when it got hold of its folder.
boost::asio::awaitable<LrcatIndexCompletion> build_held_index(
    const LrcatIndexRequest& request, IndexBuildServices& services,
    IndexProgressStep::Clock::time_point t0, IndexProgressStep::Clock::time_point t1);

// Renames the built index over the folder's index: readers that hold the previous one keep
// reading it whole, new ones get this one. The built file goes whatever the outcome.
base::Result<void> place_built_index(const std::filesystem::path& folder,
                                     const std::string& building_name);
// Removes what a build left under `building_name` (the file and its journal).
void remove_built_index(const std::filesystem::path& folder, const std::string& building_name);

// Holds the build, builds the index in this process and places it: the new index is written
// beside the old one and renamed over it, so a failed build leaves the previous index whole and
// readers never see a half-built one.
boost::asio::awaitable<LrcatIndexCompletion> build_index_and_scan_for_files(
    LrcatIndexRequest request, IndexBuildServices& services);

}  // namespace tavo::rurerizivo::lrcat_query
