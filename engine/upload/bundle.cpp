#include "engine/upload/bundle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "db/pool.hpp"
#include "db/safe_migrate.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/package/mount.hpp"
#include "engine/scan/project/cloud/results.hpp"
#include "engine/upload/document.hpp"
#include "image/util.hpp"
#include "query/assets.hpp"
#include "query/files.hpp"
#include "query/people.hpp"
#include "query/projects.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::upload {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Uuid;
using scan::project::cloud::CloudAssetResults;

namespace {

// Width and height of a photo in pixels.
using PixelSize = std::pair<std::uint32_t, std::uint32_t>;

std::error_code system_remove(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    return ec;
}

// The message of a system error number.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The first `limit` bytes of a file (all of it when it is shorter).
Result<std::vector<std::uint8_t>> read_bytes(const fs::path& path, std::size_t limit) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return Error(errno_text(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64 * 1024];
    while (bytes.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
        const std::size_t n = std::fread(buffer, 1, want, file);
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (n < want) break;
    }
    const bool failed = std::ferror(file) != 0;
    const int err = errno;
    std::fclose(file);
    if (failed) return Error(errno_text(err));
    return bytes;
}

// The file's modification time; none when it cannot be read or represented.
std::optional<base::Timestamp> modification_time(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return meta::timestamp_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// A face box's area in pixels of a `size` photo (the box is in fractions of the photo):
// an inverted box has none, the result is cut to what an integer column holds.
std::int32_t pixel_area(const data::Face& face, PixelSize size) {
    const double w = std::max(face.xmax - face.xmin, 0.0f);
    const double h = std::max(face.ymax - face.ymin, 0.0f);
    const double area = w * h * static_cast<double>(size.first) * static_cast<double>(size.second);
    if (!(area > 0)) return 0;  // also NaN
    if (area >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(area);
}

// The pixel size from a JPEG file's header. The header nearly always lies within the first
// bytes, so a package of thousands of photos is not read whole; a header pushed further
// back (large embedded previews or profiles) is found by reading the whole file.
Result<image::Dimensions> jpeg_file_size(const fs::path& path) {
    constexpr std::size_t kHeaderBytes = 256 * 1024;
    TAVO_TRY(auto head, read_bytes(path, kHeaderBytes));
    auto size = image::jpeg_size(head);
    if (size.ok() || head.size() < kHeaderBytes) return size;
    TAVO_TRY(auto whole, read_bytes(path, std::numeric_limits<std::size_t>::max()));
    return image::jpeg_size(whole);
}

std::optional<PixelSize> metadata_size(const data::Metadata& meta) {
    if (meta.width && meta.height) return PixelSize{*meta.width, *meta.height};
    return std::nullopt;
}

std::string project_name(const Document& document, const Uuid& project_id) {
    const json::Node* name = document.find_extra("name");
    if (name != nullptr && name->type == json::Node::Type::String) return name->text;
    return project_id.to_hyphenated();
}

// The manifest's value, or the document's when the manifest has none and the document's
// is not empty.
std::optional<std::string> manifest_or_document(const std::optional<std::string>& manifest,
                                                const std::string& document) {
    if (manifest) return manifest;
    if (!document.empty()) return document;
    return std::nullopt;
}

data::Provenance provenance_of(const package::PackageContents& contents, const Document& document) {
    data::Provenance p;
    p.source = contents.provenance_source.value_or(std::string(data::Provenance::kMlUpload));
    p.generated_at = contents.processed_at;
    p.tavo_ai_version = manifest_or_document(contents.tavo_ai_version, document.tavo_ai_version);
    p.select_version = manifest_or_document(contents.select_version, document.select_version);
    p.user_id = manifest_or_document(contents.user_id, document.user_id);
    return p;
}

// The persons of every face entry, ordered by their id's bytes; each named after the first
// entry of that person that carries a name.
std::vector<query::people::Person> collect_people(const Document& document) {
    std::map<Uuid, std::optional<std::string>> names;
    for (const DocumentImage& image : document.images) {
        for (const data::FaceUploadElement& entry : image.faces) {
            if (!entry.face.person_id) continue;
            auto& name = names[*entry.face.person_id];
            if (!name && entry.person_name) name = entry.person_name;
        }
    }
    std::vector<query::people::Person> people;
    people.reserve(names.size());
    for (auto& [id, name] : names) people.push_back(query::people::Person{id, std::move(name), {}});
    return people;
}

// One image whose id is a UUID, with where its photo is.
struct StoredImage {
    const DocumentImage* image = nullptr;
    Uuid id;
    const fs::path* jpeg = nullptr;  // none when the package has no photo for it
};

data::Asset asset_row(const StoredImage& stored, const Uuid& project_id, std::int32_t position,
                      std::string path) {
    const data::Metadata& meta = stored.image->meta;
    data::Asset a;
    a.id = stored.id;
    a.project_id = project_id;
    a.status = data::AssetStatus::COMPLETE;
    a.path = std::move(path);
    a.capture_time = meta.capture_time;
    a.color = meta.color;
    a.rating = meta.rating;
    if (meta.tag_reject) {
        a.tagged = *meta.tag_reject;
        a.hide = !*meta.tag_reject;
    }
    a.model = meta.model;
    a.serial = meta.camera_serial;
    a.lens = meta.lens;
    a.pseudo_index = position;
    if (meta.crop) {
        a.crop_left = meta.crop->left;
        a.crop_top = meta.crop->top;
        a.crop_right = meta.crop->right;
        a.crop_bottom = meta.crop->bottom;
        a.crop_angle = meta.crop->angle;
    }
    a.iso = meta.iso;
    if (const auto& s = stored.image->saliency_sharpness) {
        a.sobel_score = s->sobel_score;
        a.laplacian_global = s->laplacian_global;
        a.gradient_coherence = s->gradient_coherence;
    }
    return a;
}

// Whether every value of a face entry that the database requires is a number it can keep:
// the document carries a value that was not finite as null, which reads back as NaN, and
// the database holds no NaN in a column that must have a value.
bool storable(const data::FaceUploadElement& e) {
    const auto all_finite = [](std::initializer_list<float> values) {
        return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    };
    const data::Face& f = e.face;
    const data::EyeAssessment& eye = e.eyes;
    const data::FocusAssessment& focus = e.focus;
    const data::MouthAssessment& m = e.mouth;
    bool ok =
        all_finite({f.xmin, f.xmax, f.ymin, f.ymax, f.objness, f.class_}) &&
        all_finite({eye.closed_eye, eye.glasses, eye.mid_blink, eye.open_eye,
                    eye.partially_open_eye, eye.not_in_view, eye.barely_open,
                    eye.appears_closed_side_face, eye.appears_open_side_face}) &&
        all_finite({focus.terrible, focus.bad, focus.soft, focus.ok, focus.good, focus.perfect}) &&
        all_finite({m.closed_smile, m.mouth_angled_down, m.neutral_closed, m.open_smile,
                    m.open_wide_smile, m.open_smile_with_tongue, m.open_wide_smile_with_tongue,
                    m.neutral_open, m.open_not_smiling, m.pursed_lips, m.tongue_out, m.kissing,
                    m.obscured_by_something, m.one_kissing, m.almost_kissing, m.obscured_kissing,
                    m.intention_to_kiss});
    if (e.head_direction) ok = ok && all_finite({e.head_direction->pitch, e.head_direction->yaw});
    if (const auto& s = e.subject_significance) {
        ok = ok && all_finite({s->main, s->secondary, s->not_important, s->prob_main,
                               s->prob_secondary, s->prob_unimportant});
    }
    return ok;
}

// The faces, face assessments and scene of one image, as a local analysis would have
// stored them. `jpeg_size` is the photo's pixel size when it could be read. A face whose
// required values are not all numbers is left out with a warning, so that one damaged
// score does not keep the whole package from opening.
CloudAssetResults image_results(const StoredImage& stored, std::optional<PixelSize> jpeg_size) {
    const DocumentImage& image = *stored.image;
    const std::optional<PixelSize> size = jpeg_size ? jpeg_size : metadata_size(image.meta);
    CloudAssetResults r;
    r.faces.reserve(image.faces.size());
    r.assessments.reserve(image.faces.size());
    for (const data::FaceUploadElement& entry : image.faces) {
        if (!storable(entry)) {
            TAVO_WARN(kBundleTarget,
                      "Leaving out face {} of asset {}: the upload holds a value that is not a "
                      "number where one is required",
                      entry.face.id.to_hyphenated(), stored.id.to_hyphenated());
            continue;
        }
        data::Face face = entry.face;
        face.asset_id = stored.id;
        face.area_px = size ? std::optional<std::int32_t>(pixel_area(face, *size)) : std::nullopt;

        // The document carries no ids of the assessment rows: each row gets a new one.
        query::faces::FaceAssessmentSet set;
        set.eye = entry.eyes;
        set.eye.id = Uuid::new_v4();
        set.eye.face_id = face.id;
        set.focus = entry.focus;
        set.focus.id = Uuid::new_v4();
        set.focus.face_id = face.id;
        set.mouth = entry.mouth;
        set.mouth.id = Uuid::new_v4();
        set.mouth.face_id = face.id;
        if (entry.head_direction) {
            set.head_direction = *entry.head_direction;
            set.head_direction->id = Uuid::new_v4();
            set.head_direction->face_id = face.id;
        }
        if (entry.looking_down) {
            set.looking_down = *entry.looking_down;
            set.looking_down->id = Uuid::new_v4();
            set.looking_down->face_id = face.id;
        }
        if (entry.subject_significance) {
            set.main_subject = *entry.subject_significance;
            set.main_subject->face_id = face.id;
        }
        r.faces.push_back(std::move(face));
        r.assessments.push_back(std::move(set));
    }
    if (image.scene) {
        data::Scene scene = image.scene->scene;
        scene.asset_id = stored.id;
        if (!scene.orientation && jpeg_size) {
            scene.orientation = jpeg_size->first >= jpeg_size->second ? "landscape" : "portrait";
        }
        r.scene = std::move(scene);
    }
    return r;
}

Result<std::int64_t> insert_assets(db::Connection& conn, const std::vector<data::Asset>& assets) {
    return query::with_transaction(conn, [&]() -> Result<std::int64_t> {
        std::int64_t inserted = 0;
        for (const data::Asset& a : assets) {
            TAVO_TRY(const std::int64_t n, query::assets::insert_asset(conn, a));
            inserted += n;
        }
        return inserted;
    });
}

}  // namespace

FileRemover FileRemover::system() {
    return FileRemover{system_remove,
                       [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

std::vector<fs::path> stale_database_files(const fs::path& database_path) {
    const fs::path bases[] = {
        database_path,
        fs::path(db::backup_path(database_path.string())),
        database_path.parent_path() / "embeddings.db",
    };
    std::vector<fs::path> paths;
    for (const fs::path& base : bases) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::path p = base;
            p += suffix;
            paths.push_back(std::move(p));
        }
    }
    return paths;
}

Result<void> remove_stale_files(const std::vector<fs::path>& paths, const FileRemover& remover) {
    for (const fs::path& path : paths) {
        std::error_code status_error;
        if (!fs::is_regular_file(path, status_error)) continue;
        std::error_code ec = remover.remove(path);
        for (int attempt = 1; ec && ec != std::errc::no_such_file_or_directory; ++attempt) {
            if (attempt == 1) {
                TAVO_WARN(kBundleTarget,
                          "'{}' is locked ({}); waiting for the handle to be released",
                          path.string(), ec.message());
            }
            if (attempt == kRemoveAttempts) {
                return Error(ec.message())
                    .context(fmt::format("Failed to remove '{}'", path.string()));
            }
            remover.sleep(kRemoveRetryPause);
            ec = remover.remove(path);
        }
    }
    return base::ok();
}

Result<RebuildSummary> rebuild_project_from_document(const package::PackageContents& contents,
                                                     const fs::path& database_path) {
    const fs::path& document_path = contents.upload_document;
    TAVO_TRY(DocumentFile file, DocumentFile::open(document_path));
    auto read = file.read();
    if (!read.ok()) {
        return std::move(read).error().context(
            fmt::format("Failed to parse '{}'", document_path.string()));
    }
    const Document document = std::move(read).value();
    TAVO_INFO(kBundleTarget, "Rebuilding project {} — {} images in the document, {} JPEGs on disk",
              document.project_id, document.images.size(), contents.photos.size());

    if (database_path.empty() || database_path == database_path.root_path()) {
        return Error("database path has no parent directory");
    }
    // The files beside the database are deleted next; only the package layer's own
    // database, in the folder it keeps for the package, may be rebuilt.
    if (database_path.filename() != kPackageDatabaseName) {
        return Error("database path is not a package database");
    }
    TAVO_TRY_VOID(remove_stale_files(stale_database_files(database_path), FileRemover::system()));

    const std::string database_text = database_path.string();
    if (!base::is_valid_utf8(database_text)) return Error("database path is not valid UTF-8");
    TAVO_TRY_CTX(db::ConnectionPool pool, db::build_db_pool(database_text),
                 "Failed to create the rebuilt database");

    TAVO_TRY_CTX(const Uuid project_id, Uuid::parse(document.project_id),
                 "Document project_id is not a uuid");
    TAVO_TRY_CTX(db::PooledConnection pooled, pool.get(), "Failed to get a database connection");
    db::Connection& conn = *pooled;

    RebuildSummary summary;
    summary.database_path = database_path;
    summary.project_id = project_id;

    // The project, its provenance and its finished status stand or fall together.
    data::Project project;
    project.id = project_id;
    project.created_at = base::now_utc();
    project.name = project_name(document, project_id);
    project.path = package::lossy_utf8(contents.root.string());
    const data::Provenance provenance = provenance_of(contents, document);
    auto inserted = query::with_immediate_transaction(conn, [&]() -> Result<void> {
        TAVO_TRY_VOID(query::projects::insert_project_query(conn, project));
        TAVO_TRY_VOID(query::projects::set_project_provenance_query(conn, project_id, provenance));
        TAVO_TRY_VOID(query::projects::update_project_status_query(conn, project_id,
                                                                   data::ProjectStatus::COMPLETE));
        return base::ok();
    });
    if (!inserted.ok()) return std::move(inserted).error().context("Failed to insert project");

    const std::vector<query::people::Person> people = collect_people(document);
    TAVO_TRY_CTX([[maybe_unused]] const std::int64_t people_inserted,
                 query::people::insert_multi(conn, people), "Failed to insert people");
    summary.people = people.size();

    std::vector<StoredImage> stored;
    std::vector<data::Asset> assets;
    std::vector<data::File> files;
    std::vector<Uuid> unsaid_tags;  // photos the upload said neither picked nor rejected
    for (std::size_t position = 0; position < document.images.size(); ++position) {
        const DocumentImage& image = document.images[position];
        auto id = Uuid::parse(image.id);
        if (!id.ok()) {
            summary.skipped_images.push_back(
                fmt::format("image '{}': {}", image.id, id.error().message()));
            continue;
        }
        StoredImage s{&image, *id, nullptr};
        std::string asset_path;
        if (auto photo = contents.photos.find(s.id); photo != contents.photos.end()) {
            s.jpeg = &photo->second;
            std::string jpeg_text = photo->second.string();
            if (!base::is_valid_utf8(jpeg_text)) return Error("image path is not valid UTF-8");
            asset_path = fs::path(photo->second).replace_extension().string();
            data::File file;
            file.id = Uuid::new_v4();
            file.asset_id = s.id;
            file.path = std::move(jpeg_text);
            file.file_type = data::FileType::JPEG;
            file.modified = modification_time(photo->second);
            files.push_back(std::move(file));
        } else {
            ++summary.assets_without_image;
        }
        assets.push_back(
            asset_row(s, project_id, static_cast<std::int32_t>(position), std::move(asset_path)));
        if (!image.meta.tag_reject) unsaid_tags.push_back(s.id);
        stored.push_back(s);
    }
    TAVO_TRY_CTX([[maybe_unused]] const std::int64_t assets_inserted, insert_assets(conn, assets),
                 "Failed to insert assets");
    summary.assets = assets.size();
    // An asset row takes the schema's defaults for the columns it leaves out; the upload
    // said nothing about these photos, so nothing is what they keep.
    TAVO_TRY_CTX([[maybe_unused]] const std::int64_t cleared,
                 query::assets::clear_tagged_hide_by_ids(conn, unsaid_tags),
                 "Failed to clear tag/reject on assets the upload said nothing about");
    TAVO_TRY_CTX([[maybe_unused]] const std::int64_t files_inserted,
                 query::files::insert_files(conn, files), "Failed to insert files");
    summary.files = files.size();

    std::map<Uuid, PixelSize> jpeg_sizes;
    for (const auto& [photo_id, path] : contents.photos) {
        auto size = jpeg_file_size(path);
        if (!size.ok()) {
            TAVO_WARN(kBundleTarget, "Failed to read the size of {}: {}", photo_id.to_hyphenated(),
                      size.error().chain());
            continue;
        }
        jpeg_sizes.emplace(photo_id, PixelSize{size->width, size->height});
    }

    for (const StoredImage& s : stored) {
        std::optional<PixelSize> size;
        if (auto found = jpeg_sizes.find(s.id); found != jpeg_sizes.end()) size = found->second;
        const CloudAssetResults results = image_results(s, size);
        auto saved = scan::project::cloud::store_cloud_results(conn, s.id, results);
        if (!saved.ok()) {
            return std::move(saved).error().context(
                fmt::format("Failed to save results for asset {}", s.id.to_hyphenated()));
        }
        summary.faces += results.faces.size();
        if (s.image->scene) ++summary.scenes;
    }

    // Each person's largest face by the metadata's size, the first met on a tie. Only faces
    // that were stored can be shown, so the faces of skipped images do not compete.
    std::map<Uuid, std::pair<std::int32_t, Uuid>> display_faces;
    for (const StoredImage& s : stored) {
        const std::optional<PixelSize> size = metadata_size(s.image->meta);
        for (const data::FaceUploadElement& entry : s.image->faces) {
            if (!entry.face.person_id || !storable(entry)) continue;
            const std::int32_t area = size ? pixel_area(entry.face, *size) : 0;
            auto [it, added] =
                display_faces.try_emplace(*entry.face.person_id, area, entry.face.id);
            if (!added && area > it->second.first) it->second = {area, entry.face.id};
        }
    }
    for (const auto& [person_id, best] : display_faces) {
        auto set = query::people::set_display_face(conn, person_id, best.second);
        if (!set.ok()) {
            return std::move(set).error().context(
                fmt::format("Failed to set display face for person {}", person_id.to_hyphenated()));
        }
    }

    TAVO_INFO(kBundleTarget,
              "Rebuilt {}: {} assets ({} without an image), {} faces, {} scenes, {} people",
              database_path.string(), summary.assets, summary.assets_without_image, summary.faces,
              summary.scenes, summary.people);
    return summary;
}

package::RebuildProject rebuild_project() {
    return [](const package::PackageContents& contents,
              const fs::path& database_path) -> Result<Uuid> {
        TAVO_TRY(RebuildSummary summary, rebuild_project_from_document(contents, database_path));
        return summary.project_id;
    };
}

}  // namespace tavo::engine::upload
