#include "engine/ingest/ingest_asset.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
};

bool occupied(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The suffix search: the first attempt in which every file finds its place, each either
// free (to be copied), the source itself, one of this call's own copies, or a file of the
// same bytes: with `copy_duplicates` clear that is taken as this file; with it set only
// when resuming, and a file no registered photo owns (the cut run's copy of this very
// photo). A placement that copies anything must also leave the photo an asset path of its
// own.
base::Result<Placement> find_free_names(const std::vector<fs::path>& planned,
                                        const PendingAsset& pending, bool copy_duplicates,
                                        bool resumed, const std::set<fs::path>& ours,
                                        const ImportClaims& claims) {
    for (unsigned n = 0;; ++n) {
        if (n > kMaxIngestSuffix) {
            return base::Error::format(
                "Ingest suffix search exceeded reasonable bounds for asset {}", pending.asset.path);
        }
        Placement p;
        bool placed = true;
        bool copies = false;
        for (std::size_t i = 0; i < planned.size() && placed; ++i) {
            const fs::path candidate = n == 0 ? planned[i] : suffixed_destination(planned[i], n);
            const auto& source = pending.files[i].path;
            bool copy = false;
            if (!occupied(candidate)) {
                copy = true;
            } else if (same_file(source, candidate.native()) || ours.contains(candidate)) {
                copy = false;
            } else {
                TAVO_TRY(const bool same, os::same_contents(source, candidate));
                placed = same && (!copy_duplicates ||
                                  (resumed && !claims.file_paths.contains(candidate.native())));
            }
            copies = copies || copy;
            p.destinations.push_back(candidate);
            p.copy.push_back(copy);
        }
        if (placed && copies && !p.destinations.empty() &&
            claims.asset_paths.contains(
                fs::path(p.destinations.front()).replace_extension().native()))
            placed = false;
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

namespace {

boost::asio::awaitable<base::Result<IngestedPaths>> ingest_files(IngestServices services,
                                                                 const data::Ingestion& ingestion,
                                                                 const IngestProject& project,
                                                                 const PendingAsset& pending) {
    auto& blocking = *services.blocking;
    auto planned = plan_asset_destinations(pending.files, ingestion, project);
    if (!planned.ok()) co_return std::move(planned).error();
    if (pending.files.empty()) co_return base::Error("Ingestion asset has no files");

    auto claims = services.claims ? services.claims : std::make_shared<ImportClaims>();
    std::set<fs::path> ours;  // the files this call has copied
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
                co_return std::move(copied).error().context(fmt::format(
                    "Failed to copy file {} to {}", source.string(), destination.string()));
            }
            ours.insert(destination);
        }
        if (!taken_meanwhile) break;
    }

    IngestedPaths result;
    result.final_paths = final_paths;
    for (const auto& p : final_paths)
        if (ours.contains(fs::path(p))) result.copied_paths.push_back(p);

    data::AssetGroup group{project_asset(pending, project.id, asset_path), pending.files};
    for (std::size_t i = 0; i < group.files.size(); ++i) group.files[i].path = final_paths[i];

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
        co_await base::run_blocking(blocking, std::move(register_job), "ingest_register");
    if (!inserted.ok()) co_return std::move(inserted).error();
    claims->asset_paths.insert(asset_path);
    if (!*inserted) co_return result;
    for (const auto& p : final_paths) claims->file_paths.insert(p);

    auto clear = [paths = final_paths]() {
        for (const auto& p : paths) {
            if (auto r = os::clear_quarantine(p); !r.ok()) {
                TAVO_WARN(kTarget,
                          "Failed to clear quarantine attribute from {} (it may ship unchecked to "
                          "Lightroom): {}",
                          p, r.error().chain());
            }
        }
    };
    auto cleared = co_await base::run_blocking(blocking, std::move(clear), "ingest_quarantine");
    if (!cleared.ok()) {
        TAVO_WARN(kTarget, "Failed to clear quarantine attributes of asset {}: {}", asset_path,
                  cleared.error().chain());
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
            struct stat st {};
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

}  // namespace tavo::engine::ingest
