#pragma once
// The ingest routes' handlers: browsing a memory card or folder before an import (its
// photos as transient assets with their files, its folder tree, and the thumbnail and
// metadata of one photo that is not in the database).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/project.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/ingest/ingestion_task.hpp"
#include "engine/scan/fs.hpp"

namespace tavo::engine::handlers::ingest {

// The ingest handler table with every handler built so far filled in.
filters::IngestHandlers handlers();

// GET /ingest/list?_path=P[&_recursive=B]: 200, a JSON:API document whose `data` holds one
// "asset" resource per photo found under P (fresh ids every time, in path order) and whose
// `included` holds their "file" resources. A folder that cannot be scanned answers the
// scan's error (404 when it does not exist).
filters::Task list(const filters::IngestContext& context, filters::IngestListQuery query);

// GET /ingest/directory_list?_path=P: 200 with the folder's listing as JSON text; 404
// "Specified directory does not exist" when nothing is found at P.
filters::Task directory_list(const filters::IngestContext& context, filters::IngestPathQuery query);

// GET /ingest/thumb?_asset=DOC[&_min_size=N]: the thumbnail of the photo the document
// describes, with the headers Original-Width and Original-Height (when known), Rotation
// (when not 0) and its content type. Nothing is kept in the engine's shared image caches.
filters::Task thumb(const filters::IngestContext& context, filters::IngestThumbQuery query);

// PATCH /ingest/metadata with the document of one photo: 200 with the photo's resource
// completed from its files' metadata, and the request's `included` as it came.
filters::Task metadata(const filters::IngestContext& context, http::JsonApiDocument body);

// GET /ingest/destinations?_path=P: 200 with {"project", "ingest"} as JSON text, the
// folders an import into P uses.
filters::Task destinations(const filters::IngestContext& context,
                           filters::IngestDestinationsQuery query);

// GET /ingest/sessions?_path=P[&_recursive=B][&_time_gap_minutes=N]: 200, a JSON:API
// document of the card's photos grouped into shooting sessions by their files' birth times,
// cut wherever two neighbours lie more than N minutes apart; 400 for a gap beyond
// kMaxSessionGapMinutes either way.
filters::Task sessions(const filters::IngestContext& context, filters::IngestSessionsQuery query);

// POST /ingest[?_check_available_space=B]: 201 with the started ingestions as JSON text and,
// when the space check ran and passed, {"ingest_size": n} as meta; 400 for a document that
// does not read as a request or picks no photo; the start's own errors (409, 400, 507 with
// the volumes short of space as meta).
filters::Task ingest(const filters::IngestContext& context, engine::ingest::IngestBody body,
                     filters::IngestStartQuery query);

// GET /ingest/{project}/resume: 202 once the project's interrupted ingestions run again.
filters::Task resume(const filters::IngestContext& context, base::Uuid project_id);
// GET /ingest/incomplete: 200 with the stored ingestions that have not completed.
filters::Task incomplete(const filters::IngestContext& context);
// DELETE /ingest/{id}: 200 once the ingestion is gone; 400 "Failed to delete incomplete
// ingestions" over the reason.
filters::Task delete_ingestion(const filters::IngestContext& context, base::Uuid ingestion_id);
// GET /ingest/{project}/stop: 200 once the project's import has stopped; 400 "Failed to stop
// ingestion" over the reason.
filters::Task stop(const filters::IngestContext& context, base::Uuid project_id);

// The reply document of list: the assets in order, then every file of each in order.
std::string list_document(std::vector<scan::FoundAsset> found);

// The largest gap, either way, that a time difference can be compared with.
inline constexpr std::int64_t kMaxSessionGapMinutes = 153'722'867'280'912;

// A photo's time for sessions: the earliest birth time among its files; none when no file
// has one.
std::optional<base::Timestamp> asset_time(const scan::FoundAsset& asset);

// One session: positions of its photos in the scan's list, in time order.
struct Session {
    std::vector<std::size_t> assets;
    base::Timestamp start;
    base::Timestamp end;
};

// The photos that have a time, sorted by it (equal times keep the scan's order) and cut
// where a photo lies more than `gap_minutes` after the one before it. Fails (400) for a gap
// out of range when at least two photos have a time.
base::Result<std::vector<Session>> group_sessions(const std::vector<scan::FoundAsset>& found,
                                                  std::int64_t gap_minutes);

// Positions, within a session of `count` photos, of the photos it previews: all of them up to
// four, else the four nearest to 0, 1/3, 2/3 and all of the way through.
std::vector<std::size_t> preview_positions(std::size_t count);

// The sessions document without its `meta`: the "session" resources, then the assets of
// every session and their files in `included`, each asset and each file path once.
http::JsonApiDocument sessions_document(const std::vector<scan::FoundAsset>& found,
                                        const std::vector<Session>& sessions,
                                        std::int64_t gap_minutes);

}  // namespace tavo::engine::handlers::ingest
