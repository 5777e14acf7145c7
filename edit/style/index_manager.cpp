/*
 * Keeps one index document in step between a remote host, a file on disk and a publishing channel.
 * A single coroutine, run, loads the file and then loops over timed refreshes, each of which
 * checks the age of the file, downloads, saves and publishes in that order. File and network work
 * goes to the blocking pool as jobs that return results, while the published version number is
 * read and written only in the coroutine. Failures of a load, download or save end that step
 * alone, and the loop goes on.
 */
#include "edit/style/index_manager.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"

namespace tavo::edit::style {
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Gives file errors one form, the message followed by the number; a missing file on Linux reads
// "No such file or directory (os error 2)".
base::Error index_io_error(const std::error_code& ec) {
    return base::Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// Binary mode hands the parser the bytes exactly as stored. An empty file gives an empty string
// here, not an error.
base::Result<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return index_io_error(std::error_code(errno, std::generic_category()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return index_io_error(std::error_code(errno, std::generic_category()));
    return bytes;
}

// Written under a temporary name and renamed, so a reader never sees half a document.
base::Result<void> write_whole_file(const fs::path& path, const std::string& bytes) {
    // The temporary file stands beside the target, "index.json.tmp" for "index.json", so the
    // rename stays within one directory and replaces the old file in a single step. Until then the
    // old index is untouched.
    const fs::path temporary = path.string() + ".tmp";
    std::error_code ec;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return index_io_error(std::error_code(errno, std::generic_category()));
        // Done while the file is still empty, before any content goes in.
        base::make_private(temporary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing pushes buffered bytes out now, so that a full disk, for instance, shows in the
        // stream test below and not after the rename.
        out.flush();
        if (!out) {
            const auto e = index_io_error(std::error_code(errno, std::generic_category()));
            fs::remove(temporary, ec);
            return e;
        }
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        // The error is built before the clean-up because remove reuses ec and would overwrite the
        // cause.
        const auto e = index_io_error(ec);
        fs::remove(temporary, ec);
        return e;
    }
    return base::ok();
}

}  // namespace

// The version is read before the index is moved away. It is kept for is_fresh, so a copy loaded
// from disk and a downloaded one count alike.
void StyleIndexManager::publish(DownloadableStyleIndex index) {
    const auto version = index.version;
    publisher_.send(std::move(index));
    published_version_ = version;
}

boost::asio::awaitable<void> StyleIndexManager::load_from_disk() {
    std::error_code ec;
    (void)fs::status(index_path_, ec);
    // With no file there is nothing to report: published_version_ stays 0, which makes is_fresh
    // answer false at the first tick.
    if (ec || !fs::exists(index_path_, ec)) co_return;
    auto job = [path = index_path_]() -> base::Result<DownloadableStyleIndex> {
        auto bytes = read_whole_file(path);
        if (!bytes.ok())
            return std::move(bytes).error().context("Failed to read downloaded model index");
        auto index = read_style_index(*bytes);
        if (!index.ok()) {
            return std::move(index).error().context("Failed to parse downloaded model index");
        }
        return index;
    };
    auto loaded = co_await base::run_blocking(*blocking_, std::move(job), "style index load");
    // A copy that cannot be used is ignored: the first tick downloads a new one.
    if (!loaded.ok()) co_return;
    TAVO_INFO(kIndexTarget, "Loaded existing model index from disk");
    publish(std::move(loaded).value());
}

// Needs both a recent enough version already published and a young file. With the default timing,
// version 17 saved 29 minutes ago is fresh, while the same file at exactly 30 minutes, or version
// 16 at any age, is not. A file whose time cannot be read counts as stale.
boost::asio::awaitable<bool> StyleIndexManager::is_fresh() {
    if (published_version_ < kFreshVersion) co_return false;
    auto job = [path = index_path_]() -> base::Result<fs::file_time_type> {
        std::error_code ec;
        const auto t = fs::last_write_time(path, ec);
        if (ec) return index_io_error(ec);
        return t;
    };
    auto modified = co_await base::run_blocking(*blocking_, std::move(job), "style index stat");
    if (!modified.ok()) co_return false;
    const auto now = fs::file_time_type::clock::now();
    if (*modified > now) co_return true;  // a time in the future counts as fresh
    co_return now - *modified < timing_.fresh_age;
}

// The job holds index by reference, so the caller must keep it alive and unchanged until this
// coroutine finishes; refresh does so by awaiting it. A failure is only logged, and the caller
// still publishes.
boost::asio::awaitable<void> StyleIndexManager::save(const DownloadableStyleIndex& index) {
    auto job = [path = index_path_, &index]() -> base::Result<void> {
        std::error_code ec;
        if (path.has_parent_path()) {
            (void)fs::status(path.parent_path(), ec);
            if (ec) fs::create_directories(path.parent_path(), ec);  // the write reports it
        }
        auto bytes = write_style_index(index);
        if (!bytes.ok()) {
            return std::move(bytes).error().context(
                "Failed to serialize downloadable model index to a file");
        }
        auto written = write_whole_file(path, *bytes);
        if (!written.ok()) {
            return std::move(written).error().context("Failed to write downloadable model index");
        }
        return base::ok();
    };
    auto saved = co_await base::run_blocking(*blocking_, std::move(job), "style index save");
    if (!saved.ok()) {
        TAVO_WARN(kIndexTarget, "Error saving new model index: {}", saved.error().chain());
    }
}

boost::asio::awaitable<void> StyleIndexManager::refresh() {
    // Awaited before the test: some optimising compilers mishandle a co_await inside a condition.
    if (const auto fresh = co_await is_fresh(); fresh) co_return;
    auto url = resolve_url(styles_base_url_, "index.json");
    base::Result<DownloadableStyleIndex> downloaded = base::Error("not downloaded");
    if (!url.ok()) {
        downloaded = std::move(url).error().context("Failed to fetch model index from remote host");
    } else {
        // A client of its own for this one request, without the proxy of the resource
        // downloads; its time-outs keep one stalled connection from stopping every refresh.
        auto abort = std::make_shared<std::atomic<bool>>(false);
        // The job owns copies of the address, the timing and a share of the flag, so it uses
        // nothing from this coroutine's frame while it runs on a pool thread.
        auto job = [u = *url, abort, timing = timing_]() -> base::Result<DownloadableStyleIndex> {
            auto client = HttpGetClient::create(
                HttpGetOptions{std::nullopt, timing.connect_timeout, timing.total_timeout});
            if (!client.ok()) {
                return std::move(client).error().context(
                    "Failed to fetch model index from remote host");
            }
            auto response = (*client)->get(u, false, abort.get());
            if (!response.ok()) {
                return std::move(response).error().context(
                    "Failed to fetch model index from remote host");
            }
            if (!response->body.ok()) {
                return std::move(response->body)
                    .error()
                    .context("Failed to convert index response to byte data");
            }
            auto index = read_style_index(*response->body);
            if (!index.ok())
                return std::move(index).error().context("Failed to parse new model index");
            return index;
        };
        auto download = base::run_blocking(*blocking_, std::move(job), "style index download");
        // Whichever side finishes first decides: index 0 carries the download's result, index 1
        // means that a stop fired.
        auto raced = co_await (std::move(download) || wait_stopped());
        if (raced.index() == 1) {
            abort->store(true);
            co_return;  // stopped: nothing is saved or published
        }
        downloaded = std::move(std::get<0>(raced));
    }
    // The file and the index published earlier stay as they are, and the next attempt comes with
    // the next tick.
    if (!downloaded.ok()) {
        TAVO_WARN(kIndexTarget, "Failed to download model index: {}", downloaded.error().chain());
        co_return;
    }
    TAVO_INFO(kIndexTarget, "Replaced model index with latest from remote");
    // Saving comes first, so after a successful save the new file is already in place when
    // receivers learn of the index. The save is not raced against a stop; run notices one when
    // refresh returns.
    co_await save(*downloaded);
    publish(std::move(downloaded).value());
}

bool StyleIndexManager::stopped() const {
    return stop_.stop_requested() || program_stop_.stop_requested();
}

boost::asio::awaitable<void> StyleIndexManager::wait_stopped() const {
    co_await (base::async_wait(stop_) || base::async_wait(program_stop_));
}

// Taking the shared pointer by value keeps the manager alive for as long as the coroutine runs.
boost::asio::awaitable<void> StyleIndexManager::run(std::shared_ptr<StyleIndexManager> self) {
    const auto ex = co_await boost::asio::this_coro::executor;
    co_await self->load_from_disk();
    // The steady clock is CLOCK_MONOTONIC, which stands still while the machine sleeps.
    // Deadlines follow each other by the interval, so ticks missed while busy come back to
    // back.
    boost::asio::steady_timer timer(ex);
    // Starting at the current time makes the first tick due at once.
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        // When a deadline has already passed, the timer and a stop could both be ready; testing
        // here first lets the stop win.
        if (self->stopped()) co_return;
        timer.expires_at(deadline);
        auto waited =
            co_await (timer.async_wait(boost::asio::use_awaitable) || self->wait_stopped());
        if (waited.index() == 1) co_return;
        // Advanced before the refresh and from the old deadline, so the work adds no drift: with
        // the default hour, a tick at 12:00 whose refresh lasts until 12:02 is followed by one at
        // 13:00.
        deadline += self->timing_.refresh_interval;
        co_await self->refresh();
    }
}

}  // namespace tavo::edit::style
