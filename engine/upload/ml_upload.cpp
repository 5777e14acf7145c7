/*
 * Turns a project's database rows and photo files into one document, compresses it into a
 * temporary gzip file and streams that file to a pre-signed URL. upload_project drives the run: it
 * reads the credentials, runs gather_ml_metadata on the blocking pool and hands the finished
 * document to upload_ml_metadata. Gathering loads the photos and their file rows under one
 * connection, then gather_image takes a connection for each photo. The upload asks for its URL
 * before it touches the disk, and it writes, opens and unlinks the archive before the PUT begins.
 * A failed step ends the run, except a scene lookup or the early removal of the folder.
 */
#include "engine/upload/ml_upload.hpp"

#include <cstdlib>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "cloud/cloud_api.hpp"
#include "engine/meta/metadata_read.hpp"
#include "engine/upload/document_writer.hpp"
#include "engine/upload/ml_archive.hpp"
#include "engine/util/tracing/tracing.hpp"
#include "query/assets.hpp"
#include "query/faces.hpp"
#include "query/people.hpp"
#include "query/scenes.hpp"

namespace tavo::engine::upload {
namespace {

namespace fs = std::filesystem;

// Used for the project-wide queries and again for each photo, so the message alone does not tell
// at which of the two stages no connection was to be had.
constexpr const char* kNoConnection = "Failed to connect to database to submit metadata";

// Builds one photo's entry. An error returned here costs the whole document, because
// gather_ml_metadata passes on the first one it meets.
base::Result<DocumentImage> gather_image(::tavo::db::ConnectionPool& pool, const data::Asset& asset,
                                         const std::vector<data::File>& files) {
    DocumentImage image;
    // Read before the connection is taken, so that no pooled connection is held while the photo's
    // files are being read.
    image.meta = meta::read_metadata_raw(asset, files);

    auto conn = pool.get();
    if (!conn.ok()) return std::move(conn).error().context(kNoConnection);

    // A scene that cannot be read is no reason to hold back the rest of the photo.
    if (auto scene = query::scenes::scene_for_asset(**conn, asset.id); scene.ok() && *scene) {
        image.scene = DocumentScene{asset.id, std::move(**scene)};
    }

    auto faces = query::faces::get_complete(**conn, asset.id);
    if (!faces.ok())
        return std::move(faces).error().context("Failed to fetch faces and their assessments");
    auto people = query::people::people_for_asset(**conn, asset.id);
    if (!people.ok()) return std::move(people).error().context("Failed to fetch people for asset");
    std::unordered_map<base::Uuid, std::optional<std::string>> names;
    // Keyed by person id, so each face finds its name with one lookup. Should an id come twice,
    // emplace keeps the first name.
    for (auto& p : *people) names.emplace(p.person.id, std::move(p.person.name));
    for (auto& face : *faces) {
        // A face with no person, or with one missing from the map, keeps the person_name the face
        // query gave it.
        if (!face.face.person_id) continue;
        const auto it = names.find(*face.face.person_id);
        if (it != names.end()) face.person_name = it->second;
    }
    image.faces = std::move(*faces);

    // All or nothing: with two of the three values stored the photo gets no sharpness entry. The
    // test is for presence, so a stored 0.0 counts as a value.
    if (asset.sobel_score && asset.laplacian_global && asset.gradient_coherence) {
        image.saliency_sharpness = SaliencySharpness{*asset.sobel_score, *asset.laplacian_global,
                                                     *asset.gradient_coherence};
    }
    image.id = asset.id.to_hyphenated();
    return image;
}

}  // namespace

// Blocks on connections, queries and file reads, so it belongs on a blocking thread, which is
// where upload_project runs it.
base::Result<Document> gather_ml_metadata(::tavo::db::ConnectionPool& pool,
                                          const base::Uuid& project_id, std::string version,
                                          std::string user_id, std::vector<json::Member> extra) {
    base::log::Span span(base::log::Level::Info, kMlUploadTarget, "gather_ml_metadata",
                         {{"project_id", project_id.to_hyphenated()}});
    std::vector<data::Asset> assets;
    std::unordered_map<base::Uuid, std::vector<data::File>> files;
    {
        // The scope ends this connection's use before the photo loop. Without it, each
        // gather_image call would take a second connection while this one was still held.
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context(kNoConnection);
        TAVO_TRY(assets, query::assets::assets_of_project(**conn, project_id));
        std::vector<base::Uuid> ids;
        ids.reserve(assets.size());
        for (const auto& a : assets) ids.push_back(a.id);
        TAVO_TRY(auto rows, query::assets::files_for_asset_ids_chunked(**conn, ids));
        // Groups the rows by photo and keeps their order: rows for photos A, B, A give A two files
        // and B one.
        for (auto& f : rows) files[f.asset_id].push_back(std::move(f));
    }

    Document document;
    document.project_id = project_id.to_hyphenated();
    document.tavo_ai_version = util::tracing::kEngineVersion;
    document.select_version = std::move(version);
    document.format_version = kMlFormatVersion;
    document.user_id = std::move(user_id);
    document.images.reserve(assets.size());
    // Stands in for photos without file rows. gather_image takes its list by reference, so both
    // branches of the choice below refer to an existing vector and nothing is copied or inserted
    // into the map.
    static const std::vector<data::File> kNoFiles;
    for (const auto& asset : assets) {
        const auto it = files.find(asset.id);
        TAVO_TRY(auto image, gather_image(pool, asset, it == files.end() ? kNoFiles : it->second));
        document.images.push_back(std::move(image));
    }
    document.extra = std::move(extra);
    return document;
}

// The coroutine keeps only a reference to `context` across its suspensions, so the caller must
// keep the object alive until the upload has ended. upload_project does so by owning its copy and
// awaiting the call.
boost::asio::awaitable<base::Result<void>> upload_ml_metadata(const MlUploadContext& context,
                                                              base::Uuid project_id,
                                                              Document document) {
    base::log::Span span(base::log::Level::Info, kMlUploadTarget, "upload_ml_metadata",
                         {{"project_id", project_id.to_hyphenated()}});
    auto url = co_await context.cloud->get_ml_meta_upload_url(project_id);
    if (!url.ok()) co_return std::move(url).error();

    auto folder = PrivateTempFolder::create(context.temp_root);
    if (!folder.ok()) {
        co_return std::move(folder).error().context(
            "Failed to create temp directory for combining ML tarball");
    }
    const fs::path archive = folder->path() / "metadata.gz";

    // Takes over the document and hands back an open file, so compressing and opening happen in
    // one trip to the blocking pool. It is mutable because it empties its own document, and it can
    // therefore run only once.
    auto write = [archive, document = std::move(document)]() mutable -> base::Result<FileChunks> {
        TAVO_TRY_VOID(gzip_ml_upload_metadata(archive, document));
        // The records and their text go before the upload starts.
        document = Document{};
        auto file = FileChunks::open(archive);
        if (!file.ok()) {
            return std::move(file).error().context(
                "Couldn't open metadata archive file for reading");
        }
        return file;
    };
    auto file = co_await base::run_blocking(*context.blocking, std::move(write),
                                            "upload::gzip_ml_upload_metadata");
    if (!file.ok()) co_return std::move(file).error().context("Failed to create metadata archive");
    // The open file is all the upload reads: with its folder gone now, a kill during the
    // upload leaves nothing behind in the temp folder.
    {
        // The error code keeps a failed removal from throwing, and the result is ignored: `folder`
        // is still in scope and removes what is left when the coroutine ends.
        std::error_code ec;
        fs::remove_all(folder->path(), ec);
    }
    // Asked of the open descriptor, since the path may already be gone, and before the file is
    // moved into the body below. The same number sets the progress total and the length of the
    // request.
    auto size = file->size();
    if (!size.ok()) co_return std::move(size).error();

    // The archive's path serves only as a label for the log lines here; nothing is opened by it
    // again.
    auto body = std::make_shared<UploadProgressBody>(
        FileChunks::into_source(std::move(*file), context.blocking), *size, archive.string());
    // Must come before the PUT, which moves the URL away.
    TAVO_DEBUG(kMlUploadTarget, "Starting upload of ML metadata to {} with size {} bytes",
               url_without_query(url->buffer()), *size);
    auto put = co_await context.cloud->put_pre_signed_upload(
        std::move(*url), "application/gzip", *size,
        cloud::http::RequestBody::stream(UploadProgressBody::into_source(std::move(body)), *size));
    if (!put.ok()) co_return std::move(put).error().context("Failed to send ml upload put request");
    TAVO_DEBUG(kMlUploadTarget, "Successfully uploaded ML metadata ({} bytes)", *size);
    co_return base::ok();
}

boost::asio::awaitable<base::Result<void>> upload_project(MlUploadContext context,
                                                          cloud::AuthStore auth,
                                                          base::Uuid project_id,
                                                          std::vector<json::Member> extra) {
    base::log::Span span(base::log::Level::Info, kMlUploadTarget, "upload_project",
                         {{"project_id", project_id.to_hyphenated()}});
    // Read once: the version and user id copied from here go into the document, even if the stored
    // credentials change while the photos are being gathered.
    const auto credentials = auth.get();
    if (!credentials) co_return base::Error(kNoAuthToken);
    const std::string id = project_id.to_hyphenated();

    TAVO_INFO(kMlUploadTarget, "Fetching metadata for project {}", id);
    // Holds its own copy of the pool, as gather_ml_metadata wants one it may modify. The other
    // captures are moved out on the call, so this too runs only once.
    auto gather = [pool = context.pool, project_id, version = credentials->version,
                   user_id = credentials->user_id, extra = std::move(extra)]() mutable {
        return gather_ml_metadata(pool, project_id, std::move(version), std::move(user_id),
                                  std::move(extra));
    };
    auto document = co_await base::run_blocking(*context.blocking, std::move(gather),
                                                "upload::gather_ml_metadata");
    if (!document.ok()) co_return std::move(document).error();

    TAVO_INFO(kMlUploadTarget, "Sending metadata for project {}", id);
    auto sent = co_await upload_ml_metadata(context, project_id, std::move(*document));
    if (!sent.ok()) co_return sent;
    TAVO_INFO(kMlUploadTarget, "Finished sending metadata for project {}", id);
    co_return base::ok();
}

}  // namespace tavo::engine::upload
