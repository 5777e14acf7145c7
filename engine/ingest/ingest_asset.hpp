#pragma once
// Bringing one photo of an import into its project: where each of its files goes, a free
// name when another photo holds the place, the copy, and its registration as a project
// photo that the project's ingest scan then assesses.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/ingestion.hpp"
#include "db/pool.hpp"
#include "engine/ingest/pending_assets.hpp"
#include "engine/scan/requests.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}  // namespace tavo::engine::sse

namespace tavo::engine::ingest {

// The status a staged photo takes once it is copied and registered in its project.
inline constexpr std::int32_t kIngestedAssetStatus = 7;
// The most photos whose files are copied together, their syncs and renames gathered.
inline constexpr std::size_t kPhotosCopiedTogether = 128;
// A run ends once its files come to this many bytes, however few its photos.
inline constexpr std::uint64_t kBytesCopiedTogether = std::uint64_t{256} << 20;
// Their files are copied in this many streams at once.
inline constexpr std::size_t kCopyStreams = 8;
// The largest suffix the search for a free name tries.
inline constexpr unsigned kMaxIngestSuffix = 65535;

struct IngestProject {
    base::Uuid id;
    std::filesystem::path folder;
};

// The places an import must not give a new photo: the project's photos and files, and
// those this import has registered so far. Read by the name search on a blocking thread,
// changed only between searches.
struct ImportClaims {
    std::set<std::string> asset_paths;
    std::set<std::string> file_paths;
};

// What the import lends one photo's copy.
struct IngestServices {
    ::tavo::db::ConnectionPool pool;
    base::BlockingPool* blocking = nullptr;
    const sse::SseNotifier* notifier = nullptr;
    // The ingestion's feed of registered photos for the project's ingest scan.
    base::mpsc::Sender<scan::IngestItem>* scan = nullptr;
    // Shared by every photo of the import; none is read as an empty project.
    std::shared_ptr<ImportClaims> claims;
    // The photo's ingestion is resumed: a file of its bytes under a planned name that no
    // registered photo owns is the cut run's copy, also with `copy_duplicates` set.
    bool resumed = false;
    // Only the end-to-end tests set it: the copy of a file of this name never finishes.
    std::string test_hold_named;
};

struct IngestedPaths {
    // Every file's final place, whether this call copied it or found it there.
    std::vector<std::string> final_paths;
    // The files this call copied itself.
    std::vector<std::string> copied_paths;
};

// Where each file goes, in file order. A file already inside the project stays where it
// is; otherwise below the base folder (the project folder, or the ingestion's destination
// inside it) either by its name alone (`flatten`) or with its whole stored path after the
// root. Errors: "Ingest destination path {} is not a subdirectory or relative path for
// project {}", "Failed to get file name for {}", and "Ingest path {} leads out of the
// destination folder {}" for a stored path whose ".." would climb out.
base::Result<std::vector<std::filesystem::path>> plan_asset_destinations(
    const std::vector<data::File>& files, const data::Ingestion& ingestion,
    const IngestProject& project);

// The planned name with suffix `n` before its extension: "IMG_0001.CR3" → "IMG_0001_1.CR3",
// "IMG_0001" → "IMG_0001_1.", ".hidden" → ".hidden_1.", "archive.tar.gz" →
// "archive.tar_1.gz".
std::filesystem::path suffixed_destination(const std::filesystem::path& planned, unsigned n);

// In one immediate transaction: the project photo (unless the project already has one at
// `asset_path`) with its files, and the staged photo marked ingested. True when inserted.
base::Result<bool> register_ingested_asset(::tavo::db::Connection& conn,
                                           const base::Uuid& project_id,
                                           const std::string& asset_path, const data::Asset& asset,
                                           const std::vector<data::File>& files,
                                           const data::IngestAsset& pending);

// One photo to register: the project's photo at `asset_path` with its files, and the
// staged photo it comes from.
struct IngestedRegistration {
    std::string asset_path;
    data::AssetGroup group;
    data::IngestAsset staged;
};

// In one immediate transaction, each photo in turn as register_ingested_asset registers it
// (a path taken by the project, or by an earlier photo of the list, is only marked
// ingested). One flag a photo, true when inserted.
base::Result<std::vector<bool>> register_ingested_assets(
    ::tavo::db::Connection& conn, const base::Uuid& project_id,
    const std::vector<IngestedRegistration>& photos);

// Copies the photo's files that are not in place yet into the project without ever
// replacing a file, registers it, and hands it to the project's ingest scan (announcing it
// as "project_asset_added"). A file of the planned name is this photo's only when it holds
// the same bytes; any other keeps its place and the photo takes the next free suffix, whose
// asset path no other photo of the project or of this import holds. A photo the project
// already has at that path is only marked ingested. Copies made before a failure stay where
// they are: the next run finds them there by their bytes and finishes the photo under the
// names it had (with `copy_duplicates` too, when resumed and no registered photo owns them).
boost::asio::awaitable<base::Result<IngestedPaths>> ingest_asset(IngestServices services,
                                                                 const data::Ingestion& ingestion,
                                                                 const IngestProject& project,
                                                                 const PendingAsset& pending);

// Brings the photos in as ingest_asset does each in turn, in that order and with the same
// names and outcome, with their copies gathered: the names of a run of photos (up to
// kPhotosCopiedTogether) found one after another, then all their files written, synced and
// renamed into place together, then the photos registered in one transaction and each
// finished in turn. A photo whose search meets a name an earlier photo of the run is about
// to take starts the next run. One result per photo, in order, ending with the first
// failure.
boost::asio::awaitable<std::vector<base::Result<IngestedPaths>>> ingest_assets(
    IngestServices services, const data::Ingestion& ingestion, const IngestProject& project,
    std::vector<PendingAsset> photos);

}  // namespace tavo::engine::ingest
