#include "engine/operators/edit/ml_upload_sink.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "cloud/cloud_api.hpp"

namespace tavo::engine::operators::edit {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

constexpr const char* kTarget = "tavo_revera_engin::operators::edit";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// One file fed to the archive: opened up front (so a missing file fails before its entry
// starts), read through an 8 KiB buffer, and handed over at most 1024 bytes at a time. The
// archive reads it only when it is finished, so what went wrong is recorded here.
struct FileFeed {
    FILE* file = nullptr;
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    bool read_failed = false;
    bool finished = false;  // every byte handed over
    std::vector<char> buffer;
    zip_error_t error{};

    FileFeed() { zip_error_init(&error); }
    FileFeed(const FileFeed&) = delete;
    FileFeed& operator=(const FileFeed&) = delete;
    ~FileFeed() {
        if (file != nullptr) std::fclose(file);
        zip_error_fini(&error);
    }

    Result<void> open(const fs::path& path, std::time_t now) {
        file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) return Error(errno_text(errno));
        buffer.resize(kZipReadBuffer);
        std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
        struct stat st{};
        if (::fstat(::fileno(file), &st) != 0) return Error(errno_text(errno));
        if (!S_ISREG(st.st_mode)) return Error("not a regular file");
        size = static_cast<std::uint64_t>(st.st_size);
        mtime = now;
        return {};
    }

    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* feed = static_cast<FileFeed*>(state);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                return 0;
            case ZIP_SOURCE_READ: {
                const std::size_t piece = std::min<zip_uint64_t>(len, kZipCopyPiece);
                const std::size_t got = std::fread(data, 1, piece, feed->file);
                if (got < piece && std::ferror(feed->file) != 0) {
                    feed->read_failed = true;
                    zip_error_set(&feed->error, ZIP_ER_READ, errno);
                    return -1;
                }
                if (got == 0) feed->finished = true;
                return static_cast<zip_int64_t>(got);
            }
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = feed->size;
                st->mtime = feed->mtime;
                st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&feed->error, data, len);
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                      ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                return -1;
        }
    }
};

// Closes the archive unwritten unless it was finished.
struct ArchiveGuard {
    zip_t* archive = nullptr;
    ~ArchiveGuard() {
        if (archive != nullptr) zip_discard(archive);
    }
};

std::string zip_message(zip_t* archive) {
    const char* text = zip_strerror(archive);
    return text != nullptr ? text : "unknown zip error";
}

// Adds a Deflate entry (default level) stamped `now`; the archive owns `source` after this.
Result<void> add_entry(zip_t* archive, const char* name, zip_source_t* source, std::time_t now,
                       const char* failure) {
    if (source == nullptr) return Error(zip_message(archive)).context(failure);
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return Error(zip_message(archive)).context(failure);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive, at, now, 0) != 0) {
        return Error(zip_message(archive)).context(failure);
    }
    return {};
}

// The "parameters" object: what the inference events carry of the outcome, without their
// own success flag. nlohmann::json keeps keys in byte order.
nlohmann::json parameters_json(const sse::InferenceOutcome& outcome) {
    nlohmann::json attributes = sse::serialize_inference_outcome(outcome).attributes;
    if (attributes.is_object()) attributes.erase("inference_succeeded");
    return attributes;
}

}  // namespace

// ---- the temporary folder

Result<UploadTempFolder> UploadTempFolder::create(const fs::path& parent) {
    // mkdtemp: mode 0700 and a name nobody else can have taken first.
    std::string pattern = (parent / ".tmpXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return Error(errno_text(errno));
    return UploadTempFolder(fs::path(pattern));
}

UploadTempFolder::UploadTempFolder(UploadTempFolder&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

UploadTempFolder& UploadTempFolder::operator=(UploadTempFolder&& other) noexcept {
    if (this != &other) {
        UploadTempFolder dropped(std::move(*this));
        path_ = std::exchange(other.path_, fs::path());
    }
    return *this;
}

UploadTempFolder::~UploadTempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) TAVO_WARN(kTarget, "Could not remove temp dir {}: {}", path_.native(), ec.message());
}

// ---- the archive

Result<ZippedPayload> zip_inference_payload(const InferenceUploadItem& item,
                                            const fs::path& temp_root) {
    TAVO_DEBUG(kTarget, "running task to zip and upload inference ml for image {}",
               item.image_id.to_hyphenated());
    auto folder =
        UploadTempFolder::create(temp_root.empty() ? fs::temp_directory_path() : temp_root);
    if (!folder.ok()) {
        return std::move(folder).error().context("Could not create temp dir for upload zip");
    }
    const fs::path zip_path = folder->path() / "image.zip";
    const std::time_t now = std::time(nullptr);

    int open_error = 0;
    ArchiveGuard guard{zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error)};
    if (guard.archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        Error cause(zip_error_strerror(&error));
        zip_error_fini(&error);
        return std::move(cause).context("Could not create zip file");
    }
    zip_t* archive = guard.archive;

    FileFeed dng;
    if (auto opened = dng.open(item.dng_path, now); !opened.ok()) {
        return std::move(opened).error().context("Could not read DNG");
    }
    auto dng_added =
        add_entry(archive, "image.dng", zip_source_function(archive, &FileFeed::callback, &dng),
                  now, "Could not start DNG file in zip");
    if (!dng_added.ok()) return std::move(dng_added).error();

    fs::path xmp_path = item.xmp_base_path;
    xmp_path.replace_extension("xmp");
    FileFeed xmp;
    if (auto opened = xmp.open(xmp_path, now); !opened.ok()) {
        return std::move(opened).error().context("Could not read XMP");
    }
    auto xmp_added =
        add_entry(archive, "image.xmp", zip_source_function(archive, &FileFeed::callback, &xmp),
                  now, "Could not start XMP file in zip");
    if (!xmp_added.ok()) return std::move(xmp_added).error();

    nlohmann::json description = nlohmann::json::object();
    description["image_id"] = item.image_id.to_hyphenated();
    description["parameters"] = parameters_json(item.outcome);
    description["style_id"] = item.style_id.to_hyphenated();
    std::string json_text;
    try {
        json_text = description.dump();
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
    auto json_added = add_entry(archive, "image.json",
                                zip_source_buffer(archive, json_text.data(), json_text.size(), 0),
                                now, "Could not start JSON file in zip");
    if (!json_added.ok()) return std::move(json_added).error();

    // The entries' data is read and compressed here, so a failure is told apart by how far
    // the files got.
    if (zip_close(archive) != 0) {
        Error cause(zip_message(archive));
        if (dng.read_failed) return std::move(cause).context("Could not read DNG");
        if (!dng.finished) return std::move(cause).context("Could not compress DNG");
        if (xmp.read_failed) return std::move(cause).context("Could not read XMP");
        if (!xmp.finished) return std::move(cause).context("Could not compress XMP");
        return std::move(cause).context("Could not finish writing zip");
    }
    guard.archive = nullptr;

    std::error_code ec;
    if (!fs::exists(zip_path, ec)) {
        return Error::format("Zip file '{}' does not exist after writing", zip_path.native());
    }
    return ZippedPayload{zip_path, std::move(*folder)};
}

// ---- the upload

boost::asio::awaitable<Result<void>> upload_edit_inference(const cloud::CloudApi& cloud,
                                                           base::Uuid upload_id,
                                                           fs::path zip_path) {
    const base::log::Span span(base::log::Level::Info, kTarget, "upload_edit_inference");
    auto url = co_await cloud.get_inference_upload_url(upload_id);
    if (!url.ok()) co_return std::move(url).error();

    auto file = std::shared_ptr<FILE>(std::fopen(zip_path.c_str(), "rb"), [](FILE* f) {
        if (f != nullptr) std::fclose(f);
    });
    if (!file) {
        co_return Error(errno_text(errno))
            .context(fmt::format("Could not open '{}'", zip_path.native()));
    }
    struct stat st{};
    if (::fstat(::fileno(file.get()), &st) != 0) co_return Error(errno_text(errno));
    const auto length = static_cast<std::uint64_t>(st.st_size);

    // Pieces of a local file in the page cache: read in place, as the request pulls them.
    cloud::http::ChunkSource source =
        [file]() -> boost::asio::awaitable<Result<std::optional<std::string>>> {
        std::string piece(kUploadPiece, '\0');
        const std::size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
        if (got < piece.size() && std::ferror(file.get()) != 0) {
            co_return Error("Could not read the upload zip");
        }
        if (got == 0) co_return std::optional<std::string>();
        piece.resize(got);
        co_return std::optional<std::string>(std::move(piece));
    };
    auto put = co_await cloud.put_pre_signed_upload(
        std::move(*url), "application/octet-stream", length,
        cloud::http::RequestBody::stream(std::move(source), length));
    if (!put.ok())
        co_return std::move(put).error().context("edit inference upload was not successful");
    co_return base::ok();
}

// ---- the sink and its consumer

std::shared_ptr<EditInferenceUploadSink> EditInferenceUploadSink::create(
    boost::asio::any_io_executor executor, std::shared_ptr<base::BlockingPool> blocking,
    std::shared_ptr<const cloud::CloudApi> cloud, fs::path temp_root) {
    auto [tx, rx] = base::mpsc::unbounded<InferenceUploadItem>();
    // Detached: it ends by itself once the channel is closed and drained.
    (void)base::spawn_task(executor,
                           run_inference_upload_consumer(std::move(rx), std::move(cloud),
                                                         std::move(blocking), std::move(temp_root)),
                           "edit_inference_ml_upload");
    return std::make_shared<EditInferenceUploadSink>(std::move(tx));
}

bool EditInferenceUploadSink::queue(InferenceUploadItem item) {
    return tx_.try_send(std::move(item)) == base::SendStatus::Sent;
}

boost::asio::awaitable<void> run_inference_upload_consumer(
    base::mpsc::Receiver<InferenceUploadItem> rx, std::shared_ptr<const cloud::CloudApi> cloud,
    std::shared_ptr<base::BlockingPool> blocking, fs::path temp_root) {
    std::int32_t processed = 0;
    for (;;) {
        auto received = co_await base::async_recv(rx);
        if (!received.ok()) break;
        InferenceUploadItem item = std::move(received).value();
        auto zip_job = [&item, temp_root] { return zip_inference_payload(item, temp_root); };
        auto zipped =
            co_await base::run_blocking(*blocking, std::move(zip_job), "edit_inference_ml_zip");
        if (!zipped.ok()) {
            // A job that ended by an exception says so in its task text.
            const Error failure =
                zipped.error().message().starts_with("Task 'edit_inference_ml_zip'")
                    ? zipped.error().context(
                          "Could not spawn blocking task for edit inference ml upload")
                    : zipped.error();
            TAVO_WARN(kTarget, "edit inference ml upload failed: {}", failure.chain());
        } else {
            TAVO_DEBUG(kTarget, "uploading inference ml for image {} {}", processed,
                       item.image_id.to_hyphenated());
            auto uploaded = co_await upload_edit_inference(*cloud, item.image_id, zipped->zip_path);
            if (!uploaded.ok()) {
                TAVO_WARN(
                    kTarget, "edit inference ml upload failed: {}",
                    uploaded.error().context("Failed to upload edit inference payload").chain());
            } else {
                TAVO_DEBUG(kTarget, "edit inference ml upload succeeded for image {}",
                           item.image_id.to_hyphenated());
            }
            // The folder goes whatever the upload did.
            ZippedPayload done = std::move(*zipped);
        }
        ++processed;
        TAVO_INFO(kTarget, "ML upload has processed {} images.", processed);
    }
}

}  // namespace tavo::engine::operators::edit
