/*
 * Reads an ingestion out of a request resource and writes a stored one back as a resource. Reading
 * checks the type, id, project, status, flags, source and then the destinations, and returns at
 * the first failure, so that order decides which error a client sees. The source has to be settled
 * before the destinations, because absolute targets are compared with it. Backup destinations
 * travel between the two directions as the text of a JSON array.
 */
#include "data/ingestion.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/request_path.hpp"
#include "base/utf8.hpp"
#include "data/json_text.hpp"
#include "data/jsonapi_resource.hpp"
#include "data/request_paths.hpp"

namespace tavo::data {
namespace {

using nlohmann::json;

// A required attribute of the given kind.
template <typename Check>
ResourceResult<const json*> required(const Resource& r, const char* name, Check is_kind) {
    const json* v = r.attribute(name);
    if (!v) return ResourceError::missing_attribute(name);
    // The check is a pointer to a member such as &json::is_boolean, called on the attribute found.
    // A value of another kind is reported as invalid, not as missing.
    if (!(v->*is_kind)()) return ResourceError::invalid_attribute(name);
    return v;
}

// A path of the request as it stands: absolute and plain, never normalised into another.
std::optional<std::string> plain_absolute(std::string_view text) {
    if (base::check_request_path(text, nullptr)) return std::nullopt;
    return std::string(text);
}

}  // namespace

// The result is the complaint, so none means the text is plain. "a/b/" gives the parts "a", "b"
// and an empty one, which is refused; a leading slash and an empty text fail through the same
// empty part.
std::optional<std::string_view> relative_destination_problem(std::string_view text) {
    if (!base::is_valid_utf8(text)) return "is not valid UTF-8";
    if (base::first_control_or_format_char(text))
        return "contains a control or invisible character";
    std::size_t pos = 0;
    while (true) {
        const std::size_t next = std::min(text.find('/', pos), text.size());
        const std::string_view part = text.substr(pos, next - pos);
        if (part.empty()) return "has a doubled or trailing separator";
        if (part == "." || part == "..") return "has a \".\" or \"..\" component";
        if (next == text.size()) return std::nullopt;
        pos = next + 1;
    }
}

std::string_view served_text(IngestStatus v) {
    switch (v) {
        case IngestStatus::Interrupted:
            return "Interrupted";
        case IngestStatus::Copying:
            return "Copying";
        case IngestStatus::Complete:
            return "Complete";
        case IngestStatus::Undefined:
            break;
    }
    // Undefined has no served text, so callers must skip it, as to_json does, or they would write
    // an empty status.
    return {};
}

// Requests use their own words: "Incomplete" and "Scanning" here stand for the states served as
// "Interrupted" and "Copying", and those two served words are not accepted.
std::optional<IngestStatus> ingest_status_from_request_text(std::string_view text) {
    if (text == "Incomplete") return IngestStatus::Interrupted;
    if (text == "Undefined") return IngestStatus::Undefined;
    if (text == "Scanning") return IngestStatus::Copying;
    if (text == "Complete") return IngestStatus::Complete;
    return std::nullopt;
}

template <>
base::Result<IngestStatus> from_code<IngestStatus>(std::int64_t code) {
    // The cast checks nothing by itself; the range test is what turns -2 or 3 into an error, so it
    // must be widened along with the enumeration.
    if (code >= -1 && code <= 2) return static_cast<IngestStatus>(code);
    return base::Error::format("Unknown IngestStatus value {}", code);
}

Resource Ingestion::to_json() const {
    Resource res;
    res.type = "ingest";
    res.id = id.to_simple();
    json& attrs = res.attributes;
    if (status != IngestStatus::Undefined) attrs["status"] = served_text(status);
    attrs["copy_duplicates"] = copy_duplicates;
    attrs["flatten"] = flatten;
    attrs["source"] = source;
    if (backup_destinations) {
        // A stored column: anything but a list of paths is left out.
        auto read = base::json::read(*backup_destinations, {kMaxStoredJsonBytes});
        // A failed read becomes a null value, which is no array and so drops out below. An empty
        // list is left out as well, and a single element that is not a string drops the whole
        // list: ["/a", 5] serves nothing.
        const json stored = read.ok() ? std::move(read).value() : json();
        bool all_strings = stored.is_array() && !stored.empty();
        if (all_strings) {
            for (const auto& element : stored) all_strings = all_strings && element.is_string();
        }
        if (all_strings) attrs["backup_destinations"] = stored;
    }
    res.set_relationship("project", "project", project_id.to_simple());
    return res;
}

ResourceResult<Ingestion> parse_ingestion_attributes(const Resource& resource) {
    if (resource.type != "ingest") return ResourceError::invalid_type("ingest");
    auto id = base::Uuid::parse(resource.id);
    if (!id.ok()) return ResourceError::invalid_id();

    Ingestion ingestion;
    ingestion.id = *id;

    // An unusable project relationship of any kind counts as a missing one.
    const Relationship* rel = resource.relationship("project");
    const ResourceIdentifier* project = rel ? rel->single() : nullptr;
    // Both branches must have one type, so a missing project is wrapped as a failed result. Its
    // text never leaves this function.
    auto project_id = project ? base::Uuid::parse(project->id)
                              : base::Result<base::Uuid>(base::Error("no project"));
    if (!project_id.ok()) return ResourceError::missing_relationship("project");
    ingestion.project_id = *project_id;

    // A status that is absent or not a string is ignored and the default stays, but a string
    // outside the request words fails the whole request.
    if (const json* v = resource.attribute("status"); v && v->is_string()) {
        auto status = ingest_status_from_request_text(v->get_ref<const std::string&>());
        if (!status) return ResourceError::invalid_attribute("status");
        ingestion.status = *status;
    }

    auto copy_duplicates = required(resource, "copy_duplicates", &json::is_boolean);
    if (!copy_duplicates.ok()) return copy_duplicates.error();
    ingestion.copy_duplicates = (*copy_duplicates)->get<bool>();

    auto flatten = required(resource, "flatten", &json::is_boolean);
    if (!flatten.ok()) return flatten.error();
    ingestion.flatten = (*flatten)->get<bool>();

    auto source = required(resource, "source", &json::is_string);
    if (!source.ok()) return source.error();
    auto source_path = plain_absolute((*source)->get_ref<const std::string&>());
    if (!source_path) return ResourceError::invalid_attribute("source");
    // copy_target below sees the ingestion by reference, so the source must be stored before any
    // destination is checked. With source "/card", a target of "/card/copy" is refused.
    ingestion.source = std::move(*source_path);

    // Copies must land outside the folder they are read from.
    auto copy_target = [&](const std::string& text) -> std::optional<std::string> {
        auto path = plain_absolute(text);
        if (!path || detail::path_within(*path, ingestion.source)) return std::nullopt;
        return path;
    };

    if (const json* v = resource.attribute("destination")) {
        if (!v->is_string()) return ResourceError::invalid_attribute("destination");
        const auto& text = v->get_ref<const std::string&>();
        // An empty text takes neither branch and leaves the destination unset, just as a missing
        // attribute does.
        if (!text.empty() && text.front() != '/') {
            // A folder below the project folder, joined there by the import: a plain
            // relative name, which cannot climb out of it.
            if (relative_destination_problem(text))
                return ResourceError::invalid_attribute("destination");
            ingestion.destination = text;
        } else if (!text.empty()) {
            auto destination = copy_target(text);
            if (!destination) return ResourceError::invalid_attribute("destination");
            ingestion.destination = std::move(*destination);
        }
    }

    if (const json* v = resource.attribute("backup_destinations"); v && v->is_array()) {
        json kept = json::array();
        for (const auto& element : *v) {
            // Elements that are empty or not strings are skipped, but a non-empty path that
            // copy_target refuses fails the request instead of being dropped silently.
            if (!element.is_string() || element.get_ref<const std::string&>().empty()) continue;
            auto backup = copy_target(element.get_ref<const std::string&>());
            if (!backup) return ResourceError::invalid_attribute("backup_destinations");
            kept.push_back(std::move(*backup));
        }
        // Only a non-empty list is stored, so a request whose elements were all skipped looks the
        // same as one that named no backups.
        if (!kept.empty()) ingestion.backup_destinations = kept.dump();
    }
    return ingestion;
}

}  // namespace tavo::data
