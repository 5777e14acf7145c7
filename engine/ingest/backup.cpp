#include "engine/ingest/backup.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/ingest/ingest_asset.hpp"
#include "engine/ingest/project_paths.hpp"
#include "engine/ingest/transfers.hpp"
#include "engine/sse/ingest_events.hpp"
#include "os/fs.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kTarget = "tavo_revera_engin::ingest::backup";
constexpr std::uint64_t kGiveUpAfter = 3;

struct DestinationStats {
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t consecutive_failures = 0;
    bool given_up = false;
};

enum class Outcome { Copied, TimedOut, Failed };

struct CopyResult {
    Outcome outcome = Outcome::Copied;
    std::string error;
};

std::optional<std::uint64_t> backup_size_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// One copy, given up when it outlasts its time (the copy itself then runs on unawaited).
asio::awaitable<CopyResult> copy_within(std::shared_ptr<FileCopier> copier, fs::path source,
                                        fs::path target,
                                        std::chrono::steady_clock::duration timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto copy = copier->copy(std::move(source), std::move(target));
    auto raced = co_await (std::move(copy) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return CopyResult{Outcome::TimedOut, {}};
    auto& done = std::get<0>(raced);
    if (!done.ok()) co_return CopyResult{Outcome::Failed, done.error().chain()};
    co_return CopyResult{};
}

struct Run {
    BackupServices services;
    base::Uuid project_id;
    fs::path project_folder;
    std::vector<fs::path> destinations;
    std::uint64_t total_assets = 0;
    base::mpsc::Receiver<BackupBatch> batches;
    CancelToken own_stop;
    std::shared_ptr<std::atomic<bool>> superseded;
    std::optional<CancelToken> previous_done;
    base::Uuid backup_id;
};

sse::BackupCounters counters(const Run& run, std::uint64_t backed_up,
                             const std::vector<DestinationStats>& stats) {
    std::uint64_t failed = 0;
    for (const auto& s : stats) failed += s.failed;
    return {backed_up, failed, run.total_assets, run.destinations.size()};
}

void record_destination_failure(DestinationStats& s, const fs::path& root) {
    ++s.failed;
    ++s.consecutive_failures;
    if (s.consecutive_failures >= kGiveUpAfter && !s.given_up) {
        s.given_up = true;
        TAVO_WARN(kTarget,
                  "Giving up on backup destination {} after {} consecutive failures; skipping it "
                  "for the rest of this backup",
                  root.string(), kGiveUpAfter);
    }
}

asio::awaitable<void> run_backup(Run run) {
    if (run.previous_done) co_await base::async_wait(run.previous_done->stop_token());
    const auto& notifier = *run.services.notifier;
    TAVO_INFO(kTarget,
              "Starting background backup of {} asset(s) for project {} into {} destination(s)",
              run.total_assets, run.project_id, run.destinations.size());
    std::vector<DestinationStats> stats(run.destinations.size());
    if (!run.superseded->load(std::memory_order_acquire)) {
        sse::notify_ingest_backup_status_changed(notifier, run.project_id, counters(run, 0, stats),
                                                 {}, sse::BackupStatus::Copying);
    }
    std::uint64_t drained = 0;
    std::size_t peak_backlog = 0;
    bool cancelled = false;
    const auto started = std::chrono::steady_clock::now();
    const auto stop = run.own_stop.stop_token();
    auto executor = co_await asio::this_coro::executor;

    while (true) {
        if (run.own_stop.is_cancelled()) {
            cancelled = true;
            break;
        }
        auto got = run.batches.try_recv();
        if (got.status() == base::RecvStatus::Closed) break;
        if (!got.ok()) {
            // Waits without taking anything, so a stop that wins loses no batch.
            co_await (base::async_wait_ready(run.batches) || base::async_wait(stop));
            continue;
        }
        peak_backlog = std::max(peak_backlog, run.batches.size());
        bool whole = true;
        for (const auto& file : *got) {
            if (run.own_stop.is_cancelled()) {
                cancelled = true;
                whole = false;
                break;
            }
            const fs::path source(file);
            const auto relative = relative_to_project(source, run.project_folder);
            if (!relative) {
                TAVO_WARN(kTarget, "Skipping backup of {}: not under the project folder {}", file,
                          run.project_folder.string());
                continue;
            }
            auto stat_job = [source]() { return backup_size_of(source); };
            auto size = co_await base::run_blocking(*run.services.blocking, std::move(stat_job),
                                                    "backup_stat");
            const auto timeout =
                backup_timeout(run.services.options.base_timeout, size.ok() ? *size : std::nullopt);

            std::vector<std::optional<base::TaskHandle<CopyResult>>> copies(
                run.destinations.size());
            std::vector<fs::path> targets(run.destinations.size());
            for (std::size_t d = 0; d < run.destinations.size(); ++d) {
                if (stats[d].given_up) {
                    ++stats[d].failed;
                    continue;
                }
                targets[d] = run.destinations[d] / *relative;
                if (same_file(source.native(), targets[d].native())) continue;
                copies[d] = base::spawn_task(
                    executor, copy_within(run.services.copier, source, targets[d], timeout),
                    "backup_copy");
            }
            for (std::size_t d = 0; d < copies.size(); ++d) {
                if (!copies[d]) continue;
                auto joined = co_await base::async_join(*copies[d]);
                const CopyResult r =
                    joined.ok() ? *joined : CopyResult{Outcome::Failed, joined.error().chain()};
                if (r.outcome == Outcome::Copied) {
                    ++stats[d].succeeded;
                    stats[d].consecutive_failures = 0;
                    continue;
                }
                if (r.outcome == Outcome::TimedOut) {
                    TAVO_WARN(kTarget, "Timed out backing up {} to {} after {}", file,
                              targets[d].string(),
                              std::chrono::duration_cast<std::chrono::duration<double>>(timeout));
                } else {
                    TAVO_WARN(kTarget, "Failed to back up {} to {}: {}", file, targets[d].string(),
                              r.error);
                }
                record_destination_failure(stats[d], run.destinations[d]);
            }
        }
        if (!whole) break;
        ++drained;
        if (run.total_assets != 0 &&
            (run.total_assets < 100 || drained % (run.total_assets / 100) == 0)) {
            sse::notify_ingest_backup_status_changed(notifier, run.project_id,
                                                     counters(run, drained, stats), {},
                                                     sse::BackupStatus::Copying);
        }
    }

    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::vector<std::string> failed_destinations;
    for (std::size_t d = 0; d < stats.size(); ++d) {
        succeeded += stats[d].succeeded;
        failed += stats[d].failed;
        if (stats[d].failed != 0) failed_destinations.push_back(run.destinations[d].string());
    }
    const auto status = cancelled        ? sse::BackupStatus::Interrupted
                        : failed == 0    ? sse::BackupStatus::Complete
                        : succeeded == 0 ? sse::BackupStatus::Failed
                                         : sse::BackupStatus::CompletedWithErrors;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    TAVO_INFO(kTarget,
              "Background backup for project {} ended {}: {}/{} asset(s) drained, {} file "
              "copy/copies succeeded, {} failed, peak queue backlog {}, took {:.1f}s",
              run.project_id, sse::backup_status_name(status), drained, run.total_assets, succeeded,
              failed, peak_backlog, took);

    if (!cancelled && run.services.settle) {
        auto settle = [settle = run.services.settle, whole = failed == 0]() {
            return settle(whole);
        };
        auto settled =
            co_await base::run_blocking(*run.services.blocking, std::move(settle), "backup_settle");
        if (!settled.ok())
            TAVO_WARN(kTarget, "Could not store the end of the backup for project {}: {}",
                      run.project_id, settled.error().chain());
    }

    auto table = co_await run.services.running->lock();
    table.clear_backup(run.project_id, run.backup_id);
    if (!run.superseded->load(std::memory_order_acquire)) {
        sse::notify_ingest_backup_status_changed(
            notifier, run.project_id, counters(run, cancelled ? drained : run.total_assets, stats),
            failed_destinations, status);
    }
}

}  // namespace

std::chrono::steady_clock::duration backup_timeout(std::chrono::steady_clock::duration base,
                                                   std::optional<std::uint64_t> size) {
    if (!size) return base;
    return base + std::chrono::seconds(*size / (1024 * 1024));
}

asio::awaitable<base::Result<void>> LocalFileCopier::copy(fs::path source, fs::path target) {
    auto job = [source = std::move(source), target = std::move(target),
                hold = hold_named_]() -> base::Result<void> {
        if (target.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec)
                return base::Error::format("{}: {}", ec.message(), target.parent_path().string());
        }
        os::CopyOptions options;
        if (!hold.empty() && target.filename() == hold) {
            options.before_rename = [](const fs::path& temporary) {
                TAVO_WARN(kTarget, "Holding the backup copy {} before its rename, for a test",
                          temporary.string());
                while (true) std::this_thread::sleep_for(std::chrono::hours(1));
            };
        }
        // A backup root may be shared, or hold older copies: a file already there is never
        // replaced; one with the source's bytes is this file's earlier copy, any other keeps
        // its name and this copy takes the next free one.
        int taken_meanwhile = 0;
        for (unsigned n = 0; n <= kMaxIngestSuffix;) {
            const fs::path candidate = n == 0 ? target : suffixed_destination(target, n);
            if (backup_size_of(candidate)) {
                auto same = os::same_contents(source, candidate);
                if (!same.ok()) return std::move(same).error();
                if (*same) return {};
                ++n;
                continue;
            }
            auto copied = os::copy_file_noreplace(source, candidate, options);
            // Another writer took the name between the look and the rename: look again.
            if (!copied.ok() && os::is_destination_taken(copied.error()) && ++taken_meanwhile < 8)
                continue;
            return copied;
        }
        return base::Error::format("No free name for the backup of {} at {}", source.string(),
                                   target.string());
    };
    auto done = co_await base::run_blocking(blocking_, std::move(job), "backup_copy_file");
    co_return done;
}

std::optional<BackupStart> start_background_backup(
    const BackupServices& services, RunningIngestions::Locked& table, const base::Uuid& project_id,
    fs::path project_folder, std::uint64_t total_assets, std::vector<fs::path> destinations) {
    if (destinations.empty()) return std::nullopt;
    auto [tx, rx] = base::mpsc::unbounded<BackupBatch>();
    CancelToken done;
    auto superseded = std::make_shared<std::atomic<bool>>(false);
    const base::Uuid backup_id = base::Uuid::new_v4();

    auto& entry = table.map()[project_id];
    std::optional<CancelToken> previous_done;
    CancelToken stop;
    if (entry.backup) {
        entry.backup->superseded->store(true, std::memory_order_release);
        stop = entry.backup->stop;
        previous_done = entry.backup->done;
    }
    CancelToken own_stop = stop.child();
    entry.backup = BackupHandle{stop, superseded, done, backup_id};

    Run run{services,
            project_id,
            std::move(project_folder),
            std::move(destinations),
            total_assets,
            std::move(rx),
            own_stop,
            superseded,
            previous_done,
            backup_id};
    // The guard lives with the task's callable, so `done` is cancelled however the task
    // ends, also when it is dropped unstarted at shutdown.
    auto body = [run = std::move(run),
                 guard = std::make_shared<CancelToken::DropGuard>(done.drop_guard())]() mutable {
        return run_backup(std::move(run));
    };
    (void)base::spawn_task(services.executor, std::move(body), "ingest_backup");
    return BackupStart{std::move(tx), own_stop};
}

asio::awaitable<void> stop_backup(const BackupHandle& backup) {
    backup.stop.cancel();
    co_await base::async_wait(backup.done.stop_token());
}

}  // namespace tavo::engine::ingest
