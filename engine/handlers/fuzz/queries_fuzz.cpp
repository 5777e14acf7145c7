// Fuzz target: any bytes as the query string of the engine's routes. The query reads
// into key and value pairs whatever the bytes, and every route's query reader (projects,
// rescan, preview, thumbnail, delete, files, highlights, disk info, the ingest routes, the
// style model download) and the sort key reader end with a value or an error that says what
// was wrong. A value a reader took is one the query holds exactly once under its key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/filters/route_groups.hpp"
#include "engine/handlers/edit_styles.hpp"
#include "engine/handlers/misc_requests.hpp"
#include "engine/http/filter.hpp"
#include "engine/util/sort.hpp"

namespace {

template <typename T>
void read_with(const tavo::engine::http::QueryParams& query) {
    const auto result = T::from_query(query);
    if (!result.ok() && result.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto query = http::QueryParams::parse(text);

    read_with<filters::CreateQuery>(query);
    read_with<filters::RescanQuery>(query);
    read_with<filters::PreviewQuery>(query);
    read_with<filters::ThumbQuery>(query);
    read_with<filters::DeleteQuery>(query);
    read_with<filters::FilesQuery>(query);
    read_with<filters::HighlightsQuery>(query);
    read_with<handlers::DiskInfoQuery>(query);
    read_with<filters::IngestListQuery>(query);
    read_with<filters::IngestPathQuery>(query);
    read_with<filters::IngestDestinationsQuery>(query);
    read_with<filters::IngestThumbQuery>(query);
    read_with<filters::IngestStartQuery>(query);
    read_with<filters::IngestSessionsQuery>(query);
    read_with<handlers::DownloadModelQuery>(query);

    // A required path that was read is the one value under its key.
    if (const auto listed = filters::IngestListQuery::from_query(query); listed.ok()) {
        std::size_t found = 0;
        for (const auto& [key, value] : query.pairs()) {
            if (key == "_path" && value == listed->path.str()) ++found;
        }
        if (found != 1) std::abort();
    }

    if (const auto disk = handlers::DiskInfoQuery::from_query(query); disk.ok() && disk->path) {
        std::size_t found = 0;
        for (const auto& [key, value] : query.pairs()) {
            if (key == "_path" && value == disk->path->str()) ++found;
        }
        if (found != 1) std::abort();
    }
    if (const auto h = filters::HighlightsQuery::from_query(query);
        h.ok() && h->undesirable_floor) {
        std::size_t found = 0;
        for (const auto& [key, value] : query.pairs()) found += key == "undesirable_floor";
        if (found != 1) std::abort();
    }
    // A model download that was read names its style once, and forces only when asked to
    // in so many words.
    if (const auto d = handlers::DownloadModelQuery::from_query(query); d.ok()) {
        std::size_t styles = 0;
        std::size_t forced = 0;
        for (const auto& [key, value] : query.pairs()) {
            styles += key == "style_id";
            forced += key == "force" && value == "true";
        }
        if (styles != 1 || forced != (d->force ? 1u : 0u)) std::abort();
    }
    for (const auto& [key, value] : query.pairs()) {
        if (key == "sort") (void)util::parse_sort_param(value);
    }
    return 0;
}
