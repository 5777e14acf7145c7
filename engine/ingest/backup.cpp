#include "engine/ingest/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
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
#include "os/volume_names.hpp"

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
    std::uint64_t refused = 0;  // of `failed`: names the destination refuses
    std::uint64_t consecutive_failures = 0;
    bool given_up = false;
};

enum class Outcome { Copied, TimedOut, Failed };

struct CopyResult {
    Outcome outcome = Outcome::Copied;
    std::string error;
    // The destination refuses the file's name: no later try can copy it there.
    bool name_refused = false;
};

std::optional<std::uint64_t> backup_size_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The files of this many photos' worth, at most, go to a destination together (in as many
// streams side by side as the import's copies).
constexpr std::size_t kFilesTogether = 256;

using CopyPairs = std::vector<std::pair<fs::path, fs::path>>;

// Copies to one destination, given up when they outlast the sum of their times (the copies
// then run on unawaited): each then counts as timed out.
asio::awaitable<std::vector<CopyResult>> copy_within(std::shared_ptr<FileCopier> copier,
                                                     CopyPairs copies,
                                                     std::chrono::steady_clock::duration timeout) {
    const std::size_t count = copies.size();
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto copy = copier->copy_all(std::move(copies));
    auto raced = co_await (std::move(copy) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return std::vector<CopyResult>(count, {Outcome::TimedOut, {}});
    auto& done = std::get<0>(raced);
    std::vector<CopyResult> out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i >= done.size()) {
            out.push_back({Outcome::Failed, "the copier gave no result"});
        } else if (!done[i].ok()) {
            out.push_back(
                {Outcome::Failed, done[i].error().chain(), os::is_name_refused(done[i].error())});
        } else {
            out.emplace_back();
        }
    }
    co_return out;
}

// A file of the photos handed over, with what its copies need.
struct Pending {
    std::string file;
    fs::path source;
    fs::path relative;
    std::chrono::steady_clock::duration timeout{};
};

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
        // What else the import has handed over joins it, so that the copies of these
        // files to each destination are made together.
        std::vector<BackupBatch> photos;
        std::size_t file_count = got->size();
        photos.push_back(std::move(*got));
        while (file_count < kFilesTogether) {
            auto more = run.batches.try_recv();
            if (!more.ok()) break;
            file_count += more->size();
            photos.push_back(std::move(*more));
        }
        peak_backlog = std::max(peak_backlog, run.batches.size());

        std::vector<Pending> files;
        for (const auto& photo : photos) {
            for (const auto& file : photo) {
                const fs::path source(file);
                auto relative = relative_to_project(source, run.project_folder);
                if (!relative) {
                    TAVO_WARN(kTarget, "Skipping backup of {}: not under the project folder {}",
                              file, run.project_folder.string());
                    continue;
                }
                files.push_back({file, source, std::move(*relative), {}});
            }
        }
        // The sizes, and which targets are the files themselves, looked up off the
        // executor: resolving a path reads every folder's link on the way.
        struct Looked {
            std::vector<std::optional<std::uint64_t>> sizes;
            std::vector<std::vector<bool>> onto_itself;  // per destination, per file
        };
        auto stat_job = [sources = files, destinations = run.destinations]() {
            Looked looked;
            for (const auto& f : sources) looked.sizes.push_back(backup_size_of(f.source));
            for (const auto& root : destinations) {
                auto& same = looked.onto_itself.emplace_back();
                for (const auto& f : sources)
                    same.push_back(same_file(f.source.native(), (root / f.relative).native()));
            }
            return looked;
        };
        auto looked =
            co_await base::run_blocking(*run.services.blocking, std::move(stat_job), "backup_stat");
        for (std::size_t i = 0; i < files.size(); ++i) {
            files[i].timeout = backup_timeout(run.services.options.base_timeout,
                                              looked.ok() ? looked->sizes[i] : std::nullopt);
        }

        // Per destination: which of the files it copies, and their copy.
        std::vector<std::vector<std::size_t>> copied_files(run.destinations.size());
        std::vector<std::optional<base::TaskHandle<std::vector<CopyResult>>>> copies(
            run.destinations.size());
        for (std::size_t d = 0; d < run.destinations.size(); ++d) {
            if (stats[d].given_up) {
                stats[d].failed += files.size();
                continue;
            }
            CopyPairs pairs;
            std::chrono::steady_clock::duration timeout{};
            for (std::size_t i = 0; i < files.size(); ++i) {
                auto target = run.destinations[d] / files[i].relative;
                const bool onto_itself = looked.ok()
                                             ? looked->onto_itself[d][i]
                                             : same_file(files[i].source.native(), target.native());
                if (onto_itself) continue;
                pairs.emplace_back(files[i].source, std::move(target));
                copied_files[d].push_back(i);
                timeout += files[i].timeout;
            }
            if (pairs.empty()) continue;
            copies[d] = base::spawn_task(
                executor, copy_within(run.services.copier, std::move(pairs), timeout),
                "backup_copy");
        }
        for (std::size_t d = 0; d < copies.size(); ++d) {
            if (!copies[d]) continue;
            auto joined = co_await base::async_join(*copies[d]);
            for (std::size_t k = 0; k < copied_files[d].size(); ++k) {
                const CopyResult r = !joined.ok()
                                         ? CopyResult{Outcome::Failed, joined.error().chain()}
                                         : (*joined)[k];
                if (r.outcome == Outcome::Copied) {
                    ++stats[d].succeeded;
                    stats[d].consecutive_failures = 0;
                    continue;
                }
                const auto& file = files[copied_files[d][k]];
                const auto target = run.destinations[d] / file.relative;
                if (r.outcome == Outcome::TimedOut) {
                    TAVO_WARN(
                        kTarget, "Timed out backing up {} to {} after {}", file.file,
                        target.string(),
                        std::chrono::duration_cast<std::chrono::duration<double>>(file.timeout));
                } else {
                    TAVO_WARN(kTarget, "Failed to back up {} to {}: {}", file.file, target.string(),
                              r.error);
                }
                if (r.name_refused) {
                    // The file's fault, not the destination's.
                    ++stats[d].failed;
                    ++stats[d].refused;
                    continue;
                }
                record_destination_failure(stats[d], run.destinations[d]);
            }
        }
        for (std::size_t p = 0; p < photos.size(); ++p) {
            ++drained;
            if (run.total_assets != 0 &&
                (run.total_assets < 100 || drained % (run.total_assets / 100) == 0)) {
                sse::notify_ingest_backup_status_changed(notifier, run.project_id,
                                                         counters(run, drained, stats), {},
                                                         sse::BackupStatus::Copying);
            }
        }
    }

    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t refused = 0;
    std::vector<std::string> failed_destinations;
    for (std::size_t d = 0; d < stats.size(); ++d) {
        succeeded += stats[d].succeeded;
        failed += stats[d].failed;
        refused += stats[d].refused;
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
        // A resume could not copy a file whose name is refused either: such failures alone
        // leave nothing to resume.
        auto settle = [settle = run.services.settle, whole = failed == refused]() {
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

asio::awaitable<std::vector<base::Result<void>>> FileCopier::copy_all(CopyPairs copies) {
    std::vector<base::Result<void>> out;
    for (auto& [source, target] : copies) out.push_back(co_await copy(source, target));
    co_return out;
}

namespace {

// The options of every backup copy: held before its rename where a test names it, and
// dropped from memory once on the disk, since a backup's copies are not read again.
os::CopyOptions backup_copy_options(const std::string& hold) {
    os::CopyOptions options;
    options.drop_written = true;
    if (hold.empty()) return options;
    options.before_rename = [prefix = "." + hold + ".part-"](const fs::path& temporary) {
        if (!temporary.filename().native().starts_with(prefix)) return;
        TAVO_WARN(kTarget, "Holding the backup copy {} before its rename, for a test",
                  temporary.string());
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    return options;
}

base::Result<void> make_parent(const fs::path& target) {
    if (!target.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return base::Error::format("{}: {}", ec.message(), target.parent_path().string());
    return {};
}

struct BackupName {
    fs::path path;
    bool present = false;  // the source's bytes lie there already: nothing to copy
    // Held until the copy has renamed its file there (empty when present).
    std::shared_ptr<os::NameClaim> claim;
};

// The first name, from the target on, that is free or holds the source's bytes already. A
// backup root may be shared (two imports at once, another card of the same names), or hold
// older copies: a file already there is never replaced; one with other bytes keeps its name
// and this copy takes the next. A free name is claimed before the disk is looked at, so no
// other copy of the engine takes a name the volume takes as this one meanwhile.
base::Result<BackupName> backup_name(const fs::path& source, const fs::path& target) {
    for (unsigned n = 0; n <= kMaxIngestSuffix; ++n) {
        const fs::path candidate = n == 0 ? target : suffixed_destination(target, n);
        auto claim = os::claim_name(candidate);
        const auto on_disk = os::entry_named(candidate);
        if (!on_disk) {
            if (!claim) continue;  // another copy is writing there
            return BackupName{candidate, false, std::make_shared<os::NameClaim>(std::move(*claim))};
        }
        claim.reset();
        TAVO_TRY(const bool same, os::same_contents(source, *on_disk));
        if (same) return BackupName{candidate, true, nullptr};
    }
    return base::Error::format("No free name for the backup of {} at {}", source.string(),
                               target.string());
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// The record of the backup's files that carry another name than the project's, one JSON
// object a line in the folder of the copies.
constexpr const char* kRenamedRecord = ".tavo-backup-names.jsonl";

// A copy stored under another name than the project's (another card's photo held it) is
// written down beside it, naming the project's file, so which photo a `_1` file of the
// backup is can always be told, also when the project's drive is gone.
void note_renamed(const fs::path& source, const fs::path& target, const fs::path& stored) {
    if (stored == target) return;
    TAVO_INFO(kTarget, "The backup of {} is stored as {}: {} holds another photo", source.string(),
              stored.string(), target.string());
    static std::mutex mu;
    std::lock_guard lock(mu);
    const fs::path record = stored.parent_path() / kRenamedRecord;
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        TAVO_WARN(kTarget, "Could not record the backup's name {} in {}: {}", stored.string(),
                  record.string(), std::strerror(errno));
        return;
    }
    const std::string line =
        fmt::format("{{\"photo\":{},\"stored_as\":{}}}\n", json_string(source.native()),
                    json_string(stored.filename().native()));
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (!written || ::fsync(fd) != 0)
        TAVO_WARN(kTarget, "Could not record the backup's name {} in {}", stored.string(),
                  record.string());
    ::close(fd);
}

// One file's copy under the first name free for it.
base::Result<void> copy_one(const fs::path& source, const fs::path& target,
                            const os::CopyOptions& options) {
    TAVO_TRY_VOID(make_parent(target));
    for (int taken_meanwhile = 0;;) {
        TAVO_TRY(const auto name, backup_name(source, target));
        if (name.present) return {};
        auto copied = os::copy_file_noreplace(source, name.path, options);
        if (copied.ok()) note_renamed(source, target, name.path);
        // Another writer took the name between the look and the rename: look again.
        if (!copied.ok() && os::is_destination_taken(copied.error()) && ++taken_meanwhile < 8)
            continue;
        return copied;
    }
}

}  // namespace

asio::awaitable<base::Result<void>> LocalFileCopier::copy(fs::path source, fs::path target) {
    auto job = [source = std::move(source), target = std::move(target),
                hold = hold_named_]() -> base::Result<void> {
        return copy_one(source, target, backup_copy_options(hold));
    };
    auto done = co_await base::run_blocking(blocking_, std::move(job), "backup_copy_file");
    co_return done;
}

asio::awaitable<std::vector<base::Result<void>>> LocalFileCopier::copy_all(CopyPairs copies) {
    struct Named {
        std::vector<base::Result<void>> results;
        std::vector<os::CopyRequest> requests;
        std::vector<std::size_t> request_of;
        // The names the requests take, held until the copies are renamed into place.
        std::vector<std::shared_ptr<os::NameClaim>> claims;
        std::vector<std::pair<std::size_t, std::size_t>> twins;  // a copy, and the one it repeats
    };
    // The names first, each claimed, so no two requests (nor any other copy of the engine)
    // take names the volume takes as one.
    auto name_job = [copies]() {
        Named named;
        named.results.resize(copies.size());
        // A file the batch names twice (two photos of one file) is copied once.
        std::map<std::pair<fs::path, fs::path>, std::size_t> asked;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            const auto& [source, target] = copies[i];
            if (auto first = asked.find(copies[i]); first != asked.end()) {
                named.twins.emplace_back(i, first->second);
                continue;
            }
            asked.emplace(copies[i], i);
            auto made = make_parent(target);
            if (!made.ok()) {
                named.results[i] = std::move(made).error();
                continue;
            }
            auto name = backup_name(source, target);
            if (!name.ok()) {
                named.results[i] = std::move(name).error();
            } else if (!name->present) {
                named.requests.push_back({source, name->path});
                named.request_of.push_back(i);
                named.claims.push_back(std::move(name->claim));
            }
        }
        return named;
    };
    auto named = co_await base::run_blocking(blocking_, std::move(name_job), "backup_names");
    if (!named.ok()) co_return std::vector<base::Result<void>>(copies.size(), named.error());

    // Each request holds a name of its own: the copies go in a few streams side by side.
    const auto& requests = named->requests;
    const std::size_t streams = std::min(kCopyStreams, requests.size());
    std::vector<base::TaskHandle<std::vector<base::Result<void>>>> jobs;
    for (std::size_t s = 0; s < streams; ++s) {
        std::vector<os::CopyRequest> part(
            requests.begin() + static_cast<std::ptrdiff_t>(requests.size() * s / streams),
            requests.begin() + static_cast<std::ptrdiff_t>(requests.size() * (s + 1) / streams));
        jobs.push_back(blocking_.submit(
            [part = std::move(part), hold = hold_named_]() {
                return os::copy_files_noreplace(part, backup_copy_options(hold));
            },
            "backup_copy_files"));
    }
    std::vector<base::Result<void>> copied;
    for (auto& job : jobs) {
        auto done = co_await base::async_join(job);
        if (!done.ok()) co_return std::vector<base::Result<void>>(copies.size(), done.error());
        for (auto& r : *done) copied.push_back(std::move(r));
    }

    std::vector<std::size_t> again;
    for (std::size_t k = 0; k < copied.size(); ++k) {
        const auto i = named->request_of[k];
        if (!copied[k].ok() && os::is_destination_taken(copied[k].error())) {
            again.push_back(i);
        } else {
            if (copied[k].ok())
                note_renamed(copies[i].first, copies[i].second, requests[k].destination);
            named->results[i] = std::move(copied[k]);
        }
    }
    named->claims.clear();
    if (!again.empty()) {
        auto retry = [copies, again, hold = hold_named_]() {
            std::vector<base::Result<void>> out;
            for (const auto i : again)
                out.push_back(
                    copy_one(copies[i].first, copies[i].second, backup_copy_options(hold)));
            return out;
        };
        auto retried = co_await base::run_blocking(blocking_, std::move(retry), "backup_copy_file");
        for (std::size_t k = 0; k < again.size(); ++k) {
            named->results[again[k]] =
                retried.ok() ? std::move((*retried)[k]) : base::Result<void>(retried.error());
        }
    }
    for (const auto& [twin, first] : named->twins) named->results[twin] = named->results[first];
    co_return std::move(named->results);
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
