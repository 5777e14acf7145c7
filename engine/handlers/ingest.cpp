/*
 * Serves the ingest browser: it scans folders for photos, groups them into sessions by time,
 * renders thumbnails, reads metadata and looks at import destinations. A scan yields a vector of
 * found photos, and the session code refers to them by position in that vector, so it must stay
 * unchanged from grouping until the document is built. thumb and metadata scan nothing: the client
 * sends the photo and its files back as a JSON:API document, which is parsed and then initialized
 * from its files. Slow work is awaited through the context's blocking pool, and failures return
 * early as errors with a status.
 */
#include "engine/handlers/ingest.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "base/request_path.hpp"
#include "data/file_resource.hpp"
#include "engine/cache/image_caches.hpp"
#include "engine/handlers/jsonapi_reply.hpp"
#include "engine/ingest/destinations.hpp"
#include "engine/ingest/list.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/meta/sort_fields.hpp"

namespace tavo::engine::handlers::ingest {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::ingest";

// The one resource a photo's document must carry as its primary data.
const data::Resource* single_resource(const http::JsonApiDocument& document) {
    // Null when the primary data is not exactly one resource, such as a list. Callers answer that
    // with no_resource. The pointer leads into the document, which must outlive it.
    return std::get_if<data::Resource>(&document.data);
}

base::Error no_resource() {
    return base::Error("Couldn't extract jsonapi resource from request body", 400);
}

base::Result<data::AssetGroup> asset_of(const data::Resource& resource,
                                        const http::JsonApiDocument& document) {
    // The photo's files come from the document's included resources; a null pointer stands for a
    // document without that member.
    const auto* included = document.included ? &*document.included : nullptr;
    auto group = data::Asset::from_document(resource, included);
    if (!group.ok())
        return group.error()
            .to_error()
            .context("Failed to parse Asset from request body")
            .with_status(400);
    return std::move(group).value();
}

// Which of the two messages of a failed metadata read is outermost differs between the
// two handlers; the 404 belongs to "Asset metadata initialization failed".
enum class Nesting { PanicOutside, FailedOutside };

base::Error initialization_error(base::Error cause, const data::Asset& asset, Nesting nesting) {
    const auto display = meta::asset_display(asset);
    const auto failed = fmt::format("Asset metadata initialization failed for asset {}", display);
    const auto panic = fmt::format("Caught panic while initializing asset {}", display);
    // Each context call wraps what came before, so the last one added is the outermost message.
    // The status is set right after "failed" in both orders, which ties it to that message.
    if (nesting == Nesting::PanicOutside)
        return std::move(cause).context(failed).with_status(404).context(panic);
    return std::move(cause).context(panic).context(failed).with_status(404);
}

// A scanned photo as the ingest browser shows it: a freshly scanned photo has only its
// id, status and path.
data::IngestAsset staged_photo(const data::Asset& asset) {
    data::IngestAsset out;
    out.id = asset.id;
    out.status = asset.status;
    out.path = asset.path;
    return out;
}

// A scanned file with a new id of its own, every time it is listed.
data::Resource file_json(const base::Uuid& asset_id, const scan::AssetFile& scanned) {
    data::File file;
    file.id = base::Uuid::new_v4();
    file.asset_id = asset_id;
    file.path = scanned.path;
    file.file_type = scanned.kind;
    file.modified = scanned.modified;
    return data::file_resource(file);
}

data::Relationship to_many(const std::vector<scan::FoundAsset>& found,
                           const std::vector<std::size_t>& positions) {
    std::vector<data::ResourceIdentifier> ids;
    ids.reserve(positions.size());
    // Positions index into found and must be in range; their order is kept in the relationship.
    for (const auto p : positions) ids.push_back({"asset", found[p].asset.id.to_simple()});
    return data::Relationship{std::move(ids), std::nullopt};
}

}  // namespace

filters::IngestHandlers handlers() {
    filters::IngestHandlers h;
    h.list = list;
    h.directory_list = directory_list;
    h.thumb = thumb;
    h.metadata = metadata;
    h.ingest = ingest;
    h.resume = resume;
    h.incomplete = incomplete;
    h.del = delete_ingestion;
    h.stop = stop;
    h.destinations = destinations;
    h.sessions = sessions;
    return h;
}

// The photos become the primary data in scan order, and their files follow in `included`, photo by
// photo. An empty scan still writes both members, as empty lists.
std::string list_document(std::vector<scan::FoundAsset> found) {
    std::size_t file_count = 0;
    for (const auto& f : found) file_count += f.files.size();
    std::vector<data::Resource> assets;
    assets.reserve(found.size());
    std::vector<data::Resource> files;
    files.reserve(file_count);
    for (auto& f : found) {
        assets.push_back(data::ingest_asset_json(staged_photo(f.asset)));
        // The photo's id links each file to its owner, since the file's own id is made up on the
        // spot.
        for (auto& scanned : f.files) files.push_back(file_json(f.asset.id, scanned));
    }
    http::JsonApiDocument document;
    document.data = std::move(assets);
    document.included = std::move(files);
    return http::serialize_jsonapi_document(document);
}

filters::Task list(const filters::IngestContext& context, filters::IngestListQuery query) {
    base::log::Span span(
        base::log::Level::Info, kTarget, "list",
        {{"path", query.path.str()}, {"recursive", query.recursive ? "true" : "false"}});
    TAVO_DEBUG(kTarget, "File list requested at path '{}' with recursive={}", query.path.str(),
               query.recursive);
    auto scanning = scan::scan_dir_for_assets(
        *context.blocking, std::filesystem::path(query.path.str()), query.recursive);
    auto found = co_await std::move(scanning);
    // A scan that failed is returned with its own error; it is never shown as an empty list.
    if (!found.ok()) co_return std::move(found).error();
    co_return http::Reply::with_body(200, http::kJsonApiMediaType,
                                     list_document(std::move(found).value()));
}

filters::Task directory_list(const filters::IngestContext& context,
                             filters::IngestPathQuery query) {
    base::log::Span span(base::log::Level::Info, kTarget, "directory_list",
                         {{"path", query.path.str()}});
    // Anything at a plain path will do, a file too (it lists as empty); links are followed.
    // Only a plain path naming nothing is "does not exist".
    struct stat st{};
    if (::stat(query.path.str().c_str(), &st) != 0)
        co_return http::HttpError(404, "Specified directory does not exist");
    auto listing = engine::ingest::list_directory(*context.blocking, query.path);
    const auto listed = co_await std::move(listing);
    auto text = listed.to_json_text();
    // Only a requested path that is not UTF-8 cannot be written: the client's fault.
    if (!text.ok())
        co_return std::move(text)
            .error()
            .context("Failed to serialize directory list")
            .with_status(422);
    co_return http::Reply::text(200, std::move(text).value());
}

filters::Task thumb(const filters::IngestContext& context, filters::IngestThumbQuery query) {
    base::log::Span span(
        base::log::Level::Info, kTarget, "thumb",
        {{"doc_str", query.doc_str}, {"min_size", std::to_string(query.min_size)}});
    // The photo arrives as a whole JSON:API document inside a query parameter, so it is parsed
    // here by hand and a malformed one is a 400.
    auto document = http::parse_jsonapi_document(query.doc_str);
    if (!document.ok())
        co_return std::move(document)
            .error()
            .context("Invalid `_asset` parameter, expected valid JSONAPI document")
            .with_status(400);
    const data::Resource* resource = single_resource(*document);
    if (resource == nullptr) co_return no_resource();
    auto group = asset_of(*resource, *document);
    if (!group.ok()) co_return std::move(group).error();

    // Initialization must come before the thumbnail is made, as the same photo and files are
    // handed on to it below.
    auto initializing = meta::initialize_asset(*context.blocking, group->asset, group->files);
    if (auto initialized = co_await std::move(initializing); !initialized.ok())
        co_return initialization_error(std::move(initialized).error(), group->asset,
                                       Nesting::PanicOutside);

    // The photo's id is new with every listing, so nothing cached for it would be asked
    // for again: it gets caches of its own that end with the request.
    cache::AssetDataCache previews(1);
    cache::MiniThumbCache mini_thumbs(1);
    cache::ThumbnailCache thumbnails(1);
    // This struct holds pointers to the three local caches, so they must stay alive until the
    // thumbnail has been awaited.
    const cache::ImageCaches caches{context.blocking.get(), &previews, &mini_thumbs, &thumbnails};
    // The photo and files are moved away here; group must not be read after this call.
    auto making = cache::thumbnail(
        caches, meta::AssetWithFiles{std::move(group->asset), std::move(group->files)},
        std::nullopt, query.min_size);
    auto image = co_await std::move(making);
    if (!image.ok()) co_return std::move(image).error();

    auto reply = http::Reply::with_body(200, image->content_type,
                                        std::string(image->data.begin(), image->data.end()));
    // The size headers are sent only when the original size is known, and as a pair. A rotation of
    // 0 is likewise sent as no header at all.
    if (image->original_size) {
        reply.set_header("Original-Width", std::to_string(image->original_size->first));
        reply.set_header("Original-Height", std::to_string(image->original_size->second));
    }
    if (image->rotation != 0) reply.set_header("Rotation", std::to_string(image->rotation));
    co_return reply;
}

filters::Task metadata(const filters::IngestContext& context, http::JsonApiDocument body) {
    base::log::Span span(base::log::Level::Info, kTarget, "metadata");
    const data::Resource* resource = single_resource(body);
    if (resource == nullptr) co_return no_resource();
    auto group = asset_of(*resource, body);
    if (!group.ok()) co_return std::move(group).error();

    auto initializing = meta::initialize_asset(*context.blocking, group->asset, group->files);
    if (auto initialized = co_await std::move(initializing); !initialized.ok())
        co_return initialization_error(std::move(initialized).error(), group->asset,
                                       Nesting::FailedOutside);

    // The reply pairs the photo as it stands after initialization with the included resources the
    // client sent. They are moved out of body only now, because asset_of had to read them first.
    http::JsonApiDocument reply;
    reply.data = group->asset.serialize();
    reply.included = std::move(body.included);
    co_return jsonapi_reply(reply);
}

}  // namespace tavo::engine::handlers::ingest

namespace tavo::engine::handlers::ingest {

filters::Task destinations(const filters::IngestContext& context,
                           filters::IngestDestinationsQuery query) {
    // The reply echoes the picked folder as the project and import folders: only a plain
    // path (or none picked yet) is echoed, since the import then takes it as it stands.
    const std::string chosen = query.path ? query.path->str() : std::string();
    base::log::Span span(base::log::Level::Info, kTarget, "destinations", {{"path", chosen}});
    // No folder picked yet: nothing to look at, and the reply echoes the empty path.
    engine::ingest::DestinationFacts facts{false, true};
    // Stays empty when no folder was picked or the picked one has no parent, and is passed on in
    // that state.
    std::optional<std::pair<std::string, engine::ingest::DestinationFacts>> parent;
    if (query.path) {
        auto checking = engine::ingest::check_destinations(*context.blocking, *query.path);
        facts = co_await std::move(checking);
        // The parent is checked in the same way as the folder itself, and only after it, so the
        // two checks run one after the other.
        if (auto folder = query.path->parent()) {
            auto checking_parent = engine::ingest::check_destinations(*context.blocking, *folder);
            const auto parent_facts = co_await std::move(checking_parent);
            parent.emplace(folder->str(), parent_facts);
        }
    }
    auto text = engine::ingest::resolve_destinations(chosen, facts, parent).to_json_text();
    // Only a requested path that is not UTF-8 cannot be written: the client's fault.
    if (!text.ok())
        co_return std::move(text)
            .error()
            .context("Failed to serialize destinations")
            .with_status(422);
    co_return http::Reply::text(200, std::move(text).value());
}

// A photo's time is the earliest creation time among its files, so a pair created at 10:00:02 and
// 10:00:01 counts as 10:00:01. Files without a creation time are passed over; if none has one, the
// photo has no time.
std::optional<base::Timestamp> asset_time(const scan::FoundAsset& asset) {
    std::optional<base::Timestamp> earliest;
    for (const auto& file : asset.files) {
        if (file.created && (!earliest || *file.created < *earliest)) earliest = file.created;
    }
    return earliest;
}

// Splits the photos into sessions wherever the pause between two neighbours in time is longer than
// the gap. With a gap of 30 minutes, photos at 10:00, 10:20 and 11:00 give two sessions: the 20
// minute pause joins the first two, the 40 minute pause opens a new one. The pause is measured
// from the previous photo, not from the session's start, so a session may last far longer than the
// gap. Photos without a time belong to no session.
base::Result<std::vector<Session>> group_sessions(const std::vector<scan::FoundAsset>& found,
                                                  std::int64_t gap_minutes) {
    std::vector<std::pair<base::Timestamp, std::size_t>> timed;
    timed.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (auto t = asset_time(found[i])) timed.emplace_back(*t, i);
    }
    // The gap is compared only between two photos, so with fewer than two timed ones an out of
    // range value has no effect and is not refused.
    if (timed.size() >= 2 &&
        (gap_minutes > kMaxSessionGapMinutes || gap_minutes < -kMaxSessionGapMinutes)) {
        return base::Error(fmt::format("`_time_gap_minutes` {} lies outside -{} to {} minutes",
                                       gap_minutes, kMaxSessionGapMinutes, kMaxSessionGapMinutes),
                           400);
    }
    // Sorting by time makes each difference below zero or more. Being stable, it keeps photos of
    // equal time in scan order.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // In nanoseconds a gap in range does not fit 64 bits, a difference of two times does.
    const __int128 gap = static_cast<__int128>(gap_minutes) * 60 * 1'000'000'000;
    std::vector<Session> out;
    for (std::size_t k = 0; k < timed.size(); ++k) {
        const auto& [time, index] = timed[k];
        // A pause exactly as long as the gap does not open a session. A gap of 0 keeps only photos
        // of equal time together, and a negative gap puts each photo in a session of its own.
        const bool opens =
            k == 0 || static_cast<__int128>((time - timed[k - 1].first).count()) > gap;
        // The first photo always opens a session, so out.back() below is valid from the first
        // round on.
        if (opens) out.push_back(Session{{}, time, time});
        out.back().assets.push_back(index);
        // The times ascend, so the latest photo added is also the session's end.
        out.back().end = time;
    }
    return out;
}

// Picks up to four positions spread evenly over a session, with the first and the last among them.
// Ten photos give 0, 3, 6 and 9; six give 0, 2, 3 and 5, where 5/3 rounds up to 2 and 10/3 down to
// 3.
std::vector<std::size_t> preview_positions(std::size_t count) {
    std::vector<std::size_t> out;
    // Four or fewer are all taken. This also keeps a count of 0 away from count - 1, which would
    // wrap around, and makes the four picks below distinct.
    if (count <= 4) {
        for (std::size_t i = 0; i < count; ++i) out.push_back(i);
        return out;
    }
    for (std::size_t k = 0; k < 4; ++k) {
        // k * (count - 1) / 3 to the nearest whole number; a third never rounds up, two do.
        const std::size_t scaled = k * (count - 1);
        out.push_back(scaled / 3 + (scaled % 3 == 2 ? 1 : 0));
    }
    return out;
}

// Writes one resource per session, with its photos and previews as relationships, then the photos
// and files themselves in `included`. Only photos that belong to a session are included.
http::JsonApiDocument sessions_document(const std::vector<scan::FoundAsset>& found,
                                        const std::vector<Session>& sessions,
                                        std::int64_t gap_minutes) {
    std::vector<data::Resource> data;
    data.reserve(sessions.size());
    for (std::size_t s = 0; s < sessions.size(); ++s) {
        const Session& session = sessions[s];
        data::Resource res;
        res.type = "session";
        // The id is merely the session's place in this reply, counted from 0, so another gap or a
        // changed folder can give the same id to other photos.
        res.id = std::to_string(s);
        res.attributes["count"] = session.assets.size();
        res.attributes["time_gap_minutes"] = gap_minutes;
        res.attributes["start_time"] = base::format_iso_z(session.start);
        res.attributes["end_time"] = base::format_iso_z(session.end);
        res.relationships["assets"] = to_many(found, session.assets);
        std::vector<std::size_t> previews;
        // preview_positions counts within the session, while to_many wants positions in found, so
        // each pick is translated through session.assets.
        for (const auto p : preview_positions(session.assets.size()))
            previews.push_back(session.assets[p]);
        res.relationships["preview_assets"] = to_many(found, previews);
        data.push_back(std::move(res));
    }

    std::vector<data::Resource> included;
    // The first pass adds photos and the second adds files, so all photos come before the first
    // file. A photo id that turns up again is not repeated.
    std::unordered_set<base::Uuid> seen_assets;
    for (const auto& session : sessions) {
        for (const auto p : session.assets) {
            if (seen_assets.insert(found[p].asset.id).second)
                included.push_back(data::ingest_asset_json(staged_photo(found[p].asset)));
        }
    }
    // The views point at the path strings inside found, which is not changed here and outlives the
    // set. A path shared by several photos is written once, under the first photo that has it.
    std::unordered_set<std::string_view> seen_paths;
    for (const auto& session : sessions) {
        for (const auto p : session.assets) {
            for (const auto& file : found[p].files) {
                if (seen_paths.insert(file.path).second)
                    included.push_back(file_json(found[p].asset.id, file));
            }
        }
    }
    http::JsonApiDocument document;
    document.data = std::move(data);
    document.included = std::move(included);
    return document;
}

filters::Task sessions(const filters::IngestContext& context, filters::IngestSessionsQuery query) {
    base::log::Span span(base::log::Level::Info, kTarget, "sessions",
                         {{"path", query.path.str()},
                          {"recursive", query.recursive ? "true" : "false"},
                          {"session_gap_minutes", std::to_string(query.session_gap_minutes)}});
    TAVO_DEBUG(kTarget, "Sessions requested at path '{}' with recursive={}, session_gap_minutes={}",
               query.path.str(), query.recursive, query.session_gap_minutes);
    // The clock runs over the scan, the grouping and the building of the document, and stops
    // before the reply is serialized.
    const auto started = std::chrono::steady_clock::now();
    auto scanning = scan::scan_dir_for_assets(
        *context.blocking, std::filesystem::path(query.path.str()), query.recursive);
    auto found = co_await std::move(scanning);
    if (!found.ok()) co_return std::move(found).error();
    // The range of the gap is checked inside the grouping, so a refused value is answered only
    // after the scan has finished.
    auto grouped = group_sessions(*found, query.session_gap_minutes);
    if (!grouped.ok()) co_return std::move(grouped).error();
    auto document = sessions_document(*found, *grouped, query.session_gap_minutes);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The count is cast to an unsigned number below, where a negative one would turn into a huge
    // duration; anything not above zero is written as 0.
    const auto millis = elapsed.count() > 0
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                            : 0;
    http::Json meta = http::Json::object();
    meta["total_sessions"] = grouped->size();
    // This counts all photos found, including those without a time, so it can exceed the sum of
    // the sessions' counts.
    meta["total_assets"] = found->size();
    meta["scan_duration_ms"] = static_cast<std::uint64_t>(millis);
    document.meta = std::move(meta);
    co_return jsonapi_reply(document);
}

}  // namespace tavo::engine::handlers::ingest
