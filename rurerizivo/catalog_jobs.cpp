/*
 * Carries catalog reads over a process border, with both ends of each exchange side by side. In
 * the engine, coroutines pack their arguments into a JSON request, await the named job on the
 * catalog lane and rebuild typed values from the reply. In the child, the job functions unpack
 * that request, do the blocking read and pack what they found. The two ends share nothing but the
 * job names and the JSON member names, so a name changed at one end must change at the other. Each
 * reply is checked for its shape while it is unpacked, and the first bad value fails the whole
 * call.
 */
#include "rurerizivo/catalog_jobs.hpp"

#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "rurerizivo/catalog_lane.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo {
namespace {

namespace fs = std::filesystem;
using lrcat_query::LrcatImageContainer;
using lrcat_query::LrcatSourceFileType;
using lrcat_query::LrcatThumbnailSource;
using nlohmann::json;

// A reply member read as T; a reply of another shape is the child's fault, not the catalog's.
template <typename T>
base::Result<T> member(const json& object, const char* name) {
    // Looked at first because find() on a JSON list or text just reports "not found", which would
    // be blamed on a missing member instead of on the shape of the whole value.
    if (!object.is_object()) return base::Error("the catalog reader's reply is not an object");
    const auto found = object.find(name);
    if (found == object.end()) {
        return base::Error(fmt::format("the catalog reader's reply has no {}", name));
    }
    // get() throws when the JSON type does not fit T, for example when a count arrives as the text
    // "12". Catching it here turns the mismatch into an ordinary error result that names the
    // member.
    try {
        return found->get<T>();
    } catch (const json::exception&) {
        return base::Error(fmt::format("the catalog reader's reply has a bad {}", name));
    }
}

// Unlike member(), takes an absent member and an explicit null alike as "no value"; only a value
// that is there and is not a number fails. A whole number is accepted too, so 5 is read as 5.0.
base::Result<std::optional<double>> optional_number(const json& object, const char* name) {
    if (!object.is_object()) return base::Error("the catalog reader's reply is not an object");
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return std::optional<double>();
    if (!found->is_number()) {
        return base::Error(fmt::format("the catalog reader's reply has a bad {}", name));
    }
    return std::optional<double>(found->get<double>());
}

// Writes null for an empty optional so that the key is present in every summary; optional_number()
// turns the null back into an empty optional.
json optional_json(const std::optional<double>& value) {
    return value ? json(*value) : json(nullptr);
}

// No style, given as an absent member or as null, is a valid request and yields an empty optional.
// A text that does not parse as a UUID is an error, so a malformed id is never treated as "no
// style". listing_of() has already read members of the request by the time it calls this, so the
// request is known to be an object.
base::Result<std::optional<base::Uuid>> style_of(const json& request) {
    const auto found = request.find("style_id");
    if (found == request.end() || found->is_null()) return std::optional<base::Uuid>();
    if (!found->is_string()) return base::Error("the catalog job's style is not a text");
    TAVO_TRY(const base::Uuid id, base::Uuid::parse(found->get<std::string>()));
    return std::optional<base::Uuid>(id);
}

// The engine's half of the request that listing_of() reads in the child, shared by the folder and
// the collection listing. The filters travel as their own serialized text inside one JSON string,
// so their layout stays the concern of serialize() and deserialize(). A missing style is sent as
// null.
json listing_request(const fs::path& catalog_path, const LrcatFilteringOptions& options,
                     const std::optional<base::Uuid>& style_id, const fs::path& index_root,
                     const fs::path& edit_data_folder) {
    return json{{"catalog", catalog_path.native()},
                {"filters", options.serialize()},
                {"style_id", style_id ? json(style_id->to_hyphenated()) : json(nullptr)},
                {"index_root", index_root.native()},
                {"edit_data_folder", edit_data_folder.native()}};
}

// What the listing jobs read of their request.
struct ListingRequest {
    fs::path catalog;
    LrcatFilteringOptions filters;
    std::optional<base::Uuid> style_id;
    fs::path index_root;
    fs::path edit_data_folder;
};

// Reads back what listing_request() wrote. Apart from the style, each member is required, and the
// first one that is missing or malformed ends the read with its error. Paths are read as text
// first and then assigned, since they were sent as the path's native string.
base::Result<ListingRequest> listing_of(const json& request) {
    ListingRequest read;
    TAVO_TRY(const std::string catalog, member<std::string>(request, "catalog"));
    read.catalog = catalog;
    TAVO_TRY(const std::string filters, member<std::string>(request, "filters"));
    TAVO_TRY(read.filters, LrcatFilteringOptions::deserialize(filters));
    TAVO_TRY(read.style_id, style_of(request));
    TAVO_TRY(const std::string index_root, member<std::string>(request, "index_root"));
    read.index_root = index_root;
    TAVO_TRY(const std::string edit_data, member<std::string>(request, "edit_data_folder"));
    read.edit_data_folder = edit_data;
    return read;
}

json summary_json(const LrcatFolderSummary& folder) {
    return json{{"last_modified", optional_json(folder.last_modified)},
                {"path", folder.path},
                {"id", folder.id},
                {"image_count", folder.image_count},
                {"in_catalog", folder.in_catalog}};
}

json summary_json(const LrcatCollectionSummary& collection) {
    return json{{"last_modified", optional_json(collection.last_modified)},
                {"name", collection.name},
                {"id", collection.id},
                {"image_count", collection.image_count},
                {"in_catalog", collection.in_catalog}};
}

// Rebuilds either kind of summary from what the summary_json() overloads write. The two kinds
// differ in one member, "path" for a folder and "name" for a collection, which is chosen at
// compile time; a member added to either struct has to be added in both directions.
template <typename Summary>
base::Result<Summary> summary_of(const json& value) {
    Summary summary;
    TAVO_TRY(summary.last_modified, optional_number(value, "last_modified"));
    if constexpr (std::is_same_v<Summary, LrcatFolderSummary>) {
        TAVO_TRY(summary.path, member<std::string>(value, "path"));
    } else {
        TAVO_TRY(summary.name, member<std::string>(value, "name"));
    }
    TAVO_TRY(summary.id, member<std::int64_t>(value, "id"));
    TAVO_TRY(summary.image_count, member<std::int64_t>(value, "image_count"));
    TAVO_TRY(summary.in_catalog, member<bool>(value, "in_catalog"));
    return summary;
}

template <typename Summary>
base::Result<std::vector<Summary>> summaries_of(const json& reply) {
    // Iterating a JSON object would walk its values, so anything but a list is refused before the
    // loop.
    if (!reply.is_array()) return base::Error("the catalog reader's reply is not a list");
    std::vector<Summary> summaries;
    summaries.reserve(reply.size());
    for (const auto& value : reply) {
        // One bad entry fails the whole list; the caller never gets a shortened listing that looks
        // complete.
        TAVO_TRY(Summary summary, summary_of<Summary>(value));
        summaries.push_back(std::move(summary));
    }
    return summaries;
}

template <typename Summary>
json summaries_json(const std::vector<Summary>& summaries) {
    // Starts as an explicit array because a default json value is null: with no summaries the
    // reply must be [], which summaries_of() accepts, and not null, which it refuses.
    json list = json::array();
    for (const auto& summary : summaries) list.push_back(summary_json(summary));
    return list;
}

// Flattens the source and its nested source file into one object for source_of(). The file type is
// sent as a single flag, smart preview or not, so a third file type would come back as Raw unless
// this format grows with it.
json source_json(const LrcatThumbnailSource& source) {
    const auto& file = source.source_file;
    json lrprev = nullptr;
    // The preview level is optional; without one the member stays null, and source_of() leaves the
    // optional empty.
    if (source.lrprev) {
        lrprev = json{{"path", source.lrprev->path.native()},
                      {"level", source.lrprev->mipmap_level},
                      {"size", source.lrprev->mipmap_size}};
    }
    return json{{"image_id", file.image_id},
                {"image_uuid", file.image_uuid.to_hyphenated()},
                {"file_path", file.file_path.native()},
                {"smart_preview", file.file_type == LrcatSourceFileType::SmartPreview},
                {"edited_monochrome", file.is_edited_monochrome},
                {"native_monochrome", file.is_native_monochrome},
                {"lrprev", std::move(lrprev)},
                {"rotation", source.rotation}};
}

base::Result<LrcatThumbnailSource> source_of(const json& value) {
    LrcatThumbnailSource source;
    auto& file = source.source_file;
    TAVO_TRY(file.image_id, member<std::int64_t>(value, "image_id"));
    TAVO_TRY(const std::string uuid, member<std::string>(value, "image_uuid"));
    TAVO_TRY(file.image_uuid, base::Uuid::parse(uuid));
    TAVO_TRY(const std::string path, member<std::string>(value, "file_path"));
    file.file_path = path;
    TAVO_TRY(const bool smart, member<bool>(value, "smart_preview"));
    file.file_type = smart ? LrcatSourceFileType::SmartPreview : LrcatSourceFileType::Raw;
    TAVO_TRY(file.is_edited_monochrome, member<bool>(value, "edited_monochrome"));
    TAVO_TRY(file.is_native_monochrome, member<bool>(value, "native_monochrome"));
    TAVO_TRY(source.rotation, member<std::uint8_t>(value, "rotation"));
    // Absent and null both mean that the source has no preview level. When there is one, its three
    // members are all required, and the level is attached to the source only after they have been
    // read.
    const auto lrprev = value.find("lrprev");
    if (lrprev != value.end() && !lrprev->is_null()) {
        LrprevMipmap mipmap;
        TAVO_TRY(const std::string at, member<std::string>(*lrprev, "path"));
        mipmap.path = at;
        TAVO_TRY(mipmap.mipmap_level, member<std::uint16_t>(*lrprev, "level"));
        TAVO_TRY(mipmap.mipmap_size, member<std::uint32_t>(*lrprev, "size"));
        source.lrprev = std::move(mipmap);
    }
    return source;
}

// The listing hands back a plain vector, so the error results of this job come from reading the
// request alone.
base::Result<json> folders_job(const json& request) {
    TAVO_TRY(const ListingRequest read, listing_of(request));
    return summaries_json(list_lrcat_folders(read.catalog, read.filters, read.style_id,
                                             read.index_root, read.edit_data_folder));
}

base::Result<json> collections_job(const json& request) {
    TAVO_TRY(const ListingRequest read, listing_of(request));
    return summaries_json(list_lrcat_collections(read.catalog, read.filters, read.style_id,
                                                 read.index_root, read.edit_data_folder));
}

base::Result<json> thumbnail_sources_job(const json& request) {
    TAVO_TRY(const std::string index_root, member<std::string>(request, "index_root"));
    TAVO_TRY(const std::string catalog, member<std::string>(request, "catalog"));
    TAVO_TRY(const std::uint32_t minimum_size, member<std::uint32_t>(request, "minimum_size"));
    TAVO_TRY(const std::uint64_t limit, member<std::uint64_t>(request, "limit"));
    TAVO_TRY(const json containers, member<json>(request, "containers"));
    std::vector<LrcatImageContainer> wanted;
    // Checked before the loop for the same reason as a reply: an object would otherwise be walked
    // value by value. An empty list passes and is handed on as it is.
    if (!containers.is_array()) return base::Error("the catalog job's containers are no list");
    for (const auto& container : containers) {
        TAVO_TRY(const bool collection, member<bool>(container, "collection"));
        TAVO_TRY(const std::int64_t id, member<std::int64_t>(container, "id"));
        // The flag decides which kind of id this is: {"collection": true, "id": 7} asks for
        // collection 7, and with false the same number asks for folder 7.
        wanted.push_back(collection ? LrcatImageContainer::collection(id)
                                    : LrcatImageContainer::folder(id));
    }
    TAVO_TRY(const std::vector<LrcatThumbnailSource> sources,
             pick_thumbnail_sources(index_root, catalog, wanted, minimum_size, limit));
    json list = json::array();
    for (const auto& source : sources) list.push_back(source_json(source));
    return list;
}

base::Result<json> lrprev_job(const json& request) {
    LrprevMipmap mipmap;
    TAVO_TRY(const std::string path, member<std::string>(request, "path"));
    mipmap.path = path;
    TAVO_TRY(mipmap.mipmap_level, member<std::uint16_t>(request, "level"));
    TAVO_TRY(mipmap.mipmap_size, member<std::uint32_t>(request, "size"));
    TAVO_TRY(const std::uint32_t target, member<std::uint32_t>(request, "target"));
    TAVO_TRY(const std::vector<std::uint8_t> jpeg, read_lrprev_for_target(mipmap, target));
    // JSON text has to be valid UTF-8, which image bytes are not, so they go as hex. That doubles
    // their size against the reply bound: with replies of at most 8 MiB, an image has to stay
    // below 4 MiB to get through.
    return json(hex_text(jpeg));
}

// Used by the jobs in the child and again by the engine through as_query_failure(), so a failed
// query reads the same to the caller whichever side it failed on.
constexpr const char* kHistoryFailure = "Could not query lrcat import history";
constexpr const char* kImportedFailure = "Could not query lrcat imported files";

// Opens the catalog (404 when it cannot be opened) and runs `query` on it (422 on failure).
// A read that met the editor writing the catalog is run once more on a fresh open.
template <typename Query>
auto with_catalog(const fs::path& path, const char* query_failure, Query query)
    -> decltype(query(std::declval<lrcat_query::LrcatConnection&>())) {
    // Kept outside the lambda because the result alone does not tell a failed open from a failed
    // query. It is set anew on each attempt, so the last one decides: if the first attempt opens
    // the catalog and the second cannot, the outcome is the 404.
    bool opened = false;
    auto result = lrcat_query::read_retrying_malformed([&] {
        auto connection = lrcat_query::LrcatConnection::open(path);
        opened = connection.ok();
        // Spelled as the query's own result type so that both returns of the lambda agree. The
        // decltype operand is not evaluated, so the failed connection is not dereferenced.
        if (!connection.ok()) return decltype(query(*connection))(std::move(connection).error());
        // The connection belongs to this attempt alone and closes when the lambda returns, so the
        // query must return values that do not refer to it.
        return query(*connection);
    });
    if (!opened) return std::move(result).error().context("Could not open lrcat").with_status(404);
    if (!result.ok()) return std::move(result).error().context(query_failure).with_status(422);
    return result;
}

base::Result<json> import_history_job(const json& request) {
    TAVO_TRY(const std::string catalog, member<std::string>(request, "catalog"));
    TAVO_TRY(const std::uint64_t wanted, member<std::uint64_t>(request, "limit"));
    TAVO_TRY(const std::vector<lrcat_query::ImportHistoryEntry> entries,
             with_catalog(catalog, kHistoryFailure,
                          [wanted](lrcat_query::LrcatConnection& c)
                              -> base::Result<std::vector<lrcat_query::ImportHistoryEntry>> {
                              // The limit arrives unsigned but the query takes a signed number:
                              // 9223372036854775807 passes, while one more would turn negative in
                              // the cast. Checked inside the query so that the refusal gets the
                              // 422 and its context; a catalog that cannot be opened is therefore
                              // reported first, whatever the limit.
                              if (wanted > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                                  return base::Error(fmt::format(
                                      "limit {} is out of range for the query", wanted));
                              return lrcat_query::get_import_history(c, std::int64_t(wanted));
                          }));
    json list = json::array();
    for (const auto& entry : entries) {
        list.push_back(
            json{{"import_date", entry.import_date}, {"image_count", entry.image_count}});
    }
    return list;
}

base::Result<json> imported_files_job(const json& request) {
    TAVO_TRY(const std::string catalog, member<std::string>(request, "catalog"));
    TAVO_TRY(const std::vector<std::string> files,
             member<std::vector<std::string>>(request, "files"));
    // Capturing the list by reference is enough, because with_catalog() has finished, a second
    // attempt included, before it returns. The query must leave the list unchanged, since that
    // attempt reads it again.
    TAVO_TRY(const std::vector<std::string> found,
             with_catalog(catalog, kImportedFailure, [&files](lrcat_query::LrcatConnection& c) {
                 return lrcat_query::check_already_imported_files(c, files);
             }));
    return json(found);
}

// A failure of the child itself (its bounds, its catalog's jobs full, the stop) as the
// route's failure to query the catalog, unless it carries its own status.
base::Error as_query_failure(base::Error error, const char* query_failure) {
    // A status already set is kept along with its message, so a 404 is not turned into a 422 and
    // the context is not added a second time.
    if (error.status()) return error;
    return std::move(error).context(query_failure).with_status(422);
}

}  // namespace

// The blocking pick itself, which thumbnail_sources_job() runs in the child;
// pick_thumbnails_apart() is the way to it from the engine's coroutines. It reads the index built
// for the catalog, found under the index root, so it fails when that index cannot be opened.
base::Result<std::vector<LrcatThumbnailSource>> pick_thumbnail_sources(
    const fs::path& index_root, const fs::path& catalog_path,
    const std::vector<LrcatImageContainer>& containers, std::uint32_t minimum_size,
    std::uint64_t limit) {
    const fs::path index_path = lrcat_index_folder(index_root, catalog_path) / "index.db";
    // The connection is closed when it goes out of scope, whatever the outcome.
    TAVO_TRY_CTX(lrcat_query::LrcatConnection index, lrcat_query::LrcatConnection::open(index_path),
                 "Failed to open lrcat index file, ensure the index has been built");
    return lrcat_query::pick_thumbnails(index, containers, catalog_path, minimum_size, limit);
}

// Two lowercase digits for each byte, high half first: 0xD8 becomes "d8" and 0x0A becomes "0a",
// the leading zero kept. bytes_of_hex() depends on both the fixed width and the lowercase letters.
std::string hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// The inverse of hex_text(), and as strict: uppercase digits, spaces and prefixes are refused. An
// empty text gives an empty vector.
base::Result<std::vector<std::uint8_t>> bytes_of_hex(std::string_view text) {
    // An even length is what keeps text[i + 1] within the text in the loop below.
    if (text.size() % 2 != 0) return base::Error("an odd number of hex digits");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        // Must come before the halves are joined, as -1 marks a character that is no digit. For
        // "1f" the halves are 1 and 15, which join to 31.
        if (high < 0 || low < 0) return base::Error("not a hex digit");
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// Belongs in the child before catalog_child_main(), which looks the job up by name. Each name here
// must equal the one its engine-side coroutine passes to run_catalog_job_in_lane().
void add_reader_catalog_jobs() {
    add_catalog_job("folders", folders_job);
    add_catalog_job("collections", collections_job);
    add_catalog_job("thumbnail_sources", thumbnail_sources_job);
    add_catalog_job("lrprev", lrprev_job);
    add_catalog_job("import_history", import_history_job);
    add_catalog_job("imported_files", imported_files_job);
}

// The parameters are taken by value because a coroutine outlives the call that made it: references
// to the caller's objects could dangle once it suspends.
boost::asio::awaitable<base::Result<std::vector<lrcat_query::ImportHistoryEntry>>>
import_history_apart(fs::path catalog_path, std::uint64_t limit) {
    // Built before the call below, which moves the path away; the lane gets the path beside the
    // request, and the job gets it inside.
    json request{{"catalog", catalog_path.native()}, {"limit", limit}};
    auto reply = co_await run_catalog_job_in_lane(std::move(catalog_path), "import_history",
                                                  std::move(request), catalog_read_limits());
    if (!reply.ok()) co_return as_query_failure(std::move(reply).error(), kHistoryFailure);
    // Errors about the shape of the reply are returned as they are, without the 422 that a failed
    // job gets above.
    if (!reply->is_array()) co_return base::Error("the catalog reader's reply is not a list");
    std::vector<lrcat_query::ImportHistoryEntry> entries;
    for (const auto& value : *reply) {
        lrcat_query::ImportHistoryEntry entry;
        auto date = member<std::string>(value, "import_date");
        auto count = member<std::int64_t>(value, "image_count");
        // Both members have been read by now; when both are bad, the error of the date is the one
        // returned.
        if (!date.ok()) co_return std::move(date).error();
        if (!count.ok()) co_return std::move(count).error();
        entry.import_date = std::move(date).value();
        entry.image_count = *count;
        entries.push_back(std::move(entry));
    }
    co_return entries;
}

boost::asio::awaitable<base::Result<std::vector<std::string>>> imported_files_apart(
    fs::path catalog_path, std::vector<std::string> files) {
    // Takes over the file names, so `files` must not be read after this; the path is still copied
    // here and moved only on the next statement.
    json request{{"catalog", catalog_path.native()}, {"files", std::move(files)}};
    auto reply = co_await run_catalog_job_in_lane(std::move(catalog_path), "imported_files",
                                                  std::move(request), catalog_read_limits());
    if (!reply.ok()) co_return as_query_failure(std::move(reply).error(), kImportedFailure);
    if (!reply->is_array()) co_return base::Error("the catalog reader's reply is not a list");
    std::vector<std::string> found;
    for (const auto& value : *reply) {
        // Checked for each entry because get() would throw on any other type, and here the failure
        // has to leave as an error result.
        if (!value.is_string()) co_return base::Error("the catalog reader's reply is not a text");
        found.push_back(value.get<std::string>());
    }
    co_return found;
}

boost::asio::awaitable<base::Result<std::vector<LrcatFolderSummary>>> list_lrcat_folders_apart(
    fs::path catalog_path, LrcatFilteringOptions options, std::optional<base::Uuid> style_id,
    fs::path index_root, fs::path edit_data_folder) {
    json request = listing_request(catalog_path, options, style_id, index_root, edit_data_folder);
    auto reply = co_await run_catalog_job_in_lane(std::move(catalog_path), "folders",
                                                  std::move(request), catalog_read_limits());
    // Unlike the history and imported-files calls, this one passes the job's error on untouched,
    // with no context or status added.
    if (!reply.ok()) co_return std::move(reply).error();
    co_return summaries_of<LrcatFolderSummary>(*reply);
}

boost::asio::awaitable<base::Result<std::vector<LrcatCollectionSummary>>>
list_lrcat_collections_apart(fs::path catalog_path, LrcatFilteringOptions options,
                             std::optional<base::Uuid> style_id, fs::path index_root,
                             fs::path edit_data_folder) {
    // Same request as for folders; only the job's name and the summary type used to unpack the
    // reply differ, and those two have to match each other.
    json request = listing_request(catalog_path, options, style_id, index_root, edit_data_folder);
    auto reply = co_await run_catalog_job_in_lane(std::move(catalog_path), "collections",
                                                  std::move(request), catalog_read_limits());
    if (!reply.ok()) co_return std::move(reply).error();
    co_return summaries_of<LrcatCollectionSummary>(*reply);
}

boost::asio::awaitable<base::Result<std::vector<LrcatThumbnailSource>>> pick_thumbnails_apart(
    fs::path index_root, fs::path catalog_path, std::vector<LrcatImageContainer> containers,
    std::uint32_t minimum_size, std::uint64_t limit) {
    // An explicit array, so that no containers at all still arrive as a list, which the job
    // insists on.
    json wanted = json::array();
    for (const auto& container : containers) {
        wanted.push_back(
            json{{"collection", container.kind == LrcatImageContainer::Kind::Collection},
                 {"id", container.id}});
    }
    // The member names and number widths mirror what thumbnail_sources_job() reads: 32 bits for
    // the minimum size, 64 for the limit.
    json request{{"index_root", index_root.native()},
                 {"catalog", catalog_path.native()},
                 {"minimum_size", minimum_size},
                 {"limit", limit},
                 {"containers", std::move(wanted)}};
    auto reply = co_await run_catalog_job_in_lane(std::move(catalog_path), "thumbnail_sources",
                                                  std::move(request), catalog_read_limits());
    if (!reply.ok()) co_return std::move(reply).error();
    if (!reply->is_array()) co_return base::Error("the catalog reader's reply is not a list");
    std::vector<LrcatThumbnailSource> sources;
    for (const auto& value : *reply) {
        auto source = source_of(value);
        // A single malformed source drops those already unpacked and fails the pick.
        if (!source.ok()) co_return std::move(source).error();
        sources.push_back(std::move(source).value());
    }
    co_return sources;
}

boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> load_jpeg_from_lrprev(
    LrprevMipmap mipmap, std::uint32_t target) {
    // The preview level is sent with its members at the top of the request, next to the target,
    // and not nested as in a thumbnail source; lrprev_job() reads them from there.
    json request{{"path", mipmap.path.native()},
                 {"level", mipmap.mipmap_level},
                 {"size", mipmap.mipmap_size},
                 {"target", target}};
    // A step of a thumbnail request, which had its place among its catalog's jobs.
    auto reply = co_await run_catalog_job_in_lane(std::nullopt, "lrprev", std::move(request),
                                                  catalog_read_limits());
    if (!reply.ok()) co_return std::move(reply).error();
    if (!reply->is_string()) co_return base::Error("the catalog reader's reply is not a text");
    // get_ref() lends the reply's text without copying it, worthwhile for a text twice the size of
    // the image. The decoded bytes are a vector of their own, so nothing refers to the reply once
    // the coroutine ends.
    co_return bytes_of_hex(reply->get_ref<const std::string&>());
}

}  // namespace tavo::rurerizivo
