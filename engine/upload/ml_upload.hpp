#pragma once
// The machine-learning metadata upload: one upload document per project (every photo's
// scene, metadata, faces with their assessments and saliency sharpness, read from the
// engine's database and the photo files) sent to the cloud service as a gzip file
// "metadata.gz" through a pre-signed URL. Nothing is retried and nothing is recorded
// here; the caller marks the project once the upload succeeded.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/auth_store.hpp"
#include "db/pool.hpp"
#include "engine/upload/document.hpp"
#include "engine/upload/json_fields.hpp"
#include "engine/upload/progress_body.hpp"

namespace tavo::cloud {
class CloudApi;
}

namespace tavo::engine::upload {

inline constexpr const char* kMlFormatVersion = "0.1.0";
inline constexpr const char* kNoAuthToken = "No auth token available";

// What an upload works with. The temporary folder of each upload is made under
// `temp_root` (the system's temporary folder when empty), readable by this user alone.
struct MlUploadContext {
    std::shared_ptr<const cloud::CloudApi> cloud;
    ::tavo::db::ConnectionPool pool;
    std::shared_ptr<base::BlockingPool> blocking;
    std::filesystem::path temp_root;
};

// The project's document: its photos by path, each with its scene row (null when it has
// none or the lookup fails), the metadata read from its files, its foreground faces with
// their assessments and person names, and its saliency sharpness when all three values are
// stored; then the extra root entries. Errors: "Failed to connect to database to submit
// metadata", the asset query's own error, "Failed to fetch faces and their assessments",
// "Failed to fetch people for asset"; the first one ends the gathering.
base::Result<Document> gather_ml_metadata(::tavo::db::ConnectionPool& pool,
                                          const base::Uuid& project_id, std::string version,
                                          std::string user_id, std::vector<json::Member> extra);

// Asks for the upload URL, writes the document as "metadata.gz" into a fresh temporary
// folder and PUTs it there ("application/gzip", its size as Content-Length) through an
// UploadProgressBody. The folder is gone again whatever the outcome; a failed URL request
// makes none. Errors: the URL request's own, "Failed to create temp directory for
// combining ML tarball", "Failed to create metadata archive" over the file errors, the
// size read's own, "Failed to send ml upload put request" over the PUT's.
boost::asio::awaitable<base::Result<void>> upload_ml_metadata(const MlUploadContext& context,
                                                              base::Uuid project_id,
                                                              Document document);

// The whole upload for the signed-in user: "No auth token available" (and nothing else
// happens) when nobody is signed in; otherwise the gathering, then the upload, each
// error returned unchanged. `extra` becomes the document's extra root entries.
boost::asio::awaitable<base::Result<void>> upload_project(MlUploadContext context,
                                                          cloud::AuthStore auth,
                                                          base::Uuid project_id,
                                                          std::vector<json::Member> extra);

}  // namespace tavo::engine::upload
