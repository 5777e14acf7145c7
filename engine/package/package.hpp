#pragma once
// Project packages: the volume of an attached package image holds `manifest.json`, one
// upload document ("*.v3.gz") and the folder "photos". Opening the volume reads and
// checks the manifest, finds the upload document and resolves the photos the manifest
// names; the project database is then rebuilt from the upload document.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::package {

using base::Error;
using base::Result;
using base::Uuid;

// The log target of the package code.
inline constexpr const char* kTarget = "tavo_revera_engin::package";

// The suffix of the upload document's name.
inline constexpr std::string_view kUploadDocumentSuffix = ".v3.gz";

// The manifest as written by the package's producer. Keys not listed are ignored.
struct Manifest {
    std::string id;                                 // "id", required
    std::optional<std::string> user_id;             // "user_id"
    std::optional<std::int64_t> image_count;        // "image_count"
    std::optional<std::string> processed_at;        // "processed_at", kept as text
    std::optional<std::string> tavo_ai_version;     // "korrane_version"
    std::optional<std::string> select_version;      // "select_version"
    std::optional<std::string> first_capture_time;  // "first_capture_time"
    std::optional<std::string> last_capture_time;   // "last_capture_time"
    std::map<std::string, std::string> photos;      // "photos": image ID -> file name
};

// Reads a manifest: a JSON object (a key given twice in any object is an error, unknown
// keys and those inside "photos" too) or an array of the field values in declared order.
// Text after the value is an error. Errors are the reader's own ("missing field `id`").
Result<Manifest> parse_manifest(std::string_view text);

// What opening a package volume yields.
struct PackageContents {
    std::filesystem::path image_path;       // the image the volume came from
    std::filesystem::path root;             // the package folder the contents were read from
    std::filesystem::path upload_document;  // package folder / its "*.v3.gz" entry
    std::optional<std::string> processed_at;
    std::optional<std::string> tavo_ai_version;
    std::optional<std::string> select_version;
    std::optional<std::string> user_id;
    // Where the project's results came from, when the reader knows better than the
    // default of a rebuilt package (the machine-learning upload); this reader never sets it.
    std::optional<std::string> provenance_source;
    // Manifest photos whose ID is a UUID and whose file is a regular file inside the
    // package's "photos" folder.
    std::map<Uuid, std::filesystem::path> photos;
};

// Reads the package volume mounted at `package_dir`; never changes it. Blocking.
// Errors: "Failed to read '{}'", "Failed to parse '{}'", "Failed to list '{}'",
// "'{}' holds no '*{}' upload document", "'{}' holds {} '*{}' upload documents, expected
// one". Photos that cannot be used are logged and left out.
Result<PackageContents> open_package_dir(const std::filesystem::path& package_dir,
                                         const std::filesystem::path& image_path);

// Writes a complete project database at `database_path` from the package's upload
// document and photos and returns the UUID of its project. Provided by the code that
// knows upload documents; blocking.
using RebuildProject = std::function<Result<Uuid>(const PackageContents& contents,
                                                  const std::filesystem::path& database_path)>;

}  // namespace tavo::engine::package
