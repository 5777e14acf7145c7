/*
 * Gathers what the cloud needs to know about one asset and then turns its preview into the JPEG
 * that is uploaded. load_asset_data takes the preview from the cache, reads the original file's
 * EXIF, fills the gaps from the merged metadata and settles capture time and name. Its result is
 * the input of encode_upload_preview, which shrinks and turns the preview and carries the other
 * fields over. File reading of EXIF and the encoding run on the blocking pool while the coroutine
 * waits.
 */
#include "engine/scan/project/cloud/upload.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/cache/preview.hpp"
#include "engine/meta/asset_rotation.hpp"
#include "engine/meta/metadata_read.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/scan/project/cloud/exif_file.hpp"
#include "engine/scan/project/cloud/exif_json.hpp"
#include "image/scale_and_rotate.hpp"
#include "image/scale_cap_rotate.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::engine::scan::project::cloud {

namespace {

constexpr const char* kTarget = "tavo_revera_engin::scan::project::cloud::upload";
using data::FileType;

// The first RAW file, else the first JPEG, else the first HEIF.
const data::File* original_file(const std::vector<data::File>& files) {
    // The type loop is the outer one, so the kind of file outranks its place in the list: for a
    // JPEG followed by a RAW the RAW is chosen. The pointer refers into `files`, which must
    // outlive it.
    for (auto type : {FileType::RAW, FileType::JPEG, FileType::HEIF})
        for (const auto& f : files)
            if (f.file_type == type) return &f;
    return nullptr;
}

// The last component of the path when it is a plain UTF-8 name, else the empty text.
std::string file_name_of(const std::string& path) {
    const std::filesystem::path p(path);
    const auto name = p.filename().native();
    // A path ending in a slash has an empty last component, so it gives the empty text, as do the
    // two dot names.
    if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return "";
    return name;
}

// A key that is present keeps its value, even a null one. The order of calls thus sets the
// priority: what was put in first wins.
void insert_if_absent(nlohmann::json& object, const char* key, nlohmann::json value) {
    if (!object.contains(key)) object[key] = std::move(value);
}

}  // namespace

// The asset and files are taken by value so the coroutine owns them across its waits; the pool and
// the timer are references and must outlive it.
boost::asio::awaitable<base::Result<AssetRegistrationData>> load_asset_data(
    base::BlockingPool& blocking, data::Asset asset, std::vector<data::File> files,
    util::SharedTimer& timer) {
    const auto asset_id = asset.id.to_simple();
    TAVO_TRACE(kTarget, "Loading asset data from disk (asset_id={})", asset_id);

    auto previewing = cache::get(cache::AssetDataCache::shared(), blocking,
                                 meta::AssetWithFiles{asset, files}, std::nullopt);
    auto preview = co_await std::move(previewing);
    if (!preview.ok()) {
        // The early end resets the timer too, so its user sees the end of a failed load as well as
        // of a complete one.
        timer.reset();
        co_return std::move(preview).error();
    }
    auto rotating = meta::asset_rotation_from_files(blocking, asset, files);
    const auto rotation = co_await std::move(rotating);

    AssetRegistrationData data;
    data.asset_id = asset.id;
    data.rotation = rotation;
    data.preview_jpeg = std::move(*preview);

    const data::File* original = original_file(files);
    std::optional<std::uint32_t> exif_width;
    std::optional<std::uint32_t> exif_height;
    if (!original) {
        TAVO_WARN(kTarget, "Asset has no RAW/JPEG/HEIF file to read EXIF from (asset_id={})",
                  asset_id);
    } else {
        // The job holds its own copy of the path, so it does not depend on the file list while it
        // runs on another thread.
        auto job = [path = original->path]() { return read_exif_from_file(path); };
        auto exif = co_await base::run_blocking(blocking, std::move(job), "read_exif_from_file");
        if (!exif.ok()) {
            TAVO_WARN(kTarget,
                      "EXIF read on original file failed; registering with merged-read metadata "
                      "only (asset_id={}, path={}, error={})",
                      asset_id, original->path, exif.error().chain());
        } else {
            auto json = build_exif_json(*exif);
            data.exif = std::move(json.object);
            exif_width = json.width;
            exif_height = json.height;
        }
    }

    auto reading = meta::read_metadata(blocking, meta::AssetWithFiles{asset, files});
    const auto metadata = co_await std::move(reading);

    // The merged record's size comes first and the size from the EXIF read stands in for it.
    // Either is written below only when the EXIF object has no such key yet.
    const auto width = metadata.width ? metadata.width : exif_width;
    const auto height = metadata.height ? metadata.height : exif_height;
    if (metadata.camera_serial)
        insert_if_absent(data.exif, "BodySerialNumber", *metadata.camera_serial);
    if (metadata.lens) insert_if_absent(data.exif, "LensModel", *metadata.lens);
    // A rotation code of 0 is left out, so an Orientation key is not added for it.
    if (metadata.rotation && metadata.rotation->code() != 0)
        insert_if_absent(data.exif, "Orientation", metadata.rotation->code());
    if (width) insert_if_absent(data.exif, "ExifImageWidth", *width);
    if (height) insert_if_absent(data.exif, "ExifImageHeight", *height);

    data.capture_time = metadata.capture_time;
    // Only the merged record's capture time is looked at here. The modified time of the original
    // file is the one substitute; without it the load still succeeds, with the capture time left
    // empty.
    if (!data.capture_time) {
        bool found = false;
        if (original) {
            struct stat st{};
            if (::stat(original->path.c_str(), &st) != 0) {
                TAVO_DEBUG(kTarget, "Could not stat file for its modified time (path={}, error={})",
                           original->path, std::strerror(errno));
            } else if (auto t = meta::timestamp_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) {
                TAVO_WARN(kTarget,
                          "No capture time on this asset; falling back to the file's modified time "
                          "for cloud registration (asset_id={}, path={}, modified={})",
                          asset_id, original->path, base::format_db(*t));
                data.capture_time = t;
                found = true;
            }
        }
        if (!found)
            TAVO_WARN(kTarget,
                      "No capture time and no readable modified time for this asset; cloud "
                      "registration will reject it and fail the scan (asset_id={}, path={})",
                      asset_id, original ? original->path : "");
    }

    if (original)
        data.file_name = file_name_of(original->path);
    else if (!files.empty())
        data.file_name = file_name_of(files.front().path);

    TAVO_TRACE(kTarget, "Asset data loaded (asset_id={}, jpeg_bytes={})", asset_id,
               data.preview_jpeg.size());
    timer.reset();
    co_return data;
}

// For a longer side of 8000, 8000 / 3072 is about 2.6, whose log2 has the integer part 1, so the
// result is 2. The decode then gives 4000 pixels, and scale_cap_rotate takes it down to the cap.
std::uint32_t upload_preview_denominator(std::uint32_t width, std::uint32_t height) {
    // A preview already small enough is never scaled up: the exponent stays at 0 or more.
    return image::scale_factor_for(width, height, kUploadPreviewCap);
}

boost::asio::awaitable<base::Result<PreparedPreview>> encode_upload_preview(
    base::BlockingPool& blocking, AssetRegistrationData asset) {
    std::uint32_t denominator = 1;
    {
        // Only the header is read here, to choose the reduction. The block ends the decompressor's
        // life before the coroutine waits for the encoding.
        jaypeg::Decompressor decompressor;
        auto header = decompressor.read_header(asset.preview_jpeg);
        if (!header.ok()) {
            co_return header.error().to_error().context(
                "Failed to get JPEG size for scale_cap_rotate");
        }
        denominator = upload_preview_denominator(header->width, header->height);
    }
    // Rotations 0 and 1 both become orientation 1, which means no turn; other values go on
    // unchanged.
    const int orientation = asset.rotation < 2 ? 1 : static_cast<int>(asset.rotation);
    // The JPEG bytes move into the job, so asset.preview_jpeg must not be read after this line.
    // The other fields of the asset are still whole and are moved out below.
    auto job = [bytes = std::move(asset.preview_jpeg), denominator, orientation] {
        return image::scale_cap_rotate(bytes, denominator, kUploadPreviewCap, orientation,
                                       kUploadPreviewQuality);
    };
    auto encoded = co_await base::run_blocking(blocking, std::move(job), "scale_cap_rotate");
    if (!encoded.ok()) co_return std::move(encoded).error();

    PreparedPreview prepared;
    prepared.file_name = std::move(asset.file_name);
    prepared.asset_id = asset.asset_id;
    prepared.exif = std::move(asset.exif);
    prepared.capture_time = asset.capture_time;
    prepared.jpeg = std::move(*encoded);
    // The asset's own rotation is passed on, not the adjusted orientation: a 0 stays 0 here
    // although the encoder was given 1.
    prepared.rotation = asset.rotation;
    TAVO_TRACE(kTarget, "Preview encoded (asset_id={}, jpeg_bytes={})",
               prepared.asset_id.to_simple(), prepared.jpeg.size());
    co_return prepared;
}

}  // namespace tavo::engine::scan::project::cloud
