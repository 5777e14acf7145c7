/*
 * Keeps a disk cache of one kind of style resource, filled on request and ahead of need. A single
 * loop, FetchingTask::run, owns the bookkeeping: it takes requests, index changes and finished
 * downloads one at a time, while downloads and cache reads run as spawned tasks. Downloads report
 * back through a channel, and finish then stores the bytes and answers the waiting requests. The
 * free functions hold the disk side: writes go to a neighbouring file first and are renamed into
 * place, and models are checked before their last rename.
 */
#include "edit/style/fetch.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/select.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "edit/style/packed_model.hpp"

namespace tavo::edit::style {
namespace fs = std::filesystem;
namespace {

using Key = std::pair<base::Uuid, base::Uuid>;
using Reply = base::oneshot::Sender<base::Result<ResourceBytes>>;

struct Finished {
    base::Uuid style_id;
    base::Uuid version_id;
    base::Result<ResourceBytes> result;
};

base::Error io_error(const std::error_code& ec) {
    return base::Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// After construction the members are touched only from run() and the methods it calls, one event
// after another, so they need no lock. Spawned downloads and reads carry their own copies and do
// not refer to this object, which lets them outlive it.
class FetchingTask {
  public:
    explicit FetchingTask(ResourceFetchingTaskInputs in) : in_(std::move(in)) {
        // Unbounded, so a finishing download is not turned away for lack of room. The task keeps a
        // sender of its own, so this channel does not close while the loop runs.
        auto [tx, rx] = base::mpsc::unbounded<Finished>();
        finished_tx_ = std::move(tx);
        finished_rx_ = std::move(rx);
    }

    boost::asio::awaitable<void> run() {
        TAVO_INFO(kFetchTarget, "Resource fetching task starting up");
        const auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            prefetch_step(ex);
            const auto which = co_await next_event();
            if (which == 0) {
                auto got = finished_rx_.try_recv();
                if (got.ok()) co_await finish(std::move(got).value());
            } else if (which == kStopped) {
                TAVO_INFO(kFetchTarget,
                          "The program is stopping, resource prefetching shutting down");
                break;
            } else if (which == 1) {
                auto got = in_.requests.try_recv();
                if (got.status() == base::RecvStatus::Closed) {
                    TAVO_WARN(kFetchTarget,
                              "Resource request channel closed, resource prefetching shutting "
                              "down");
                    break;
                }
                if (got.ok()) handle_request(ex, std::move(got).value());
            } else {
                if (index_closed_) {
                    TAVO_WARN(kFetchTarget,
                              "Index receiver channel closed, resource prefetching shutting "
                              "down");
                    break;
                }
                index_pending_ = false;
                replan();
            }
        }
        shut_down();
    }

  private:
    [[nodiscard]] fs::path path_of(const Key& key) const {
        return style_resource_path(in_.kind, in_.root, key.first, key.second);
    }

    // Starts a download whatever else is running; only prefetch_step holds back. The caller must
    // enter the key in in_flight_, since finish looks there for the replies. running_ goes up here
    // and down in finish, and a count left too high would stop prefetching for good.
    void start_download(const boost::asio::any_io_executor& ex, const Key& key) {
        auto abort = std::make_shared<std::atomic<bool>>(false);
        aborts_.push_back(abort);
        ++running_;
        auto body = [kind = in_.kind, source = in_.source, key, abort,
                     tx = finished_tx_]() mutable -> boost::asio::awaitable<void> {
            auto r = co_await fetch_style_resource(kind, source, key.first, key.second, abort);
            tx.try_send(Finished{key.first, key.second, std::move(r)});
        };
        (void)base::spawn_task(ex, std::move(body), "style resource download");
    }

    // Prefetching starts one download at a time, and only while no other is running, so it does
    // not compete with requested ones already under way.
    void prefetch_step(const boost::asio::any_io_executor& ex) {
        if (running_ != 0 || prefetch_.empty()) return;
        // The newest style is at the back: styles created on days 1, 2 and 3 are fetched in the
        // order 3, 2, 1.
        const Key key = prefetch_.back();
        prefetch_.pop_back();
        TAVO_DEBUG(kFetchTarget, "Prefetching resource for style {} version {}",
                   key.first.to_hyphenated(), key.second.to_hyphenated());
        start_download(ex, key);
        // The empty entry lets a request that comes during the download join it instead of
        // starting a second one.
        in_flight_[key];  // nobody has asked yet
    }

    // 0: a download finished; 1: a request arrived or the queue closed; 2: the index
    // changed or its channel closed; kStopped: the program's stop fired, which wins over the
    // rest. Ready sources are taken in a fair random order.
    static constexpr std::size_t kStopped = 3;
    boost::asio::awaitable<std::size_t> next_event() {
        for (;;) {
            // The keys are gathered before the sources are checked, so whatever arrives between
            // the checks and the wait concerns a key already held.
            std::vector<base::EventKey> keys;
            keys.emplace_back(in_.stop.event());
            if (in_.stop.stop_requested()) co_return kStopped;
            keys.emplace_back(finished_rx_.readable_event());
            keys.emplace_back(in_.requests.readable_event());
            keys.emplace_back(in_.index.event());
            const bool download = running_ != 0 && finished_rx_.size() != 0;
            const bool request = in_.requests.ready();
            // The news is kept in index_pending_ because select_ may choose another ready source
            // first. While it is pending the channel is not asked again, so a last update is
            // planned before the closing is noticed.
            if (!index_pending_ && !index_closed_) {
                const auto st = in_.index.try_changed();
                if (st == base::RecvStatus::Value) index_pending_ = true;
                if (st == base::RecvStatus::Closed) index_closed_ = true;
            }
            const bool index = index_pending_ || index_closed_;
            if (auto pick = select_.pick({download, request, index})) co_return *pick;
            co_await base::async_wait_any(std::move(keys));
        }
    }

    boost::asio::awaitable<void> finish(Finished done) {
        --running_;
        const Key key{done.style_id, done.version_id};
        const auto style = key.first.to_hyphenated();
        const auto version = key.second.to_hyphenated();
        // Taken out before the result is looked at, so after a failure the next request for this
        // key starts a new download.
        auto node = in_flight_.extract(key);
        std::vector<Reply> replies;
        if (!node.empty()) replies = std::move(node.mapped());
        if (!done.result.ok()) {
            const auto text = fmt::format(
                "Failed to retrieve resource for style {} version {} "
                "from CDN: {}",
                style, version, done.result.error().chain());
            TAVO_WARN(kFetchTarget, "{}", text);
            for (auto& reply : replies) reply.send(base::Error(text));
            co_return;
        }
        TAVO_DEBUG(kFetchTarget, "Received resource data for style {} version {}", style, version);
        if (in_.kind == StyleResourceKind::Model) {
            // A model is run as downloaded: it is installed only once it unpacks as a style
            // package, and a download that does not is refused to everyone who asked.
            auto install = [path = path_of(key), bytes = &done.result.value()] {
                return install_style_model(path, *bytes);
            };
            auto installed = co_await base::run_blocking(*in_.blocking, std::move(install),
                                                         "style model install");
            if (!installed.ok()) {
                const auto text =
                    fmt::format("Failed to install downloaded model for style {} version {}: {}",
                                style, version, installed.error().chain());
                TAVO_WARN(kFetchTarget, "{}", text);
                for (auto& reply : replies) reply.send(base::Error(text));
                co_return;
            }
            for (auto& reply : replies) reply.send(done.result.value());
            co_return;
        }
        // The pointer into done stays good because the coroutine's frame keeps done until
        // run_blocking has finished.
        auto write = [path = path_of(key), bytes = &done.result.value()] {
            return write_cached_style_resource(path, *bytes);
        };
        // The loop waits for the write: a request looked at afterwards finds the file whole.
        auto written =
            co_await base::run_blocking(*in_.blocking, std::move(write), "style resource write");
        // Failing to store is no failure for those waiting: they still get the bytes, and a later
        // request that finds no file downloads them again.
        if (!written.ok()) {
            TAVO_WARN(kFetchTarget,
                      "Failed to write cached downloadable style resource for "
                      "style {}: {}",
                      style, written.error().message());
        }
        for (auto& reply : replies) reply.send(done.result.value());
    }

    void handle_request(const boost::asio::any_io_executor& ex, StyleResourceRequest request) {
        const Key key{request.style_id, request.version_id};
        const auto style = key.first.to_hyphenated();
        const auto version = key.second.to_hyphenated();
        const auto path = path_of(key);
        // Joining comes before the disk is looked at: five requests for one key during its
        // download lead to one download and five replies.
        if (auto it = in_flight_.find(key); it != in_flight_.end()) {
            TAVO_DEBUG(kFetchTarget,
                       "Joining resource request for style {} version {} on to listener queue",
                       style, version);
            it->second.push_back(std::move(request.reply));
            return;
        }
        // status() sets ec for a missing file as for any other error, so only an entry that can be
        // examined counts as cached.
        std::error_code ec;
        (void)fs::status(path, ec);
        if (!ec) {
            TAVO_DEBUG(kFetchTarget, "Reading resource for style {} version {} from on-disk cache",
                       style, version);
            // The read is a task of its own, so a large file does not hold up the loop; the reply
            // moves into it and is sent from there.
            auto body = [blocking = in_.blocking, path, id = key.first,
                         reply =
                             std::move(request.reply)]() mutable -> boost::asio::awaitable<void> {
                auto read = [path, id] { return read_cached_style_resource(path, id); };
                auto r =
                    co_await base::run_blocking(*blocking, std::move(read), "style resource read");
                reply.send(std::move(r));
            };
            (void)base::spawn_task(ex, std::move(body), "style resource read");
            return;
        }
        TAVO_DEBUG(kFetchTarget, "Starting a new resource download request for style {} version {}",
                   style, version);
        start_download(ex, key);
        in_flight_[key].push_back(std::move(request.reply));
        if (auto it = std::find(prefetch_.begin(), prefetch_.end(), key); it != prefetch_.end()) {
            prefetch_.erase(it);
        }
    }

    // Rebuilds the whole prefetch list from the index: styles no longer listed drop out, while
    // downloads already running go on.
    void replan() {
        TAVO_DEBUG(kFetchTarget,
                   "Received updated downloadable style index, updating resource prefetching");
        auto styles = in_.index.borrow_and_update().styles;
        // Oldest first, because prefetch_step takes from the back. Styles of equal age keep their
        // index order, so the one listed last is fetched first.
        std::stable_sort(styles.begin(), styles.end(), [](const StyleInfo& a, const StyleInfo& b) {
            return a.created_at < b.created_at;
        });
        prefetch_.clear();
        for (const auto& s : styles) {
            if (in_.kind == StyleResourceKind::Model && s.project_info &&
                s.project_info->purchased_preset_slug) {
                continue;  // models of purchased presets are fetched only when asked for
            }
            std::error_code ec;
            (void)fs::status(path_of({s.id, s.version_id}), ec);
            // Already on disk, so there is nothing to fetch. A new version has its own path and so
            // still counts as missing.
            if (!ec) continue;
            prefetch_.emplace_back(s.id, s.version_id);
        }
        TAVO_DEBUG(kFetchTarget, "Updated downloadable style resource prefetching with {} styles",
                   prefetch_.size());
    }

    // Asks the running downloads to end and does not wait for them. Waiting requests are dropped
    // without an answer being sent, and what finishes later is not stored, since only finish
    // writes to the cache.
    void shut_down() {
        TAVO_INFO(kFetchTarget, "Resource fetching task shutting down");
        for (auto& abort : aborts_) abort->store(true);
        in_flight_.clear();
        prefetch_.clear();
        in_.requests = {};
    }

    ResourceFetchingTaskInputs in_;
    base::mpsc::Sender<Finished> finished_tx_;
    base::mpsc::Receiver<Finished> finished_rx_;
    // One entry per key being downloaded, holding the replies owed; the list is empty while only
    // prefetching wants the resource.
    std::map<Key, std::vector<Reply>> in_flight_;
    std::vector<Key> prefetch_;
    std::vector<AbortFlag> aborts_;
    std::size_t running_ = 0;
    bool index_pending_ = false;
    bool index_closed_ = false;
    base::FairSelect select_;
};

}  // namespace

// The kinds share one folder per version, with "covers.bin" beside "model.nml", and differ only in
// the file name, so tasks of different kinds can use the same root.
fs::path style_resource_path(StyleResourceKind kind, const fs::path& root,
                             const base::Uuid& style_id, const base::Uuid& version_id) {
    return root / "models" / style_id.to_hyphenated() / version_id.to_hyphenated() /
           resource_file_name(kind);
}

// Writes "covers.bin" by way of "covers.bin.tmp" in the same folder; the rename then replaces the
// old file in one step, so a reader sees the old bytes or all the new ones. The temporary name is
// fixed, so two writes to one path must not overlap.
base::Result<void> write_cached_style_resource(const fs::path& path, const ResourceBytes& bytes) {
    std::error_code ec;
    if (path.has_parent_path() && !fs::exists(path.parent_path(), ec)) {
        fs::create_directories(path.parent_path(), ec);  // a failure shows in the write
    }
    const fs::path temporary = path.string() + ".tmp";
    auto failed = [&](base::Error e) -> base::Result<void> {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::move(e).context(fmt::format(
            "Failed to write cached downloadable style resource at path {}", path.string()));
    };
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return failed(io_error(std::error_code(errno, std::generic_category())));
        // Made private while still empty, before any bytes are in it.
        base::make_private(temporary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushed and checked here because an error while the stream is being destroyed would go
        // unseen.
        out.flush();
        if (!out) return failed(io_error(std::error_code(errno, std::generic_category())));
    }
    fs::rename(temporary, path, ec);
    if (ec) return failed(io_error(ec));
    return base::ok();
}

// For "model.nml" the bytes go through "model.nml.download.tmp" to "model.nml.download", are
// checked there, and only then take the final name. handle_request and replan look only at the
// final name, so a model that has not been checked does not count as cached.
base::Result<void> install_style_model(const fs::path& path, const ResourceBytes& bytes) {
    const fs::path staged = path.string() + ".download";
    TAVO_TRY_VOID(write_cached_style_resource(staged, bytes));
    auto valid = validate_packed_model(staged);
    std::error_code ec;
    if (valid.ok()) fs::rename(staged, path, ec);
    if (!valid.ok() || ec) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        if (!valid.ok()) {
            return std::move(valid).error().context("The downloaded model is not a style package");
        }
        return io_error(ec).context(
            fmt::format("Failed to install style model at path {}", path.string()));
    }
    return base::ok();
}

base::Result<ResourceBytes> read_cached_style_resource(const fs::path& path,
                                                       const base::Uuid& style_id) {
    auto failed = [&](const std::error_code& ec) -> base::Result<ResourceBytes> {
        return io_error(ec).context(
            fmt::format("Failed to read style resource from disk for style {} at path {}",
                        style_id.to_hyphenated(), path.string()));
    };
    // An empty file gives empty bytes, not an error.
    std::ifstream in(path, std::ios::binary);
    if (!in) return failed(std::error_code(errno, std::generic_category()));
    ResourceBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return failed(std::error_code(errno, std::generic_category()));
    return bytes;
}

std::shared_ptr<base::TaskHandle<void>> start_resource_fetching_task(
    const boost::asio::any_io_executor& runtime, ResourceFetchingTaskInputs inputs) {
    // run() works on this object across its awaits, so the closure shares ownership of it.
    auto task = std::make_shared<FetchingTask>(std::move(inputs));
    auto body = [task]() -> boost::asio::awaitable<void> { co_await task->run(); };
    return std::make_shared<base::TaskHandle<void>>(
        base::spawn_task(runtime, std::move(body), "style resource fetching"));
}

ResourceFetcher start_resource_fetcher(const boost::asio::any_io_executor& runtime,
                                       StyleResourceKind kind, StyleIndexReceiver index,
                                       std::shared_ptr<StyleResourceSource> source, fs::path root,
                                       std::shared_ptr<base::BlockingPool> blocking,
                                       base::StopToken stop) {
    auto [tx, rx] = base::mpsc::bounded<StyleResourceRequest>(kResourceQueueCapacity);
    // Filled by position, so the order here must match the struct's fields.
    ResourceFetchingTaskInputs inputs{kind,
                                      std::move(rx),
                                      std::move(index),
                                      std::move(source),
                                      std::move(root),
                                      std::move(blocking),
                                      std::move(stop)};
    return ResourceFetcher{std::move(tx), start_resource_fetching_task(runtime, std::move(inputs))};
}

}  // namespace tavo::edit::style
