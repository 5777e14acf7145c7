#include "engine/ingest/ingestion_task.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/ingest/ingestion_status.hpp"
#include "engine/scan/fs.hpp"
#include "engine/sse/ingest_events.hpp"
#include "engine/util/test_hold.hpp"
#include "os/fs.hpp"
#include "os/volume_names.hpp"
#include "query/assets.hpp"
#include "query/ingest.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "tavo_revera_engin::ingest";
constexpr const char* kOperatorTarget = "tavo_revera_engin::operators::ingest";

// Marks the end of an aborted batch, which must neither store nor announce anything more.
struct Aborted {};

// The path rebuilt from its parts: no repeated separators, no "." after the first part,
// no trailing separator; ".." stays.
std::string normalised(const std::string& path) {
    fs::path out;
    bool first = true;
    for (const auto& part : fs::path(path)) {
        const auto& text = part.native();
        if (text.empty() || (!first && text == ".")) continue;
        out /= part;
        first = false;
    }
    return out.native();
}

// After a failure the ingestion is not left showing as copying: it is stored interrupted
// where that still works and announced with the error.
void interrupt_after_failure(IngestionTaskInputs& in, data::Ingestion& ingestion,
                             const base::Error& error) {
    if (ingestion.status == data::IngestStatus::Interrupted) return;
    ingestion.status = data::IngestStatus::Interrupted;
    if (auto conn = in.pool.get(); conn.ok()) {
        if (auto r = query::ingest::update_ingestion_status_query(**conn, ingestion.id,
                                                                  ingestion.status);
            !r.ok()) {
            TAVO_WARN(kTarget, "Could not store ingestion {} as interrupted: {}",
                      ingestion_text(ingestion), r.error().chain());
        }
    }
    sse::notify_ingest_status_changed(*in.notifier, ingestion, std::nullopt, error);
}

PendingAsset swept_asset(const scan::FoundAsset& found) {
    PendingAsset p;
    p.asset.id = found.asset.id;
    p.asset.status = data::AssetStatus();
    p.asset.path = found.asset.path;
    p.asset.capture_time = found.asset.capture_time;
    for (const auto& f : found.files) {
        p.files.push_back(
            {base::Uuid::new_v4(), found.asset.id, f.path, f.kind, std::nullopt, f.modified, {}});
    }
    return p;
}

bool stopped(const IngestionTaskInputs& in) {
    return in.mark && in.mark->stop_token().stop_requested();
}

base::Error aborted() { return base::Error("The ingestion was stopped").with_kind(Aborted{}); }

// One ingestion of the batch.
boost::asio::awaitable<base::Result<void>> process_item(
    IngestionTaskInputs& in, IngestRequestItem& item, bool last,
    base::mpsc::Sender<scan::IngestItem>& scan, const std::shared_ptr<ImportClaims>& claims) {
    auto& ingestion = item.ingestion;
    TAVO_INFO(kTarget, "Starting ingestion {}", ingestion_text(ingestion));
    item.assets.sort_by_path();

    auto pool = in.pool;
    auto copying = [pool, &ingestion, notifier = in.notifier]() mutable {
        return set_ingestion_status(pool, *notifier, ingestion, data::IngestStatus::Copying);
    };
    auto started = co_await base::run_blocking(*in.blocking, std::move(copying), "ingest_status");
    if (!started.ok()) co_return std::move(started).error();

    const fs::path destination =
        ingestion.destination ? in.project.folder / *ingestion.destination : in.project.folder;
    auto make = [destination]() -> base::Result<void> {
        std::error_code ec;
        fs::create_directories(destination, ec);
        if (ec) return base::Error::format("{} (os error {})", ec.message(), ec.value());
        return {};
    };
    auto made = co_await base::run_blocking(*in.blocking, std::move(make), "ingest_mkdir");
    if (!made.ok()) {
        co_return std::move(made).error().context(
            fmt::format("Failed to create destination directory {}", destination.string()));
    }

    // The files this import put in place, as the destination's volume compares names: the
    // sweep below must know them in whatever case the volume lists them.
    auto probe = [destination]() { return os::volume_naming(destination / "."); };
    auto naming = co_await base::run_blocking(*in.blocking, std::move(probe), "ingest_naming");
    const os::VolumeNaming folds = naming.ok() ? *naming : os::VolumeNaming{.folds_case = true};
    const auto compared = [&folds](const std::string& path) {
        return os::compared_name(folds, normalised(path));
    };
    const std::uint64_t total = item.assets.size();
    std::set<std::string> copied;
    std::unordered_map<base::Uuid, BackupBatch> prefetched;
    if (in.backup) {
        std::vector<base::Uuid> done_before;
        for (std::size_t i = 0; i < item.assets.size(); ++i)
            if (item.assets.status(i).to_i32() == kIngestedAssetStatus)
                done_before.push_back(item.assets.id(i));
        if (!done_before.empty()) {
            auto load = [pool, done_before]() mutable -> base::Result<std::vector<data::File>> {
                auto conn = pool.get();
                if (!conn.ok()) return std::move(conn).error().context("no DB connection");
                auto files = query::assets::files_for_asset_ids_chunked(**conn, done_before);
                if (!files.ok()) return std::move(files).error().context("query failed");
                return files;
            };
            auto files =
                co_await base::run_blocking(*in.blocking, std::move(load), "ingest_prefetch");
            if (!files.ok()) {
                TAVO_WARN(kTarget, "Skipping resume backup pre-fetch, {}", files.error().chain());
            } else {
                for (const auto& f : *files) {
                    prefetched[f.asset_id].push_back(f.path);
                    copied.insert(compared(f.path));
                }
            }
        }
    }

    IngestServices services{in.pool, in.blocking,  in.notifier.get(), &scan,
                            claims,  item.resumed, in.test_hold_named};
    const auto fail = [&](base::Error error) -> base::Error {
        auto failed = fail_ingestion(in.pool, *in.notifier, ingestion, error, scan);
        return failed.ok() ? std::move(error) : std::move(failed).error();
    };
    std::uint64_t processed = 0;
    // A photo copied (now or by an earlier run) goes to the backup with every file it has:
    // a backup after an interruption then misses none (it skips targets that hold them).
    const auto handed_over = [&](BackupBatch batch) -> boost::asio::awaitable<void> {
        ++processed;
        if (in.backup && !batch.empty()) in.backup->send(std::move(batch));
        send_ingest_progress(*in.notifier, ingestion, processed, total);
        // A photo copied and handed to the backup: where a test that stops the import holds it.
        if (in.mark) co_await util::test_hold("ingest_asset_copied", in.mark->stop_token());
    };
    const auto ingested = [&](std::size_t i) {
        return item.assets.status(i).to_i32() == kIngestedAssetStatus;
    };
    // The photos whose names the destination refuses, and the first one's error.
    std::uint64_t refused = 0;
    std::optional<base::Error> first_refusal;
    std::size_t run_length = 1;
    for (std::size_t at = 0; at < item.assets.size();) {
        if (stopped(in)) co_return aborted();
        if (ingested(at)) {
            BackupBatch batch;
            if (auto it = prefetched.find(item.assets.id(at)); it != prefetched.end())
                batch = std::move(it->second);
            co_await handed_over(std::move(batch));
            ++at;
            continue;
        }
        // The photos not in yet that follow, copied together: the first alone, then four
        // times as many each time up to the most, so that a small card's import, and whatever
        // stops one early, finds its first photos in place soon, while the runs before the
        // full ones, each waiting for the disk about as long as a full one, stay few.
        std::vector<PendingAsset> run;
        while (at < item.assets.size() && !ingested(at) && run.size() < run_length)
            run.push_back(item.assets[at++]);
        run_length = std::min(run_length * 4, kPhotosCopiedTogether);
        auto results = co_await ingest_assets(services, ingestion, in.project, std::move(run));
        for (auto& paths : results) {
            if (stopped(in)) co_return aborted();
            if (!paths.ok() && os::is_name_refused(paths.error())) {
                // No later run can copy it either: it is counted, and the import goes on.
                TAVO_WARN(kTarget, "Leaving out a photo of ingestion {}: {}",
                          ingestion_text(ingestion), paths.error().chain());
                if (refused++ == 0) first_refusal = std::move(paths).error();
                co_await handed_over({});
                continue;
            }
            if (!paths.ok()) co_return fail(std::move(paths).error());
            for (const auto& p : paths->final_paths) copied.insert(compared(p));
            co_await handed_over(paths->final_paths);
        }
    }

    if (last) {
        auto found = co_await scan::scan_dir_for_assets(*in.blocking, destination, true);
        std::vector<PendingAsset> sweep;
        if (!found.ok()) {
            TAVO_WARN(kTarget, "Failed to complete the scan of directory {} for assets: {}",
                      destination.string(), found.error().chain());
        } else {
            for (const auto& f : *found) {
                const bool ours = std::any_of(
                    f.files.begin(), f.files.end(),
                    [&](const auto& file) { return copied.contains(compared(file.path)); });
                if (!ours) sweep.push_back(swept_asset(f));
            }
        }
        TAVO_INFO(kTarget, "Sweeping in {} existing asset(s) for ingestion {}", sweep.size(),
                  ingestion_text(ingestion));
        for (const auto& asset : sweep) {
            if (stopped(in)) co_return aborted();
            auto paths = co_await ingest_asset(services, ingestion, in.project, asset);
            if (stopped(in)) co_return aborted();
            if (!paths.ok()) co_return fail(std::move(paths).error());
        }
    }

    std::optional<base::Error> left_out;
    if (first_refusal)
        left_out = std::move(*first_refusal)
                       .context(fmt::format("{} of {} photo(s) not copied: the destination "
                                            "refuses their names",
                                            refused, total));
    auto complete = [pool, &ingestion, notifier = in.notifier, total,
                     backup_follows = in.backup.has_value(),
                     left_out = std::move(left_out)]() mutable {
        return complete_ingestion(pool, *notifier, ingestion, total, backup_follows, left_out);
    };
    co_return co_await base::run_blocking(*in.blocking, std::move(complete), "ingest_complete");
}

}  // namespace

boost::asio::awaitable<base::Result<void>> process_ingestions(IngestionTaskInputs& in) {
    TAVO_INFO(kTarget, "Processing ingestions for project {}", in.project.id);
    auto [scan, feed] = scan::ingestion_channel();
    // The feed is kept for the whole batch, so the channel stays open even when the scan
    // reading it is replaced; whichever scan of the project runs next assesses the photos.
    if (in.enqueue_scan) in.enqueue_scan(in.project.id, feed);
    // The project's photos and files as they stand: no new photo is given their places.
    auto load = [pool = in.pool,
                 project_id =
                     in.project.id]() mutable -> base::Result<std::shared_ptr<ImportClaims>> {
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context("no DB connection");
        auto claims = std::make_shared<ImportClaims>();
        auto assets = query::assets::assets_of_project(**conn, project_id);
        if (!assets.ok())
            return std::move(assets).error().context("Failed to read the project's photos");
        for (const auto& a : *assets) claims->asset_paths.insert(a.path);
        auto files = query::assets::files_of_project(**conn, project_id);
        if (!files.ok())
            return std::move(files).error().context("Failed to read the project's files");
        for (const auto& f : *files) claims->file_paths.insert(f.path);
        return claims;
    };
    auto claims = co_await base::run_blocking(*in.blocking, std::move(load), "ingest_claims");
    if (!claims.ok()) {
        if (!in.items.empty())
            interrupt_after_failure(in, in.items.front().ingestion, claims.error());
        in.backup.reset();
        co_return std::move(claims).error();
    }
    for (std::size_t i = 0; i < in.items.size(); ++i) {
        if (stopped(in)) co_return aborted();
        auto& item = in.items[i];
        auto done = co_await process_item(in, item, i + 1 == in.items.size(), scan, *claims);
        if (!done.ok()) {
            if (done.error().find_kind<Aborted>() == nullptr)
                interrupt_after_failure(in, item.ingestion, done.error());
            in.backup.reset();  // unfinished: its backup is stopped
            co_return std::move(done).error();
        }
    }
    if (in.backup) in.backup->finish();
    in.backup.reset();
    co_return base::Result<void>();
}

boost::asio::awaitable<void> run_ingestion_task(IngestionTaskInputs in) {
    auto done = co_await process_ingestions(in);
    if (!done.ok() && done.error().find_kind<Aborted>() != nullptr) co_return;
    if (!done.ok()) {
        const auto error = std::move(done).error().context(fmt::format(
            "Failed to complete {} ingestion(s) for project {}", in.items.size(), in.project.id));
        TAVO_WARN(kOperatorTarget, "{}", error.chain());
    }
    auto table = co_await in.running->lock();
    table.clear_task(in.project.id, in.run_id);
}

}  // namespace tavo::engine::ingest
