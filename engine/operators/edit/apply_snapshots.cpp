/*
 * Applies named edit snapshots to photos of a Lightroom catalog as a background job.
 * `start_apply_snapshots` cancels a run in progress, claims the runner and spawns
 * `run_apply_snapshots_task`, which drives one `ApplySnapshotsRun` under the job lock. The run
 * matches the requested files to catalog images by name and size, after polling for an import or
 * from what is already there, then chooses a snapshot per image and sends a single command to the
 * plug-in, turning its state reports into progress events. The runner's shared `cancelled` flag is
 * how a new start or a cancel reaches the steps before that command.
 */
#include "engine/operators/edit/apply_snapshots.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/operators/edit/asset_style_lookup.hpp"
#include "engine/operators/edit/job_context.hpp"
#include "engine/operators/edit/queue_count.hpp"
#include "engine/sse/edit_events.hpp"
#include "xmp/summary.hpp"

namespace tavo::engine::operators::edit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;  // NOLINT
using nlohmann::json;
using rurerizivo::lrcat_query::LrcatImportedFile;
using sse::SnapshotsState;

constexpr const char* kTarget = "tavo_revera_engin::operators::edit::apply_snapshots";
// Also compared with the message of a failed query in `imported_since`, so that an error already
// carrying this text is not wrapped in it a second time.
constexpr const char* kImportedFilesFailed = "Failed to get imported files from Lightroom catalog";
// Consecutive looks at empty import queues after which the editor is taken to be done.
constexpr int kEmptyQueueChecks = 5;

// Escapes just the quote and the backslash, so a"b becomes "a\"b" and control characters pass
// through unchanged. That suits log text; it is not a JSON encoder.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Analytics never decide the outcome of a job: without a client this does nothing, and a failed
// send ends as a warning.
void send_analytics(const EditJobRunner& runner, std::string_view topic, json data) {
    if (!runner.analytics) return;
    auto sent = runner.analytics->send_event(topic, std::move(data));
    if (!sent.ok()) {
        TAVO_WARN(kTarget, "Failed to send {} analytics event: {}", topic, sent.error().chain());
    }
}

// The share of `total` that `percent` stands for, rounded down; nothing for a negative or
// undefined percentage.
std::uint64_t processed_of(double percent, std::uint64_t total) {
    // For example 33.4 percent of 10 files is 3.34, which gives 3.
    const double value = percent * static_cast<double>(total) / 100.0;
    // Written as a negation because a comparison with NaN is false: `value <= 0` would let NaN
    // through to the cast below.
    if (!(value > 0)) return 0;
    // Casting a double that does not fit the integer type is undefined behaviour, so such values
    // are caught first and answered with `total`.
    if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return total;
    return static_cast<std::uint64_t>(value);
}

// Same catalog: the same text, or the same path component by component.
bool same_catalog(const std::string& requested, const std::string& open) {
    if (requested == open) return true;
    // Works on the text alone, without touching the disk: /a/./b.lrcat equals /a/b.lrcat, but a
    // symbolic link and its target remain different catalogs.
    return fs::path(requested).lexically_normal() == fs::path(open).lexically_normal();
}

// Blocking: the size of every requested file that can be read, stopping at a cancel.
base::Result<FileSizes> read_file_sizes(const std::vector<base::RequestPath>& requested,
                                        const std::atomic<bool>& cancelled) {
    FileSizes sizes;
    for (const auto& checked : requested) {
        // Looked at before each file, so a cancel takes effect after at most one more read. The
        // sizes gathered so far are dropped with the error.
        if (cancelled.load()) return base::Error(kApplySnapshotsCancelled);
        const fs::path file(checked.str());
        std::error_code ec;
        const auto size = fs::file_size(file, ec);  // follows symbolic links
        // An unreadable file is left out instead of failing the read, so the result can hold fewer
        // entries than were requested. `wait_for_import` relies on that difference to lower the
        // number of images it waits for.
        if (ec) {
            TAVO_WARN(kTarget, "Could not read file metadata, skipping: {} ({})", file.string(),
                      ec.message());
            continue;
        }
        sizes.emplace(file, static_cast<std::uint64_t>(size));
    }
    return sizes;
}

// The file sizes of an import wait, read once: by a background task while the job waits for
// the first import, or by the job itself when it gets there first.
struct FileSizeCell {
    // One permit, held across the whole read. A second caller waits here instead of reading the
    // files again, and finds the value once the permit is free.
    std::shared_ptr<base::AsyncSemaphore> fill = base::AsyncSemaphore::make(1);
    // Guards `value` alone and is held for a copy at a time, never across a co_await; the long
    // wait belongs to `fill`.
    std::mutex mu;
    // Empty until a read has ended. A failure is stored like a success, so a failed read is not
    // tried again.
    std::optional<base::Result<FileSizes>> value;

    // Returns a copy without waiting for a read in progress, which lets the polling loop look for
    // an early failure without being held up.
    std::optional<base::Result<FileSizes>> peek() {
        std::lock_guard lock(mu);
        return value;
    }
    asio::awaitable<base::Result<FileSizes>> get(base::BlockingPool& blocking,
                                                 std::vector<base::RequestPath> files,
                                                 std::shared_ptr<std::atomic<bool>> cancelled) {
        auto permit = co_await fill->acquire();
        // Has to be looked at after the permit is taken: the value may have been filled while this
        // caller was waiting.
        if (auto held = peek()) co_return *held;
        // Named before the co_await: some optimising compilers destroy the captures of a lambda
        // written inside a co_await expression twice.
        auto job = [files = std::move(files), cancelled] {
            return read_file_sizes(files, *cancelled);
        };
        auto read =
            co_await base::run_blocking(blocking, std::move(job), "apply snapshots file sizes");
        // A failure of the read and one of the blocking pool are folded into one result, so
        // callers have a single error to handle.
        base::Result<FileSizes> result =
            read.ok() ? std::move(*read) : base::Result<FileSizes>(std::move(read).error());
        {
            // Stored before the permit is released at the end of the function, so the next holder
            // of the permit is sure to see it.
            std::lock_guard lock(mu);
            value = result;
        }
        co_return result;
    }
};

// Gives ["a", "b"] for two files and [] for none, for log lines and `debug_text`.
std::string json_files(const std::vector<base::RequestPath>& files) {
    std::string out = "[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(files[i].str());
    }
    return out + "]";
}

// The job's own steps up to its outcome; a failure ends the run with its record and event.
class ApplySnapshotsRun {
  public:
    // `runner` is moved into the member first, which is why the notifier takes its events from
    // `runner_` and not from the parameter.
    ApplySnapshotsRun(EditJobRunner runner, std::shared_ptr<base::BlockingPool> blocking,
                      ApplySnapshotParameters parameters, ApplySnapshotsTimings timings)
        : runner_(std::move(runner)),
          notifier_(runner_.events, base::StopToken{}),
          blocking_(std::move(blocking)),
          parameters_(std::move(parameters)),
          timings_(timings) {}

    // Failures are returned, not handled here: the task that calls this passes the error to
    // `fail`. The order is to announce the start, find the images, then apply. The flag is looked
    // at before the search and again after it.
    asio::awaitable<base::Result<void>> run() {
        TAVO_INFO(kTarget, "Applying edit snapshots '{}' to files: {}", parameters_.snapshot_name,
                  json_files(parameters_.files));
        std::optional<base::Uuid> id;
        {
            // The id is copied inside its own scope so that the mutex is released long before the
            // first co_await; holding it across a suspension would block others who need the slot.
            std::lock_guard lock(runner_.current_task->mu);
            id = runner_.current_task->value;
        }
        if (!id) co_return base::Error("Task UUID should be set while running");
        id_ = id->to_hyphenated();
        progress_.id = id_;
        progress_.state = SnapshotsState::Starting;
        publish();

        std::vector<std::string> files_text;
        files_text.reserve(parameters_.files.size());
        for (const auto& f : parameters_.files) files_text.push_back(f.str());
        // Sent before the first look at the cancel flag, so a run cancelled at once still reports
        // its start. A missing timeout is sent as null, and a missing `wait_for_import` as true,
        // the same default the branch below takes.
        send_analytics(runner_, "apply_snapshots_started",
                       json{{"task_id", id_},
                            {"snapshot_name", parameters_.snapshot_name},
                            {"file_count", parameters_.files.size()},
                            {"files", files_text},
                            {"catalog_path", parameters_.catalog_path.str()},
                            {"timeout", parameters_.timeout ? json(*parameters_.timeout) : json()},
                            {"wait_for_import", parameters_.wait_for_import.value_or(true)}});
        if (runner_.cancelled->load()) co_return base::Error(kApplySnapshotsCancelled);
        // Both ways of finding images dereference the pool, so its absence has to end the run
        // before either is entered.
        if (!blocking_) co_return base::Error("The edit operator has no blocking pool");

        ImportMatches matches;
        // Awaited in a branch of its own: some optimising compilers break a co_await inside a
        // conditional operator.
        std::optional<base::Result<void>> awaited;
        if (parameters_.wait_for_import.value_or(true)) {
            awaited.emplace(co_await wait_for_import(matches));
        } else {
            awaited.emplace(co_await find_imported(matches));
        }
        auto found = std::move(*awaited);
        if (!found.ok()) co_return found;
        // The last look at the flag in this run. Once the command is on its way, a cancel shows up
        // as the Cancelled status in the plug-in's answer.
        if (runner_.cancelled->load()) co_return base::Error(kApplySnapshotsCancelled);
        co_return co_await apply_in_lightroom(matches);
    }

    // Takes the id as an argument because `id_` may still be empty: the run can fail before
    // setting it, or never start when the job lock gives no permit.
    void fail(const base::Error& error, const base::Uuid& started_id) {
        const auto text = error.chain();
        TAVO_ERROR(kTarget, "Failed to apply edit snapshots: {}", text);
        // A fresh record rather than `progress_`, so totals and counts from a half-done run do not
        // appear beside the error.
        sse::ApplySnapshotsProgress record;
        record.id = started_id.to_hyphenated();
        record.state = SnapshotsState::Completed;
        record.error = text;
        sse::notify_apply_snapshots_progress(notifier_, record);
        // A cancel is told from other failures by its text. The wording of the cancel errors is
        // therefore part of the logic: without this lowercase word in the chain, no cancelled
        // event is sent.
        if (text.find("cancelled") != std::string::npos) {
            send_analytics(runner_, "apply_snapshots_cancelled",
                           json{{"task_id", record.id},
                                {"snapshot_name", parameters_.snapshot_name},
                                {"file_count", parameters_.files.size()},
                                {"reason", text}});
        }
    }

  private:
    // Sends the whole of `progress_`, so a field set by an earlier step goes out again with each
    // later event until it is overwritten.
    void publish() { sse::notify_apply_snapshots_progress(notifier_, progress_); }

    // The catalog query runs on the blocking pool, and its job owns its copy of the path, so
    // nothing on the worker thread refers back to this object.
    asio::awaitable<base::Result<std::vector<LrcatImportedFile>>> imported_since(
        base::Timestamp since) {
        fs::path catalog(parameters_.catalog_path.str());
        // Named first: inside a co_await, some optimising compilers destroy a lambda's captures
        // twice.
        auto job = [catalog = std::move(catalog), since] {
            return rurerizivo::lrcat_query::get_imported_files(catalog, since);
        };
        auto listed = co_await base::run_blocking(*blocking_, std::move(job),
                                                  "apply snapshots imported files");
        // A failed query and a blocking task that died both end here.
        if (!listed.ok()) {
            base::Error error = std::move(listed).error();
            // Adds the context once: a different message gets it as an outer layer, while an error
            // already saying exactly this is passed on unchanged.
            if (error.message() != kImportedFilesFailed) {
                error = std::move(error).context(kImportedFilesFailed);
            }
            co_return error;
        }
        co_return std::move(*listed);
    }

    // One pass without polling, for files that are expected to be in the catalog already. Fewer
    // matches than files, or none, is no error here; the counts go to the log and the run
    // continues with what was found.
    asio::awaitable<base::Result<void>> find_imported(ImportMatches& matches) {
        TAVO_INFO(kTarget, "Skipping import wait, querying catalog for existing files: {}",
                  parameters_.catalog_path.str());
        auto files = parameters_.files;
        auto cancelled = runner_.cancelled;
        // Named first: inside a co_await, some optimising compilers destroy a lambda's captures
        // twice.
        auto job = [files = std::move(files), cancelled] {
            return read_file_sizes(files, *cancelled);
        };
        auto sizes =
            co_await base::run_blocking(*blocking_, std::move(job), "apply snapshots file sizes");
        if (!sizes.ok()) co_return std::move(sizes).error();
        // The lowest possible time as the lower bound, so that no import is ruled out for being
        // too old.
        auto imported = co_await imported_since(base::Timestamp::min());
        if (!imported.ok()) co_return std::move(imported).error();
        TAVO_DEBUG(kTarget, "Found {} files in Lightroom catalog", imported->size());
        ImportMatcher(*sizes).match(*imported, matches);
        TAVO_INFO(kTarget, "Found {}/{} matching files in Lightroom catalog (skipped import wait)",
                  matches.images.size(), parameters_.files.size());
        co_return base::ok();
    }

    // Suspends the coroutine on a timer and keeps no thread busy between two polls.
    asio::awaitable<void> pause() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(timings_.import_poll);
        co_await timer.async_wait(asio::use_awaitable);
    }

    asio::awaitable<base::Result<void>> wait_for_import(ImportMatches& matches) {
        // Taken once, before the first poll, and used for all of them. Later polls therefore list
        // earlier imports again, which does no harm because `match` overwrites or repeats entries
        // for the same image id.
        const auto since = base::now_utc();
        TAVO_INFO(kTarget, "Waiting for files to be imported into Lightroom catalog: {}",
                  parameters_.catalog_path.str());
        progress_.state = SnapshotsState::WaitingForImport;
        publish();
        // Counted in steps of 2 per pause, not measured from a clock, and compared with the
        // timeout in the branch where nothing is imported yet.
        std::uint64_t elapsed = 0;
        int empty_checks = 0;
        // Starts as the number of requested files and is lowered once the sizes show that some
        // could not be read.
        std::size_t expected = parameters_.files.size();

        // Read in the background while nothing is imported yet; never awaited.
        auto cell = std::make_shared<FileSizeCell>();
        // The lambda spawned below captures nothing and gets everything as parameters. Parameters
        // are copied into the coroutine's frame, while captures would live in the temporary
        // lambda, which is gone when the coroutine resumes. The shared pointers also keep the
        // cell, pool and flag alive if this wait ends first.
        const auto ex = co_await asio::this_coro::executor;
        (void)base::spawn_task(
            ex,
            [](std::shared_ptr<FileSizeCell> cell, std::shared_ptr<base::BlockingPool> blocking,
               std::vector<base::RequestPath> files,
               std::shared_ptr<std::atomic<bool>> cancelled) -> asio::awaitable<void> {
                (void)co_await cell->get(*blocking, std::move(files), std::move(cancelled));
            }(cell, blocking_, parameters_.files, runner_.cancelled),
            "precompute_file_sizes");

        std::optional<ImportMatcher> matcher;
        for (;;) {
            if (runner_.cancelled->load()) co_return base::Error(kApplySnapshotsCancelled);
            // Ends the wait early when the background read has already failed, even if no import
            // has arrived. A read that is still going on gives nothing here and the loop carries
            // on.
            if (auto held = cell->peek(); held && !held->ok()) {
                co_return base::Error("Failed to get file sizes: " + held->error().chain());
            }
            auto imported = co_await imported_since(since);
            if (!imported.ok()) co_return std::move(imported).error();
            TAVO_DEBUG(kTarget, "Polled Lightroom catalog and found {} imported files",
                       imported->size());
            if (imported->empty()) {
                co_await pause();
                elapsed += 2;
                // With a timeout of 5 the pauses bring `elapsed` to 2, 4 and 6, so the third one
                // ends the wait. Without a timeout the loop keeps polling until something is
                // imported or the job is cancelled.
                if (parameters_.timeout && elapsed >= *parameters_.timeout) {
                    co_return base::Error("Timeout reached while waiting for files to be imported");
                }
                TAVO_DEBUG(kTarget, "No files imported yet, waiting for {} seconds...", elapsed);
                continue;
            }
            progress_.state = SnapshotsState::WaitingForLightroom;
            publish();
            // Returns the stored sizes if the background read is done; otherwise it waits for that
            // read, or does the reading itself if it takes the permit first.
            auto sizes = co_await cell->get(*blocking_, parameters_.files, runner_.cancelled);
            if (!sizes.ok()) {
                co_return base::Error("Failed to get file sizes: " + sizes.error().chain());
            }
            TAVO_DEBUG(kTarget, "Got {} file sizes for heuristic matching", sizes->size());
            // With 10 files of which 2 could not be read, `expected` drops from 10 to 8. On later
            // rounds 8 is no longer below 8, so the warning appears once. Without this step the
            // loop would wait for images that can never match.
            if (sizes->size() < expected) {
                TAVO_WARN(kTarget,
                          "{} file(s) were not found and will be skipped, adjusting expected "
                          "count from {} to {}",
                          expected - sizes->size(), expected, sizes->size());
                expected = sizes->size();
            }
            // Built on the first round with imports and reused, which is sound because the cell
            // hands out the same sizes each time.
            if (!matcher) matcher.emplace(*sizes);
            matcher->match(*imported, matches);
            TAVO_DEBUG(kTarget, "Found {}/{} imported files", matches.images.size(), expected);
            // Not an equality test, because images are counted against files: two imported images
            // with the same name and size both match one file and can take the count past
            // `expected`.
            if (matches.images.size() >= expected) {
                TAVO_INFO(kTarget,
                          "All {} expected files have been imported, proceeding with apply "
                          "snapshots",
                          expected);
                break;
            }
            // Some files are still missing. Whether to go on waiting depends on the editor's
            // import queues: as long as they hold work, more images may appear.
            fs::path catalog(parameters_.catalog_path.str());
            // Named first: inside a co_await, some optimising compilers destroy a lambda's captures
            // twice.
            auto job = [catalog = std::move(catalog)] {
                return count_lightroom_import_queue(catalog);
            };
            auto counted = co_await base::run_blocking(*blocking_, std::move(job),
                                                       "count Lightroom import queues");
            if (!counted.ok()) co_return std::move(counted).error();
            const auto& counts = *counted;
            TAVO_DEBUG(kTarget,
                       "Lightroom import queue counts: WorkQueueCounts {{ "
                       "harvested_metadata_worklist: {}, library_image_xmp_updater: {} }}",
                       counts.harvested_metadata, counts.xmp_updates);
            // Both queues must be empty on the same look. Empty, empty, busy and then five times
            // empty ends the loop at the eighth look, because the busy one starts the count again.
            if (counts.harvested_metadata == 0 && counts.xmp_updates == 0) {
                ++empty_checks;
                TAVO_DEBUG(kTarget, "Lightroom import queues are empty ({} of {} checks)",
                           empty_checks, kEmptyQueueChecks);
                if (empty_checks >= kEmptyQueueChecks) {
                    TAVO_INFO(kTarget,
                              "Lightroom import queues are empty, proceeding with apply snapshots");
                    break;
                }
            } else {
                // A queue that fills again means the import is still moving, so earlier empty
                // looks no longer count.
                empty_checks = 0;
            }
            co_await pause();
            elapsed += 2;
        }
        // Compared with the requested number, not the lowered `expected`, so files that could not
        // be read are reported here as well. The run still goes on with the images it has.
        if (matches.images.size() != parameters_.files.size()) {
            TAVO_WARN(kTarget,
                      "Expected {} files to be imported, found {} matching files in Lightroom",
                      parameters_.files.size(), matches.images.size());
        }
        co_return base::ok();
    }

    // The per-asset styles of the requested files, empty when they cannot be looked up.
    asio::awaitable<std::unordered_map<std::string, base::Uuid>> asset_styles() {
        std::unordered_map<std::string, base::Uuid> out;
        // Without styles in the request no lookup result could change a name, so the database is
        // not asked.
        if (parameters_.styles.empty()) co_return out;
        if (!runner_.db_pool) {
            TAVO_WARN(kTarget,
                      "No database pool configured; applying the default snapshot to all "
                      "files");
            co_return out;
        }
        if (!parameters_.project_id) {
            TAVO_WARN(kTarget,
                      "No project id in request; applying the default snapshot to all files");
            co_return out;
        }
        std::vector<std::string> paths;
        paths.reserve(parameters_.files.size());
        for (const auto& f : parameters_.files) paths.push_back(f.str());
        // The job gets its own copy of the pool handle and owns the paths, so the worker thread
        // does not depend on members of this run.
        auto pool = *runner_.db_pool;
        // Named first: inside a co_await, some optimising compilers destroy a lambda's captures
        // twice.
        auto job = [pool, paths = std::move(paths)]() mutable {
            return lookup_per_asset_styles(pool, paths);
        };
        auto looked =
            co_await base::run_blocking(*blocking_, std::move(job), "lookup per-asset styles");
        base::Result<std::unordered_map<std::string, data::PreEditStyle>> styles =
            looked.ok() ? std::move(*looked)
                        : base::Result<std::unordered_map<std::string, data::PreEditStyle>>(
                              base::Error("Panic while looking up per-asset styles"));
        // A failed lookup is logged and answered with an empty map, which gives the default
        // snapshot to all files instead of failing the job.
        if (!styles.ok()) {
            TAVO_ERROR(kTarget, "Applying the default snapshot to all files: {}",
                       styles.error().chain());
            co_return out;
        }
        TAVO_INFO(kTarget, "Resolved a per-asset style for {} of {} files", styles->size(),
                  parameters_.files.size());
        // Keeps just the style id under the path text. The snapshot name comes from the request,
        // in `apply_in_lightroom`.
        for (auto& [path, style] : *styles) out.emplace(path, style.style_id);
        co_return out;
    }

    asio::awaitable<base::Result<void>> apply_in_lightroom(const ImportMatches& matches) {
        auto plugin = runner_.lightroom_plugin;
        // When no state of the plug-in is known the check is skipped and the command is sent
        // anyway; a known state naming another catalog stops the run.
        if (auto state = plugin.lightroom_state_snapshot()) {
            const auto requested = parameters_.catalog_path.str();
            // The image ids in `matches` were read from the requested catalog, so they must not be
            // sent to a plug-in that has a different one open.
            if (!same_catalog(requested, state->current_catalog)) {
                TAVO_WARN(kTarget,
                          "Lightroom catalog mismatch - polled catalog: {}, Lightroom current "
                          "catalog: {}",
                          requested, state->current_catalog);
                co_return base::Error::format(
                    "Catalog mismatch: Expected Lightroom to have catalog {} open, but it has {} "
                    "open",
                    requested, state->current_catalog);
            }
        }
        const auto per_asset = co_await asset_styles();
        std::map<base::Uuid, std::string> names;
        // If a style id occurs twice in the request, the later snapshot name wins.
        for (const auto& s : parameters_.styles)
            names.insert_or_assign(s.style_id, s.snapshot_name);

        std::map<std::string, std::string> assignment;
        // The default name is replaced if the file has a style and that style is listed in the
        // request. With default "Base" and style S named "Warm", a file of style S gets "Warm"; a
        // file without a style, or with one that was not listed, keeps "Base".
        for (const auto& [image, file] : matches.image_files) {
            std::string name = parameters_.snapshot_name;
            if (auto style = per_asset.find(file.string()); style != per_asset.end()) {
                if (auto named = names.find(style->second); named != names.end())
                    name = named->second;
            }
            assignment.emplace(image, std::move(name));
        }
        // Checked first so that the text, which grows with the number of images, is not built when
        // nobody will read it.
        if (base::log::enabled(base::log::Level::Debug, kTarget)) {
            std::string text = "{";
            for (const auto& [image, name] : assignment) {
                if (text.size() > 1) text += ", ";
                text += debug_quoted(image) + ": " + debug_quoted(name);
            }
            // `text` has an opening brace but no closing one; the doubled brace at the end of the
            // format prints it.
            TAVO_DEBUG(kTarget, "Applying edit snapshots (default '{}') to imported files: {}}}",
                       parameters_.snapshot_name, text);
        }
        // The total counts requested files, not matched images, and `send_and_watch` scales the
        // plug-in's percentage to the same number.
        const std::uint64_t total = parameters_.files.size();
        progress_.state = SnapshotsState::ApplyingSnapshots;
        progress_.total = total;
        publish();

        zivivuzev::request::ApplyImageSnapshots command;
        command.items.reserve(assignment.size());
        for (const auto& [image, name] : assignment) {
            // The suffixed name goes to the plug-in alone. `assignment` keeps the plain names,
            // which the analytics events below report.
            command.items.push_back({image, xmp::append_via_suffix(name)});
        }
        command.force_snapshot_hint = plugin.take_force_snapshot_hint();

        auto answer = co_await send_and_watch(std::move(command));
        const auto matched = matches.images.size();
        // The plug-in's error list may name an image that was not in the command, so both lookups
        // have a fallback: the default snapshot name here, and the image id in place of the path
        // in `file_of`.
        const auto snapshot_name_of = [&](const std::string& image) {
            auto it = assignment.find(image);
            return it != assignment.end() ? it->second : parameters_.snapshot_name;
        };
        const auto file_of = [&](const std::string& image) {
            auto it = matches.image_files.find(image);
            return it != matches.image_files.end() ? it->second.string() : image;
        };
        // Points into `answer`, so it is valid only while `answer` lives and is not reassigned. It
        // stays null unless the response has the expected type, and that case always sets
        // `failure`.
        const zivivuzev::response::ApplyImageSnapshots* applied = nullptr;
        std::optional<base::Error> failure;
        if (!answer.ok()) {
            failure = answer.error();
        } else {
            applied = std::get_if<zivivuzev::response::ApplyImageSnapshots>(&answer->response);
            if (applied == nullptr) {
                failure = base::Error::format("Unexpected response type: {}",
                                              zivivuzev::variant_name(answer->response.index()));
            }
        }
        // Covers both a request that failed and an answer of the wrong type. Neither gives results
        // per image, so all matched images are reported as failed.
        if (failure) {
            auto error = std::move(*failure).context("Failed to apply edit snapshots");
            const auto text = error.chain();
            progress_.state = SnapshotsState::Completed;
            progress_.error = text;
            publish();
            send_analytics(runner_, "apply_snapshots_completed",
                           json{{"task_id", id_},
                                {"snapshot_name", parameters_.snapshot_name},
                                {"total_images", matched},
                                {"successful_images", 0},
                                {"failed_images", matched},
                                {"success", false},
                                {"failure_reason", text}});
            co_return error;
        }
        const bool cancelled = answer->status == zivivuzev::ResultStatus::Cancelled;
        progress_.state = cancelled ? SnapshotsState::Cancelled : SnapshotsState::Completed;
        progress_.errors = applied->errors;
        publish();
        if (cancelled) {
            send_analytics(runner_, "apply_snapshots_cancelled",
                           json{{"task_id", id_},
                                {"snapshot_name", parameters_.snapshot_name},
                                {"file_count", parameters_.files.size()},
                                {"reason", "User cancelled the operation"}});
        }
        // The plug-in lists failures only, so a matched image missing from the error map counts as
        // a success.
        for (const auto& image : matches.images) {
            if (applied->errors.contains(image)) continue;
            send_analytics(runner_, "apply_snapshot_image_success",
                           json{{"task_id", id_},
                                {"image_id", image},
                                {"file_path", file_of(image)},
                                {"snapshot_name", snapshot_name_of(image)}});
        }
        for (const auto& [image, message] : applied->errors) {
            send_analytics(runner_, "apply_snapshot_image_failure",
                           json{{"task_id", id_},
                                {"image_id", image},
                                {"file_path", file_of(image)},
                                {"snapshot_name", snapshot_name_of(image)},
                                {"failure_reason", message}});
        }
        // The subtraction below is guarded because the numbers are unsigned: 10 matched and 3
        // failed give 7, while 3 matched and 4 errors would wrap round to a huge count and give 0
        // instead.
        const std::uint64_t failed = applied->errors.size();
        send_analytics(runner_, "apply_snapshots_completed",
                       json{{"task_id", id_},
                            {"snapshot_name", parameters_.snapshot_name},
                            {"total_images", matched},
                            {"successful_images", matched > failed ? matched - failed : 0},
                            {"failed_images", failed},
                            {"success", true},
                            {"failure_reason", nullptr}});
        co_return base::ok();
    }

    // Static and with all arguments by value, because it runs as a task of its own: it holds no
    // pointer to the run and can finish even after the run is gone.
    static asio::awaitable<base::Result<PluginAnswer>> send_and_mark_answered(
        LightroomPlugin plugin, zivivuzev::request::ApplyImageSnapshots command,
        std::chrono::steady_clock::duration wait, std::shared_ptr<std::atomic<bool>> answered) {
        auto answer = co_await plugin.send_plugin_request(std::move(command), wait);
        // Marked as soon as the answer is in, not when the watch below next looks.
        answered->store(true);
        co_return answer;
    }

    // Sends the command and, until its answer comes, turns the plug-in's state reports into
    // progress.
    asio::awaitable<base::Result<PluginAnswer>> send_and_watch(
        zivivuzev::request::ApplyImageSnapshots command) {
        const auto ex = co_await asio::this_coro::executor;
        auto plugin = runner_.lightroom_plugin;
        // Spawned rather than awaited, so that the loop below can follow the plug-in's state while
        // the request is pending.
        auto sending = base::spawn_task(
            ex,
            send_and_mark_answered(plugin, std::move(command), timings_.plugin_answer,
                                   runner_.plugin_answered),
            "apply snapshots plugin request");
        const std::uint64_t total = parameters_.files.size();
        for (;;) {
            // Looks without waiting. Empty means that the request is still out; any other status
            // ends the loop, with the answer or with an error if the channel closed without one.
            // An answer that comes during the state wait is noticed on the next turn.
            auto answered = sending.receiver().try_recv();
            if (answered.status() != base::RecvStatus::Empty) {
                if (!answered.ok()) co_return base::Error("Channel closed, no response received");
                co_return std::move(answered).value();
            }
            // Waits for a limited time so that the loop gets back to the answer. If no new state
            // comes, the last known one is used, and the same progress may then be published
            // again.
            auto state = co_await plugin.await_state_change(timings_.state_wait);
            std::optional<zivivuzev::LightroomState> current;
            if (state.ok() && *state) {
                current = std::move(*state);
            } else {
                current = plugin.lightroom_state_snapshot();
                if (!state.ok() && current) {
                    // The broadcast is gone: only the answer can end the wait now.
                    asio::steady_timer pause(ex);
                    pause.expires_after(timings_.state_wait);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            }
            if (!current) continue;
            TAVO_DEBUG(kTarget, "Lightroom state while applying snapshots: {}", current->debug());
            // A state without a percentage publishes nothing, which leaves the last reported
            // progress standing. At 25 percent of 40 files, `processed` becomes 10.
            if (current->progress) {
                progress_.processed = processed_of(*current->progress, total);
                progress_.total = total;
                publish();
            }
        }
    }

    // Has to stay above `notifier_`: members are initialised in the order of their declaration,
    // and the notifier is built from `runner_.events`.
    EditJobRunner runner_;
    sse::SseNotifier notifier_;
    std::shared_ptr<base::BlockingPool> blocking_;
    ApplySnapshotParameters parameters_;
    ApplySnapshotsTimings timings_;
    std::string id_;
    // Kept for the whole run and changed step by step; `publish` sends its current content.
    sse::ApplySnapshotsProgress progress_{};
};

}  // namespace

// Indexes the files by name and size, because an import may have copied a photo to another folder
// and its path then says nothing.
ImportMatcher::ImportMatcher(const FileSizes& sizes) {
    for (const auto& [path, size] : sizes) {
        const auto name = path.filename().string();
        // Entries without a real file name, or with one that is not valid UTF-8, are left out and
        // so never match.
        if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) continue;
        // The first path wins for equal keys: if /a/IMG_1.CR3 and /b/IMG_1.CR3 have the same size,
        // images matching either are assigned to whichever `sizes` yields first.
        first_.try_emplace({name, size}, path);
    }
}

// Adds to `matches` and removes nothing, so polls can be fed in one after another. Passing the
// same image again updates its entry without raising the count.
void ImportMatcher::match(const std::vector<LrcatImportedFile>& imported,
                          ImportMatches& matches) const {
    for (const auto& image : imported) {
        // Both parts must agree: an imported IMG_1.CR3 of 200 bytes does not match a requested one
        // of 100 bytes.
        auto it = first_.find({image.original_name, image.original_size});
        if (it == first_.end()) continue;
        matches.image_files.insert_or_assign(image.lr_image_id, it->second);
        matches.images.insert(image.lr_image_id);
    }
}

// Log text in which optional values read Some(30) or None, so a missing timeout can be told from a
// timeout of 0.
std::string debug_text(const ApplySnapshotParameters& p) {
    std::string styles = "[";
    for (std::size_t i = 0; i < p.styles.size(); ++i) {
        if (i > 0) styles += ", ";
        styles += "ApplySnapshotStyle { style_id: " + p.styles[i].style_id.to_hyphenated() +
                  ", snapshot_name: " + debug_quoted(p.styles[i].snapshot_name) + " }";
    }
    styles += "]";
    return fmt::format(
        "ApplySnapshotParameters {{ snapshot_name: {}, styles: {}, project_id: {}, files: {}, "
        "catalog_path: {}, timeout: {}, wait_for_import: {} }}",
        debug_quoted(p.snapshot_name), styles,
        p.project_id ? "Some(" + p.project_id->to_hyphenated() + ")" : std::string("None"),
        json_files(p.files), debug_quoted(p.catalog_path.str()),
        p.timeout ? fmt::format("Some({})", *p.timeout) : std::string("None"),
        p.wait_for_import ? fmt::format("Some({})", *p.wait_for_import) : std::string("None"));
}

// Returns as soon as the task is spawned; the outcome reaches listeners as progress events
// carrying the returned id. The steps must keep their order: cancel the former run, wait for its
// slot, lower the flag, then spawn.
asio::awaitable<base::Result<base::Uuid>> start_apply_snapshots(
    EditJobRunner runner, std::shared_ptr<base::BlockingPool> blocking, asio::any_io_executor ex,
    ApplySnapshotParameters parameters, ApplySnapshotsTimings timings) {
    // The flag goes up and, while a run holds the runner, the plug-in is asked to stop it.
    co_await cancel_apply_snapshots_task(runner);
    // Gives the former run up to `start_wait` to leave. On failure nothing is spawned and the flag
    // stays as the cancel left it.
    auto claimed = co_await claim_edit_job(runner, timings.start_wait, kApplySnapshotsStartTimedOut,
                                           kApplySnapshotsAlreadyRunning);
    if (!claimed.ok()) co_return std::move(claimed).error();
    const base::Uuid id = *claimed;
    TAVO_TRACE(kTarget, "Requested to run apply snapshots task with parameters: {}",
               debug_text(parameters));
    // The cancel above raised this flag, and the new run would stop at its first look if it stayed
    // up. Lowering it before the claim could let the former run miss the cancel and carry on.
    runner.cancelled->store(false);
    (void)base::spawn_task(ex,
                           run_apply_snapshots_task(std::move(runner), std::move(blocking),
                                                    std::move(parameters), id, timings),
                           "apply_snapshots");
    co_return id;
}

asio::awaitable<void> run_apply_snapshots_task(EditJobRunner runner,
                                               std::shared_ptr<base::BlockingPool> blocking,
                                               ApplySnapshotParameters parameters,
                                               base::Uuid started_id,
                                               ApplySnapshotsTimings timings) {
    TAVO_DEBUG(kTarget, "Starting apply snapshots task {}", started_id.to_hyphenated());
    // Held until the coroutine ends, so the shared flags and the current task slot are not reset
    // by two runs at once.
    auto permit = co_await runner.job_lock->acquire();
    // Cleared under the lock, so an answer to the previous run is not taken for one to this run.
    runner.plugin_answered->store(false);
    // Gets a copy of `runner`, because the flag and the slot are still needed after the run. It is
    // built even without a permit so that `fail` can report that case.
    ApplySnapshotsRun job(runner, std::move(blocking), std::move(parameters), timings);
    // Awaited in a branch of its own: some optimising compilers break a co_await inside a
    // conditional operator.
    base::Result<void> done = base::Error("The apply snapshots runner is closed");
    if (permit) done = co_await job.run();
    if (!done.ok()) job.fail(done.error(), started_id);
    // A cancel that came too late to matter is forgotten here, so it does not stop the next run.
    runner.cancelled->store(false);
    {
        // The slot is emptied after the outcome has been reported, so the id stays registered for
        // as long as the run can still send events.
        std::lock_guard lock(runner.current_task->mu);
        runner.current_task->value.reset();
    }
    // The permit goes back last, so a start that waited for it finds the slot clear.
}

}  // namespace tavo::engine::operators::edit
