#include "engine/ingest/ingest_asset.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/ingest/project_paths.hpp"
#include "engine/ingest/transfers.hpp"
#include "engine/sse/asset_events.hpp"
#include "engine/sse/ingest_events.hpp"
#include "os/fs.hpp"
#include "os/quarantine.hpp"
#include "os/volume_names.hpp"
#include "query/assets.hpp"
#include "query/files.hpp"
#include "query/ingest.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "tavo_revera_engin::ingest";

// A copy that finds its name taken after the search said it was free (another program
// wrote there meanwhile) searches again; this many times before it gives up.
constexpr int kSearchRestarts = 8;

struct Placement {
    std::vector<fs::path> destinations;
    std::vector<bool> copy;  // per file: whether it must be copied
    // The names of the files to copy, held until they are renamed into place: no other copy
    // of the engine (another stream, another import) takes a name the volume takes as one.
    std::vector<std::shared_ptr<os::NameClaim>> claims;
    // The search met a name that a photo copied in the same batch is about to take: what
    // lies there is not known yet, so the photo waits for the next batch.
    bool deferred = false;
};

// The suffix search: the first attempt in which every file finds its place, each either
// free (to be copied), the source itself, one of this call's own copies, or a file of the
// same bytes: with `copy_duplicates` clear that is taken as this file; with it set only
// when resuming, and a file no registered photo owns (the cut run's copy of this very
// photo). A placement that copies anything must also leave the photo an asset path of its
// own.
base::Result<Placement> find_free_names(const std::vector<fs::path>& planned,
                                        const PendingAsset& pending, bool copy_duplicates,
                                        bool resumed, const std::set<fs::path>& ours,
                                        const ImportClaims& claims,
                                        const ImportClaims* reserved = nullptr) {
    for (unsigned n = 0;; ++n) {
        if (n > kMaxIngestSuffix) {
            return base::Error::format(
                "Ingest suffix search exceeded reasonable bounds for asset {}", pending.asset.path);
        }
        Placement p;
        bool placed = true;
        bool copies = false;
        std::vector<std::string> keys;  // of this attempt's places so far
        for (std::size_t i = 0; i < planned.size() && placed; ++i) {
            fs::path candidate = n == 0 ? planned[i] : suffixed_destination(planned[i], n);
            // Two files of the photo whose names the volume takes as one ("IMG_0001.JPG"
            // and "IMG_0001.jpg" on exFAT): no suffix of the photo's sets them apart, so
            // this one takes the next name that none of the photo's earlier files has.
            for (unsigned m = n + 1;; ++m) {
                auto key = os::claim_key(candidate);
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                    keys.push_back(std::move(key));
                    break;
                }
                if (m > kMaxIngestSuffix) {
                    return base::Error::format(
                        "Ingest suffix search exceeded reasonable bounds for asset {}",
                        pending.asset.path);
                }
                candidate = suffixed_destination(planned[i], m);
            }
            const auto& source = pending.files[i].path;
            if (reserved && reserved->file_paths.contains(keys.back())) {
                p.deferred = true;
                return p;
            }
            bool copy = false;
            // Claimed first, then looked for on the disk, so what the look finds stays so
            // for every copy of the engine until this one has renamed its file there.
            auto claim = os::claim_name(candidate);
            const auto on_disk = os::entry_named(candidate);
            if (!on_disk && claim) {
                copy = true;
                p.claims.push_back(std::make_shared<os::NameClaim>(std::move(*claim)));
            } else if (!on_disk) {
                // Another copy is writing a file the volume takes as this name.
                placed = false;
            } else if (same_file(source, on_disk->native()) || ours.contains(candidate)) {
                copy = false;
            } else {
                TAVO_TRY(const bool same, os::same_contents(source, *on_disk));
                placed = same && (!copy_duplicates ||
                                  (resumed && !claims.file_paths.contains(candidate.native())));
            }
            copies = copies || copy;
            p.destinations.push_back(candidate);
            p.copy.push_back(copy);
        }
        if (placed && copies && !p.destinations.empty()) {
            const auto asset_path = fs::path(p.destinations.front()).replace_extension().native();
            if (reserved && reserved->asset_paths.contains(asset_path)) {
                p.deferred = true;
                return p;
            }
            if (claims.asset_paths.contains(asset_path)) placed = false;
        }
        if (placed) return p;
    }
}

data::Asset project_asset(const PendingAsset& pending, const base::Uuid& project_id,
                          std::string path) {
    const auto& staged = pending.asset;
    data::Asset a;
    a.id = staged.id;
    a.project_id = project_id;
    a.status = data::AssetStatus();
    a.path = std::move(path);
    a.capture_time = staged.capture_time;
    a.color = staged.color;
    a.rating = staged.rating;
    a.rotation = staged.rotation;
    a.tagged = staged.tagged;
    a.hide = staged.hide;
    a.model = staged.model;
    a.serial = staged.serial;
    a.lens = staged.lens;
    return a;
}

}  // namespace

fs::path suffixed_destination(const fs::path& planned, unsigned n) {
    const std::string name = planned.filename().string();
    const auto dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0 && name != "..";
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot + 1) : "";
    return planned.parent_path() / fmt::format("{}_{}.{}", stem, n, extension);
}

base::Result<std::vector<fs::path>> plan_asset_destinations(const std::vector<data::File>& files,
                                                            const data::Ingestion& ingestion,
                                                            const IngestProject& project) {
    std::vector<fs::path> out;
    out.reserve(files.size());
    for (const auto& file : files) {
        const fs::path stored(file.path);
        if (stored.is_absolute() && relative_to_project(stored, project.folder)) {
            out.push_back(stored);
            continue;
        }
        fs::path base = project.folder;
        if (ingestion.destination) {
            const fs::path destination(*ingestion.destination);
            // Below the project either way: an absolute destination by where it lies, a
            // relative one as long as no ".." takes it up and out.
            const auto inside =
                destination.is_absolute()
                    ? relative_to_project(destination, project.folder)
                    : relative_to_project(project.folder / destination, project.folder);
            if (!inside) {
                return base::Error::format(
                    "Ingest destination path {} is not a subdirectory or relative path for "
                    "project {}",
                    *ingestion.destination, project.folder.string());
            }
            base = project.folder / *inside;
        }
        if (ingestion.flatten) {
            const fs::path name = stored.filename();
            if (name.empty() || name == "." || name == "..")
                return base::Error::format("Failed to get file name for {}", file.path);
            out.push_back(base / name);
            continue;
        }
        // The whole stored path below the base folder, its ".." taken on paper first so
        // that none is left to climb out of it.
        fs::path dest = base;
        for (const auto& part : stored.lexically_normal().relative_path()) {
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                return base::Error::format("Ingest path {} leads out of the destination folder {}",
                                           file.path, base.string());
            }
            dest /= part;
        }
        out.push_back(std::move(dest));
    }
    return out;
}

base::Result<bool> register_ingested_asset(db::Connection& conn, const base::Uuid& project_id,
                                           const std::string& asset_path, const data::Asset& asset,
                                           const std::vector<data::File>& files,
                                           const data::IngestAsset& pending) {
    return query::with_immediate_transaction(conn, [&]() -> base::Result<bool> {
        auto taken = query::assets::path_taken_in_project(conn, project_id, asset_path);
        if (!taken.ok()) {
            return std::move(taken).error().context(
                fmt::format("Failed to check if asset already linked at path {} for project {}",
                            asset_path, project_id));
        }
        if (!*taken) {
            if (auto r = query::assets::insert_asset(conn, asset); !r.ok()) {
                return std::move(r).error().context(
                    fmt::format("Failed to insert asset {} after ingestion", asset.id));
            }
            if (auto r = query::files::insert_files(conn, files); !r.ok()) {
                return std::move(r).error().context(
                    fmt::format("Failed to insert files for asset {} after ingestion", asset.id));
            }
        }
        auto marked = query::ingest::update_asset_to_ingest_status_query(conn, pending.id,
                                                                         kIngestedAssetStatus);
        if (!marked.ok()) {
            return std::move(marked).error().context(fmt::format(
                "Failed to update status for asset {} to {}", pending.id, kIngestedAssetStatus));
        }
        return !*taken;
    });
}

base::Result<std::vector<bool>> register_ingested_assets(
    db::Connection& conn, const base::Uuid& project_id,
    const std::vector<IngestedRegistration>& photos) {
    return query::with_immediate_transaction(conn, [&]() -> base::Result<std::vector<bool>> {
        std::vector<bool> out;
        if (photos.empty()) return out;
        // One look for the whole run: a look a photo would go through every photo of the
        // project, since no index holds the paths.
        std::string sql = "SELECT path FROM assets WHERE project_id = ?1 AND path IN (";
        for (std::size_t i = 0; i < photos.size(); ++i)
            sql += fmt::format("{}?{}", i == 0 ? "" : ",", i + 2);
        sql += ")";
        std::set<std::string> taken;
        {
            auto stmt = conn.prepare(sql);
            if (stmt.ok()) {
                auto bound = stmt->bind_blob(1, project_id.bytes());
                for (std::size_t i = 0; bound.ok() && i < photos.size(); ++i)
                    bound = stmt->bind_text(static_cast<int>(i + 2), photos[i].asset_path);
                while (bound.ok()) {
                    auto row = stmt->step();
                    if (!row.ok()) {
                        bound = std::move(row).error();
                    } else if (!*row) {
                        break;
                    } else {
                        taken.insert(stmt->column_text(0));
                    }
                }
                if (!bound.ok()) stmt = std::move(bound).error();
            }
            if (!stmt.ok()) {
                return std::move(stmt).error().context(fmt::format(
                    "Failed to check if assets already linked at their paths for project {}",
                    project_id));
            }
        }
        for (const auto& photo : photos) {
            // A path an earlier photo of the run took counts as taken, as it would one
            // photo at a time.
            const bool fresh = taken.insert(photo.asset_path).second;
            if (fresh) {
                if (auto r = query::assets::insert_asset(conn, photo.group.asset); !r.ok()) {
                    return std::move(r).error().context(fmt::format(
                        "Failed to insert asset {} after ingestion", photo.group.asset.id));
                }
                if (auto r = query::files::insert_files(conn, photo.group.files); !r.ok()) {
                    return std::move(r).error().context(
                        fmt::format("Failed to insert files for asset {} after ingestion",
                                    photo.group.asset.id));
                }
            }
            auto marked = query::ingest::update_asset_to_ingest_status_query(conn, photo.staged.id,
                                                                             kIngestedAssetStatus);
            if (!marked.ok()) {
                return std::move(marked).error().context(
                    fmt::format("Failed to update status for asset {} to {}", photo.staged.id,
                                kIngestedAssetStatus));
            }
            out.push_back(fresh);
        }
        return out;
    });
}

namespace {

boost::asio::awaitable<base::Result<IngestedPaths>> finish_asset(
    IngestServices services, const data::Ingestion& ingestion, const IngestProject& project,
    const PendingAsset& pending, std::vector<std::string> final_paths, std::string asset_path,
    const std::set<fs::path>& ours);

// `ours`: the files a batch copy has already made for this photo under its planned names.
boost::asio::awaitable<base::Result<IngestedPaths>> ingest_files(IngestServices services,
                                                                 const data::Ingestion& ingestion,
                                                                 const IngestProject& project,
                                                                 const PendingAsset& pending,
                                                                 std::set<fs::path> ours = {}) {
    auto& blocking = *services.blocking;
    auto planned = plan_asset_destinations(pending.files, ingestion, project);
    if (!planned.ok()) co_return std::move(planned).error();
    if (pending.files.empty()) co_return base::Error("Ingestion asset has no files");

    auto claims = services.claims ? services.claims : std::make_shared<ImportClaims>();
    services.claims = claims;
    std::vector<std::string> final_paths;
    std::string asset_path;
    for (int restart = 0;; ++restart) {
        // Each blocking job owns copies of what it reads: the wait for it can end (the
        // import stopped) while the job still runs.
        auto search = [planned = *planned, pending, copy_duplicates = ingestion.copy_duplicates,
                       resumed = services.resumed, ours,
                       claims = std::shared_ptr<const ImportClaims>(claims)]() {
            return find_free_names(planned, pending, copy_duplicates, resumed, ours, *claims);
        };
        auto placement = co_await base::run_blocking(blocking, std::move(search), "ingest_names");
        if (!placement.ok()) co_return std::move(placement).error();
        // Held until this search's copies have their names.
        const auto held = placement->claims;

        final_paths.clear();
        for (const auto& d : placement->destinations) {
            if (!base::is_valid_utf8(d.native())) {
                co_return base::Error::format("Couldn't convert file path {} to asset path",
                                              base::utf8_lossy(d.native()));
            }
            final_paths.push_back(d.native());
        }
        asset_path = fs::path(final_paths.front()).replace_extension().native();

        // A search that had to start again leaves earlier copies of this call off its
        // final places: they are this call's own files, so they go.
        for (auto it = ours.begin(); it != ours.end();) {
            if (std::find(placement->destinations.begin(), placement->destinations.end(), *it) ==
                placement->destinations.end()) {
                ::unlink(it->c_str());
                it = ours.erase(it);
            } else {
                ++it;
            }
        }

        bool taken_meanwhile = false;
        for (std::size_t i = 0; i < pending.files.size() && !taken_meanwhile; ++i) {
            if (!placement->copy[i]) continue;
            const fs::path source(pending.files[i].path);
            const fs::path& destination = placement->destinations[i];
            TAVO_DEBUG(kTarget, "Ingesting file {}", source.string());
            if (!ingestion.flatten) {
                auto make = [parent = destination.parent_path()]() -> base::Result<void> {
                    std::error_code ec;
                    fs::create_directories(parent, ec);
                    if (ec) return base::Error(ec.message());
                    return {};
                };
                auto made = co_await base::run_blocking(blocking, std::move(make), "ingest_mkdir");
                if (!made.ok()) {
                    co_return std::move(made).error().context(
                        fmt::format("Failed to create destination directory {}",
                                    destination.parent_path().string()));
                }
            }
            TAVO_INFO(kTarget, "Copying file {} to {}", source.string(), destination.string());
            auto copy = [source, destination, hold = services.test_hold_named]() {
                os::CopyOptions options;
                options.refuse_linked_source = true;
                if (!hold.empty() && destination.filename() == hold) {
                    options.before_rename = [](const fs::path& temporary) {
                        TAVO_WARN(kTarget, "Holding the copy {} before its rename, for a test",
                                  temporary.string());
                        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
                    };
                }
                return os::copy_file_noreplace(source, destination, options);
            };
            auto copied = co_await base::run_blocking(blocking, std::move(copy), "ingest_copy");
            if (!copied.ok()) {
                if (os::is_destination_taken(copied.error()) && restart < kSearchRestarts) {
                    taken_meanwhile = true;
                    break;
                }
                if (os::is_name_refused(copied.error())) {
                    // The photo fails alone: the files it already has here go with it.
                    auto remove = [ours]() {
                        for (const auto& p : ours) ::unlink(p.c_str());
                    };
                    (void)co_await base::run_blocking(blocking, std::move(remove), "ingest_unlink");
                }
                co_return std::move(copied).error().context(fmt::format(
                    "Failed to copy file {} to {}", source.string(), destination.string()));
            }
            ours.insert(destination);
        }
        if (!taken_meanwhile) break;
    }
    co_return co_await finish_asset(std::move(services), ingestion, project, pending,
                                    std::move(final_paths), std::move(asset_path), ours);
}

// The photo whose files lie at `final_paths`, as the project stores it.
data::AssetGroup registered_group(const PendingAsset& pending, const IngestProject& project,
                                  const std::vector<std::string>& final_paths,
                                  const std::string& asset_path) {
    data::AssetGroup group{project_asset(pending, project.id, asset_path), pending.files};
    for (std::size_t i = 0; i < group.files.size(); ++i) group.files[i].path = final_paths[i];
    return group;
}

void clear_quarantine_of(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        if (auto r = os::clear_quarantine(p); !r.ok()) {
            TAVO_WARN(kTarget,
                      "Failed to clear quarantine attribute from {} (it may ship unchecked to "
                      "Lightroom): {}",
                      p, r.error().chain());
        }
    }
}

// What follows a photo's registration: its paths claimed, its quarantine cleared (unless
// `quarantine_cleared`: a batch clears its photos' at once), its
// announcement and its hand-over to the project's ingest scan (`inserted`: the project did
// not have the photo yet).
boost::asio::awaitable<base::Result<IngestedPaths>> after_registered(
    const IngestServices& services, const data::Ingestion& ingestion, data::AssetGroup group,
    const std::vector<std::string>& final_paths, const std::string& asset_path,
    const std::set<fs::path>& ours, bool inserted, bool quarantine_cleared = false) {
    auto& blocking = *services.blocking;
    auto claims = services.claims;
    IngestedPaths result;
    result.final_paths = final_paths;
    for (const auto& p : final_paths)
        if (ours.contains(fs::path(p))) result.copied_paths.push_back(p);
    claims->asset_paths.insert(asset_path);
    if (!inserted) co_return result;
    for (const auto& p : final_paths) claims->file_paths.insert(p);

    if (!quarantine_cleared) {
        auto clear = [paths = final_paths]() { clear_quarantine_of(paths); };
        auto cleared = co_await base::run_blocking(blocking, std::move(clear), "ingest_quarantine");
        if (!cleared.ok()) {
            TAVO_WARN(kTarget, "Failed to clear quarantine attributes of asset {}: {}", asset_path,
                      cleared.error().chain());
        }
    }
    sse::notify_project_asset_added(*services.notifier, group.asset, group.files);

    scan::IngestItem item(group);
    if (services.scan->try_push(item) == base::SendStatus::Closed) {
        co_return base::Error(group.debug())
            .context(fmt::format(
                "Ingestion scanning channel for ingestion {} closed before ingestion completed",
                ingestion.id));
    }
    co_return result;
}

// Registers the photo whose files lie at `final_paths`, clears their quarantine, announces
// it and hands it to the project's ingest scan.
boost::asio::awaitable<base::Result<IngestedPaths>> finish_asset(
    IngestServices services, const data::Ingestion& ingestion, const IngestProject& project,
    const PendingAsset& pending, std::vector<std::string> final_paths, std::string asset_path,
    const std::set<fs::path>& ours) {
    auto group = registered_group(pending, project, final_paths, asset_path);
    auto pool = services.pool;
    auto register_job = [pool, group, project_id = project.id, asset_path,
                         staged = pending.asset]() mutable -> base::Result<bool> {
        auto conn = pool.get();
        if (!conn.ok()) {
            return std::move(conn).error().context(
                "Couldn't get database connection to register ingested asset");
        }
        return register_ingested_asset(**conn, project_id, asset_path, group.asset, group.files,
                                       staged);
    };

    auto inserted =
        co_await base::run_blocking(*services.blocking, std::move(register_job), "ingest_register");
    if (!inserted.ok()) co_return std::move(inserted).error();
    co_return co_await after_registered(services, ingestion, std::move(group), final_paths,
                                        asset_path, ours, *inserted);
}

}  // namespace

boost::asio::awaitable<base::Result<IngestedPaths>> ingest_asset(IngestServices services,
                                                                 const data::Ingestion& ingestion,
                                                                 const IngestProject& project,
                                                                 const PendingAsset& pending) {
    // A link on the card is not the photo: it is neither followed nor copied, and each one
    // is reported; the photo's other files come in without it.
    auto links = [files = pending.files]() {
        std::vector<bool> out;
        for (const auto& f : files) {
            struct stat st{};
            out.push_back(::lstat(f.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        }
        return out;
    };
    auto linked = co_await base::run_blocking(*services.blocking, std::move(links), "ingest_links");
    if (!linked.ok()) co_return std::move(linked).error();
    PendingAsset kept{pending.asset, {}};
    for (std::size_t i = 0; i < pending.files.size(); ++i) {
        if (!(*linked)[i]) {
            kept.files.push_back(pending.files[i]);
            continue;
        }
        const auto report =
            base::Error::format("{} is a symbolic link, not copied", pending.files[i].path);
        TAVO_WARN(kTarget, "{}", report.message());
        if (services.notifier)
            sse::notify_ingest_status_changed(*services.notifier, ingestion, std::nullopt, report);
    }
    if (kept.files.size() == pending.files.size() || pending.files.empty())
        co_return co_await ingest_files(std::move(services), ingestion, project, pending);
    if (!kept.files.empty())
        co_return co_await ingest_files(std::move(services), ingestion, project, kept);

    // Nothing of the photo is a file: it is done with, so a resume does not meet it again.
    auto mark = [pool = services.pool, id = pending.asset.id]() mutable -> base::Result<void> {
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context("no DB connection");
        auto marked =
            query::ingest::update_asset_to_ingest_status_query(**conn, id, kIngestedAssetStatus);
        if (!marked.ok()) return std::move(marked).error();
        return {};
    };
    auto marked = co_await base::run_blocking(*services.blocking, std::move(mark), "ingest_mark");
    if (!marked.ok()) co_return std::move(marked).error();
    co_return IngestedPaths{};
}

namespace {

// A photo of a batch with the places its name search gave it.
struct BatchPlan {
    PendingAsset pending;
    Placement placement;
    std::vector<std::string> final_paths;
    std::string asset_path;
};

// The longest run of `photos` from the first whose names can be found before any of them
// is copied: each searched in turn, with the places the earlier ones take reserved. It
// ends before a photo with a link or no file (the single road reports those), one whose
// search fails or meets a reserved name, and after `limit` photos or once their files come
// to kBytesCopiedTogether, so that a stop or a kill never waits long for a run to end.
std::vector<BatchPlan> plan_batch(const std::vector<PendingAsset>& photos,
                                  const data::Ingestion& ingestion, const IngestProject& project,
                                  bool resumed, const ImportClaims& claims, std::size_t limit) {
    std::vector<BatchPlan> out;
    ImportClaims reserved;
    std::uint64_t bytes = 0;
    for (const auto& pending : photos) {
        if (out.size() == limit || bytes >= kBytesCopiedTogether || pending.files.empty()) break;
        bool linked = false;
        for (const auto& f : pending.files) {
            struct stat st{};
            const bool seen = ::lstat(f.path.c_str(), &st) == 0;
            linked = linked || (seen && S_ISLNK(st.st_mode));
            if (seen) bytes += static_cast<std::uint64_t>(st.st_size);
        }
        if (linked) break;
        auto planned = plan_asset_destinations(pending.files, ingestion, project);
        if (!planned.ok()) break;
        auto placement = find_free_names(*planned, pending, ingestion.copy_duplicates, resumed, {},
                                         claims, &reserved);
        if (!placement.ok() || placement->deferred) break;
        BatchPlan plan{pending, std::move(*placement), {}, {}};
        bool valid = true;
        for (const auto& d : plan.placement.destinations) {
            valid = valid && base::is_valid_utf8(d.native());
            plan.final_paths.push_back(d.native());
        }
        if (!valid) break;
        plan.asset_path = fs::path(plan.final_paths.front()).replace_extension().native();
        for (const auto& d : plan.placement.destinations)
            reserved.file_paths.insert(os::claim_key(d));
        reserved.asset_paths.insert(plan.asset_path);
        out.push_back(std::move(plan));
    }
    return out;
}

struct BatchCopy {
    std::vector<os::CopyRequest> requests;
    std::vector<base::Result<void>> results;
};

// One stream of a batch's copies, each folder made first unless flattened.
std::vector<base::Result<void>> copy_batch(const std::vector<os::CopyRequest>& requests,
                                           bool flatten, const std::string& hold) {
    std::vector<base::Result<void>> made(requests.size());
    std::vector<os::CopyRequest> todo;
    std::vector<std::size_t> todo_at;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!flatten) {
            std::error_code ec;
            const auto parent = requests[i].destination.parent_path();
            fs::create_directories(parent, ec);
            if (ec) {
                made[i] = base::Error(ec.message())
                              .context(fmt::format("Failed to create destination directory {}",
                                                   parent.string()));
                continue;
            }
        }
        todo.push_back(requests[i]);
        todo_at.push_back(i);
    }
    os::CopyOptions options;
    options.refuse_linked_source = true;
    if (!hold.empty()) {
        options.before_rename = [prefix = "." + hold + ".part-"](const fs::path& temp) {
            if (!temp.filename().native().starts_with(prefix)) return;
            TAVO_WARN(kTarget, "Holding the copy {} before its rename, for a test", temp.string());
            while (true) std::this_thread::sleep_for(std::chrono::hours(1));
        };
    }
    auto copied = os::copy_files_noreplace(todo, options);
    for (std::size_t k = 0; k < copied.size(); ++k) made[todo_at[k]] = std::move(copied[k]);
    return made;
}

// A photo of a batch whose files are all in place, with the copies it made itself.
struct ReadyPhoto {
    const BatchPlan* plan = nullptr;
    std::set<fs::path> ours;
};

// Registers the photos in one transaction, then finishes each in turn, one result each in
// `out`; a registration that fails is made again a photo at a time, so the photos before
// the one that fails are in as they would be one by one. False once a photo failed.
boost::asio::awaitable<bool> finish_batch(const IngestServices& services,
                                          const data::Ingestion& ingestion,
                                          const IngestProject& project,
                                          std::vector<ReadyPhoto>& ready,
                                          std::vector<base::Result<IngestedPaths>>& out) {
    if (ready.empty()) co_return true;
    auto photos = std::make_shared<std::vector<IngestedRegistration>>();
    photos->reserve(ready.size());
    for (const auto& r : ready) {
        photos->push_back(
            {r.plan->asset_path,
             registered_group(r.plan->pending, project, r.plan->final_paths, r.plan->asset_path),
             r.plan->pending.asset});
    }
    auto job = [pool = services.pool, photos,
                project_id = project.id]() mutable -> base::Result<std::vector<bool>> {
        auto conn = pool.get();
        if (!conn.ok()) {
            return std::move(conn).error().context(
                "Couldn't get database connection to register ingested asset");
        }
        return register_ingested_assets(**conn, project_id, *photos);
    };
    auto inserted =
        co_await base::run_blocking(*services.blocking, std::move(job), "ingest_register");
    if (!inserted.ok()) {
        TAVO_WARN(kTarget, "Registering {} photos together failed, one at a time now: {}",
                  ready.size(), inserted.error().chain());
    }
    bool cleared = false;
    if (inserted.ok()) {
        // The files of the photos the project did not have, cleared in one go.
        std::vector<std::string> paths;
        for (std::size_t j = 0; j < ready.size(); ++j) {
            if (!(*inserted)[j]) continue;
            paths.insert(paths.end(), ready[j].plan->final_paths.begin(),
                         ready[j].plan->final_paths.end());
        }
        auto clear = [paths = std::move(paths)]() { clear_quarantine_of(paths); };
        auto done =
            co_await base::run_blocking(*services.blocking, std::move(clear), "ingest_quarantine");
        cleared = done.ok();
        if (!done.ok())
            TAVO_WARN(kTarget, "Failed to clear quarantine attributes of {} photos: {}",
                      ready.size(), done.error().chain());
    }
    bool going = true;
    for (std::size_t j = 0; j < ready.size() && going; ++j) {
        const auto& plan = *ready[j].plan;
        if (inserted.ok()) {
            out.push_back(co_await after_registered(
                services, ingestion, std::move((*photos)[j].group), plan.final_paths,
                plan.asset_path, ready[j].ours, (*inserted)[j], cleared));
        } else {
            out.push_back(co_await finish_asset(services, ingestion, project, plan.pending,
                                                plan.final_paths, plan.asset_path, ready[j].ours));
        }
        going = out.back().ok();
    }
    ready.clear();
    co_return going;
}

}  // namespace

boost::asio::awaitable<std::vector<base::Result<IngestedPaths>>> ingest_assets(
    IngestServices services, const data::Ingestion& ingestion, const IngestProject& project,
    std::vector<PendingAsset> photos) {
    std::vector<base::Result<IngestedPaths>> out;
    auto& blocking = *services.blocking;
    if (!services.claims) services.claims = std::make_shared<ImportClaims>();
    std::size_t next = 0;
    while (next < photos.size()) {
        const auto from = photos.begin() + static_cast<std::ptrdiff_t>(next);
        const std::vector<PendingAsset> rest(
            from, from + static_cast<std::ptrdiff_t>(
                             std::min(kPhotosCopiedTogether, photos.size() - next)));
        auto search = [rest, ingestion, project, resumed = services.resumed,
                       claims = std::shared_ptr<const ImportClaims>(services.claims)]() {
            return plan_batch(rest, ingestion, project, resumed, *claims, kPhotosCopiedTogether);
        };
        auto plans = co_await base::run_blocking(blocking, std::move(search), "ingest_names");
        if (!plans.ok()) {
            out.push_back(std::move(plans).error());
            co_return out;
        }
        if (plans->empty()) {
            // A photo the batch leaves to the single road, which reports what it finds.
            out.push_back(co_await ingest_asset(services, ingestion, project, photos[next]));
            ++next;
            if (!out.back().ok() && !os::is_name_refused(out.back().error())) co_return out;
            continue;
        }

        BatchCopy batch;
        for (const auto& plan : *plans) {
            for (std::size_t i = 0; i < plan.pending.files.size(); ++i) {
                if (!plan.placement.copy[i]) continue;
                TAVO_INFO(kTarget, "Copying file {} to {}", plan.pending.files[i].path,
                          plan.final_paths[i]);
                batch.requests.push_back(
                    {fs::path(plan.pending.files[i].path), plan.placement.destinations[i]});
            }
        }
        // A few streams side by side keep the disk busy while each waits for its syncs.
        const std::size_t streams = std::min(kCopyStreams, batch.requests.size());
        std::vector<base::TaskHandle<std::vector<base::Result<void>>>> jobs;
        for (std::size_t s = 0; s < streams; ++s) {
            const auto begin = batch.requests.size() * s / streams;
            const auto end = batch.requests.size() * (s + 1) / streams;
            std::vector<os::CopyRequest> part(
                batch.requests.begin() + static_cast<std::ptrdiff_t>(begin),
                batch.requests.begin() + static_cast<std::ptrdiff_t>(end));
            jobs.push_back(blocking.submit(
                [part = std::move(part), flatten = ingestion.flatten,
                 hold = services.test_hold_named]() { return copy_batch(part, flatten, hold); },
                "ingest_copy"));
        }
        std::optional<base::Error> lost;
        for (auto& job : jobs) {
            auto done = co_await base::async_join(job);
            if (!done.ok()) {
                if (!lost) lost = std::move(done).error();
                continue;
            }
            for (auto& r : *done) batch.results.push_back(std::move(r));
        }
        if (lost) {
            out.push_back(std::move(*lost));
            co_return out;
        }
        std::size_t at = 0;
        // The photos copied whole, registered together once a photo that is not (or the
        // batch's end) comes.
        std::vector<ReadyPhoto> ready;
        for (std::size_t k = 0; k < plans->size(); ++k) {
            const auto& plan = (*plans)[k];
            std::set<fs::path> ours;
            std::optional<base::Error> failed;
            bool taken_meanwhile = false;
            for (std::size_t i = 0; i < plan.pending.files.size(); ++i) {
                if (!plan.placement.copy[i]) continue;
                auto& result = batch.results[at++];
                if (result.ok()) {
                    ours.insert(plan.placement.destinations[i]);
                } else if (os::is_destination_taken(result.error())) {
                    taken_meanwhile = true;
                } else if (!failed) {
                    failed = std::move(result).error().context(
                        fmt::format("Failed to copy file {} to {}", plan.pending.files[i].path,
                                    plan.final_paths[i]));
                }
            }
            if (failed || taken_meanwhile) {
                if (!co_await finish_batch(services, ingestion, project, ready, out)) co_return out;
            }
            if (failed && os::is_name_refused(*failed)) {
                // The volume refuses a name of this photo: it fails alone, without the files
                // it already has here, and the batch goes on.
                auto remove = [ours]() {
                    for (const auto& p : ours) ::unlink(p.c_str());
                };
                (void)co_await base::run_blocking(blocking, std::move(remove), "ingest_unlink");
                out.push_back(std::move(*failed));
                continue;
            }
            if (failed) {
                // The import stops at this photo as if it had copied one photo at a time:
                // the copies this batch made for the photos after it are its own, and go.
                std::vector<fs::path> later;
                for (std::size_t i = at; i < batch.results.size(); ++i)
                    if (batch.results[i].ok()) later.push_back(batch.requests[i].destination);
                auto remove = [later]() {
                    for (const auto& p : later) ::unlink(p.c_str());
                };
                (void)co_await base::run_blocking(blocking, std::move(remove), "ingest_unlink");
                out.push_back(std::move(*failed));
                co_return out;
            }
            // Another program wrote to one of the names meanwhile: the single road searches
            // again, knowing the files this photo already has.
            if (taken_meanwhile) {
                out.push_back(
                    co_await ingest_files(services, ingestion, project, plan.pending, ours));
                if (!out.back().ok() && !os::is_name_refused(out.back().error())) co_return out;
            } else {
                ready.push_back({&plan, std::move(ours)});
            }
        }
        if (!co_await finish_batch(services, ingestion, project, ready, out)) co_return out;
        next += plans->size();
    }
    co_return out;
}

}  // namespace tavo::engine::ingest
