#include "xmp/capture_time.hpp"

#include <exception>
#include <string>
#include <variant>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "image/exif_thumbnail.hpp"
#include "image/file_type.hpp"
#include "rodazoz/raw_file_cache.hpp"
#include "xmp/packet.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {

namespace {

using data::FileType;

// The extension of the path's last component: the text after its last dot; none when
// the component is not a file name, has no dot, or its only dot is its first character.
// Unlike the file-type lookup of image/, an extension that is not UTF-8 is kept so that
// it can be told apart from a missing one.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    auto slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// RAW, JPEG or HEIF, or the error that ends the reading before any file is touched.
base::Result<FileType> readable_kind(const std::filesystem::path& path) {
    auto ext = extension_of(path);
    if (!ext) return base::Error("file has no extension");
    if (!is_valid_utf8(*ext)) return base::Error("not str");
    auto kind = image::file_type_from_extension(*ext);
    if (!kind) return base::Error("not a supported file type");
    if (*kind == FileType::Sidecar)
        return base::Error(
            "this won't happen because rediscovery matches the filename first, which will be "
            "an image");
    return *kind;
}

base::Result<LocalDateTime> from_raw_record(base::Result<std::optional<LocalDateTime>> opened) {
    if (!opened.ok())
        return std::move(opened).error().context("could not open raw file to read capture time");
    if (!*opened) return base::Error("raw file is missing capture time");
    return **opened;
}

std::optional<LocalDateTime> local_time(const std::optional<base::Timestamp>& t) {
    if (!t) return std::nullopt;
    return LocalDateTime(t->time_since_epoch());
}

// The outcome of the EXIF-then-sidecar job: a time, or both failures in that order.
struct BothFailed {
    base::Error exif;
    base::Error sidecar;
};
using JobOutcome = std::variant<LocalDateTime, BothFailed>;

JobOutcome exif_then_sidecar(const std::filesystem::path& path, const CaptureTimeReaders& readers) {
    auto exif = readers.exif_capture_time
                    ? readers.exif_capture_time(path)
                    : base::Result<LocalDateTime>(base::Error("no EXIF reader is available"));
    if (exif.ok()) return *exif;
    auto sidecar = read_sidecar_capture_time(path);
    if (sidecar.ok()) return *sidecar;
    return BothFailed{std::move(exif).error(), std::move(sidecar).error()};
}

// The answer for a JPEG or HEIF file from its job: the job's failure when it did not
// complete, both reading failures when neither source had a time.
base::Result<LocalDateTime> from_job(FileType kind, base::Result<JobOutcome> job) {
    const bool heif = kind == FileType::HEIF;
    if (!job.ok())
        return std::move(job).error().context(
            heif ? "could not complete spawned heif capture time reading"
                 : "could not complete spawned jpeg capture time reading");
    if (auto* t = std::get_if<LocalDateTime>(&*job)) return *t;
    auto& both = std::get<BothFailed>(*job);
    return base::Error(fmt::format("Could not read {} capture time:\nexif: {}\n\nsidecar: {}",
                                   heif ? "HEIF" : "JPEG", both.exif.chain(), both.sidecar.chain()))
        .context(heif ? "heif does not contain capture time"
                      : "exif does not contain capture time");
}

}  // namespace

base::Result<LocalDateTime> read_sidecar_capture_time(const std::filesystem::path& photo) {
    auto sidecar = photo;
    sidecar.replace_extension("xmp");
    auto text = read_utf8_file(sidecar);
    if (!text.ok()) return std::move(text).error().context("could not read sidecar");
    auto packet = parse_sidecar_text(*text);
    if (!packet.ok()) return std::move(packet).error().context("could not create xmp meta");
    return xmp_capture_time(*packet);
}

CaptureTimeReaders photo_file_readers() {
    return {
        [](const std::filesystem::path& path) -> base::Result<std::optional<LocalDateTime>> {
            TAVO_TRY(auto opened, rodazoz::open_file_blocking(path));
            return local_time(opened.metadata.capture_time);
        },
        [](const std::filesystem::path& path) -> base::Result<LocalDateTime> {
            TAVO_TRY(auto t, image::read_jpeg_capture_time(path));
            return LocalDateTime(t.time_since_epoch());
        },
    };
}

base::Result<LocalDateTime> capture_time_from_file(const std::filesystem::path& path,
                                                   const CaptureTimeReaders& readers) {
    TAVO_TRY(auto kind, readable_kind(path));
    if (kind == FileType::RAW) {
        if (!readers.raw_capture_time)
            return from_raw_record(base::Error("the photo file cache is not available"));
        return from_raw_record(readers.raw_capture_time(path));
    }
    auto job = [&]() { return exif_then_sidecar(path, readers); };
    return from_job(kind, base::invoke_guarded("capture time reading", job));
}

boost::asio::awaitable<base::Result<LocalDateTime>> capture_time_from_file(
    base::BlockingPool& blocking, std::filesystem::path path) {
    auto kind = readable_kind(path);
    if (!kind.ok()) co_return std::move(kind).error();
    if (*kind == FileType::RAW) {
        auto opened = co_await rodazoz::open_file(blocking, path);
        if (!opened.ok()) co_return from_raw_record(std::move(opened).error());
        co_return from_raw_record(local_time(opened->metadata.capture_time));
    }
    // The job owns its copy of the path: when this coroutine is dropped while it waits,
    // the job still runs to its end and its answer is discarded.
    auto job = [owned = path]() { return exif_then_sidecar(owned, photo_file_readers()); };
    auto outcome = co_await base::run_blocking(blocking, std::move(job), "capture_time_from_file");
    co_return from_job(*kind, std::move(outcome));
}

}  // namespace tavo::xmp
