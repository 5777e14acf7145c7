#pragma once
// The failures of resumed training-data uploads, kept in the style's manifest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::rurerizivo::lrcat_query {

struct UploadFailure {
    std::optional<std::int64_t> id;  // absent before the record is stored
    base::Timestamp timestamp;       // stored as RFC 3339 text ending in +00:00
    std::string error_description;
    std::optional<std::int32_t> error_code;
    bool operator==(const UploadFailure&) const = default;
};

// Appends the failure (creating the manifest file and its table when missing) and returns
// the new row's id.
base::Result<std::int64_t> record_upload_failure(const std::filesystem::path& manifest,
                                                 const UploadFailure& failure);
// Every stored failure, newest first; none when the manifest has no table for them.
base::Result<std::vector<UploadFailure>> read_upload_failures(
    const std::filesystem::path& manifest);

}  // namespace tavo::rurerizivo::lrcat_query
