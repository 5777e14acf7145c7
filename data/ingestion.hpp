#pragma once
// One import of photos from a memory card or folder into a project.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/enum_codes.hpp"
#include "data/resource_error.hpp"

namespace tavo::data {

struct Resource;

enum class IngestStatus : std::int32_t {
    Interrupted = -1,
    Undefined = 0,
    Copying = 1,
    Complete = 2
};

// The served text: "Interrupted", "Copying", "Complete"; Undefined is not served (empty).
std::string_view served_text(IngestStatus v);
// The text a request uses: "Incomplete", "Undefined", "Scanning", "Complete".
std::optional<IngestStatus> ingest_status_from_request_text(std::string_view text);

// "Unknown IngestStatus value {}"
template <>
base::Result<IngestStatus> from_code<IngestStatus>(std::int64_t code);

struct Ingestion {
    base::Uuid id;
    base::Uuid project_id;
    IngestStatus status = IngestStatus::Undefined;
    bool copy_duplicates = false;
    bool flatten = false;
    std::string source;
    std::optional<std::string> destination;  // never the empty string when read from a request
    // The backup folders as compact JSON array text; never an empty array when read from a
    // request.
    std::optional<std::string> backup_destinations;

    // The served JSON:API resource of type "ingest" (the destination is not served).
    [[nodiscard]] Resource to_json() const;

    friend bool operator==(const Ingestion&, const Ingestion&) = default;
};

// Source and backup destinations must be plain absolute paths (the engine's request path
// check), never normalised into another; the destination is such a path or a plain relative
// name below the project folder ("Day 1"). Anything else is an invalid attribute.
ResourceResult<Ingestion> parse_ingestion_attributes(const Resource& resource);

// Why `text` is no plain relative destination ("is not valid UTF-8", "contains a control or
// invisible character", "has a doubled or trailing separator", "has a '.' or '..'
// component"), or none when it is one.
std::optional<std::string_view> relative_destination_problem(std::string_view text);

}  // namespace tavo::data
