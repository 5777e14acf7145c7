/*
 * Walks drives one after another and sends the catalogs and photos it finds to a sink as messages.
 * The two public searches turn their own kind of request into a common one and hand over to
 * search_drives, which announces each drive and lets walk_drive send the findings and the closing
 * Complete. Each message is awaited before the next path is read, and a sink error ends the whole
 * search. Malformed JSON requests are reported by throwing, whereas the search returns its errors
 * as results.
 */
#include "engine/scan/catalog.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/request_path.hpp"
#include "base/utf8.hpp"
#include "engine/scan/walk.hpp"
#include "image/file_type.hpp"
#include "rurerizivo/catalog_lane.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::engine::scan {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kTarget = "tavo_revera_engin::scan::catalog";

// Throws the JSON library's own exception type, so a caller that catches parse errors catches a
// bad field the same way.
[[noreturn]] void fail(const std::string& what) {
    throw Json::other_error::create(501, what, nullptr);
}

// The spelling must match exactly: "background" is refused, as is null.
CatalogScanPurpose purpose_from(const Json& value) {
    if (!value.is_string()) fail("invalid type for `purpose`, expected a string");
    const auto text = value.get<std::string>();
    if (text == "Background") return CatalogScanPurpose::Background;
    if (text == "Requested") return CatalogScanPurpose::Requested;
    fail("unknown variant `" + text + "`, expected `Background` or `Requested`");
}

base::RequestPath path_from(const Json& value) {
    if (!value.is_string()) fail("invalid type for `drive_to_scan`, expected a path string");
    // The walk starts where the text names a folder, as it stands: never below the engine's
    // working folder, never cut at a NUL, never a name that reads as another.
    auto checked = base::parse_request_path("drive_to_scan", value.get_ref<const std::string&>());
    if (!checked.ok()) fail(checked.error().message());
    return std::move(checked).value();
}

// These names become the keys of the JSON messages, so renaming one changes what the client
// receives. With no default case, a compiler that checks enum switches can point out a kind left
// out here.
std::string_view kind_name(CatalogScanEgress::Kind kind) {
    switch (kind) {
        case CatalogScanEgress::Kind::ScanStarted:
            return "ScanStarted";
        case CatalogScanEgress::Kind::Discovered:
            return "Discovered";
        case CatalogScanEgress::Kind::DiscoveredImage:
            return "DiscoveredImage";
        case CatalogScanEgress::Kind::Complete:
            return "Complete";
    }
    return "";
}

// A path without a known file type gives false, as does a known type other than these three.
bool is_photo(const fs::path& path) {
    const auto kind = image::file_type_of_path(path);
    return kind && (*kind == data::FileType::RAW || *kind == data::FileType::JPEG ||
                    *kind == data::FileType::HEIF);
}

// One drive as the search walks it, whichever kind of request named it.
struct Drive {
    std::string path;
    CatalogScanPurpose purpose = CatalogScanPurpose::Requested;
};
using DriveRequests = std::function<boost::asio::awaitable<std::optional<base::Result<Drive>>>()>;

// What a drive that does not exist does to the search.
enum class MissingDrive {
    Abort,  // the search ends with "drive '{}' does not exist, aborting"
    Skip,   // logged, then Complete for it, and the search goes on with the next drive
};

// The flag concerns background searches alone; a requested one goes on whatever its value.
bool background_disabled(const feature_flags::FeatureFlags& flags, CatalogScanPurpose purpose) {
    return purpose == CatalogScanPurpose::Background &&
           flags.is_enabled(feature_flags::FeatureFlagKind::DisableCatalogDiscoveryOnStartup);
}

// Walks one drive. Ends with an error only when a message cannot be sent or a catalog
// check cannot run to completion; the walk stops when its receiver goes out of scope.
// The outcome of one drive: whether the search goes on with the next request.
enum class DriveEnd { Done, Cancelled };

boost::asio::awaitable<base::Result<DriveEnd>> walk_drive(const feature_flags::FeatureFlags& flags,
                                                          base::BlockingPool& blocking,
                                                          const Drive& request,
                                                          const CatalogScanSink& sink,
                                                          const base::StopToken& shutdown) {
    const std::string& drive = request.path;
    TAVO_INFO(kTarget, "walking {} to look for catalogs", drive);
    const auto executor = co_await boost::asio::this_coro::executor;
    // The receiver is a local of this coroutine, so each way out of the function, early returns
    // included, also ends the walk.
    auto walk = spawn_walk(drive, blocking, executor);
    for (;;) {
        auto found = co_await walk.async_recv();
        if (!found) break;
        const fs::path path = std::move(*found);
        TAVO_TRACE(kTarget, "received {} from filesystem walk", path.string());
        // Looked at after each received path. Unlike the flag below, a stop returns at once and
        // sends no Complete for the drive.
        if (shutdown.stop_requested()) {
            TAVO_WARN(kTarget, "walking {} cancelled during filesystem walk", drive);
            co_return DriveEnd::Cancelled;
        }
        if (background_disabled(flags, request.purpose)) {
            TAVO_INFO(kTarget,
                      "background catalog scan for {} disabled by feature flag during walk, "
                      "aborting",
                      drive);
            // Leaves only the loop: Complete is still sent for this drive, and Done lets the
            // search read its next request.
            break;
        }
        // Runs on the blocking pool, since a stat on a slow disk would hold up the executor's
        // thread. The path is captured by copy for use on that other thread.
        auto status = [path] {
            struct stat st{};
            return ::stat(path.c_str(), &st) == 0;
        };
        auto present =
            co_await base::run_blocking(blocking, std::move(status), "catalog_scan_stat");
        // A check that could not be run counts like a vanished file: the path is skipped and the
        // walk goes on.
        if (!present.ok() || !*present) {
            TAVO_TRACE(kTarget, "..but it has already disappeared");
            continue;
        }
        // Catalogs are tested first, so a path with that extension is not also reported as an
        // image.
        if (is_catalog_candidate(path)) {
            TAVO_DEBUG(kTarget, "walking {} found potential catalog '{}'", drive, path.string());
            // The name alone is not enough: Discovered is sent only for a catalog that really
            // opens. One that does not is logged and costs the walk nothing more.
            auto opened = co_await catalog_opens_apart(path);
            if (!opened.ok()) {
                TAVO_WARN(kTarget, "walking {} could not open lrcat '{}': {}", drive, path.string(),
                          opened.error().chain());
                continue;
            }
            TAVO_DEBUG(kTarget, "walking {} discovered lrcat {}", drive, path.string());
            const CatalogScanEgress message{CatalogScanEgress::Kind::Discovered, path.string()};
            auto sent = co_await sink(message);
            if (!sent.ok()) co_return std::move(sent).error();
        } else if (is_photo(path)) {
            TAVO_DEBUG(kTarget, "walking {} discovered image {}", drive, path.string());
            const CatalogScanEgress message{CatalogScanEgress::Kind::DiscoveredImage,
                                            path.string()};
            auto sent = co_await sink(message);
            if (!sent.ok()) co_return std::move(sent).error();
        }
    }
    TAVO_INFO(kTarget, "walking {} completed", drive);
    const CatalogScanEgress message{CatalogScanEgress::Kind::Complete, drive};
    auto sent = co_await sink(message);
    if (!sent.ok()) co_return std::move(sent).error();
    co_return DriveEnd::Done;
}

}  // namespace

// Accepts a request in two forms: an array in fixed order, such as ["/photos", "Background"], or
// an object with the same values by name. The purpose may be left out in both and then keeps the
// default of the struct. Other keys of an object are ignored, while an array of three elements is
// refused.
CatalogScanIngress read_catalog_scan_ingress(const Json& value) {
    if (value.is_array()) {
        if (value.empty() || value.size() > 2) fail("invalid length, expected 1 or 2 elements");
        CatalogScanIngress request{path_from(value[0])};
        if (value.size() == 2) request.purpose = purpose_from(value[1]);
        return request;
    }
    if (value.is_object()) {
        const auto drive = value.find("drive_to_scan");
        if (drive == value.end()) fail("missing field `drive_to_scan`");
        CatalogScanIngress request{path_from(*drive)};
        if (const auto purpose = value.find("purpose"); purpose != value.end()) {
            request.purpose = purpose_from(*purpose);
        }
        return request;
    }
    fail("invalid type, expected struct CatalogScanIngress");
}

// The kind is the single outer key, for example {"Discovered": {"path": "/photos/a.lrcat"}}.
void to_json(Json& out, const CatalogScanEgress& message) {
    out = Json::object();
    out[std::string(kind_name(message.kind))] = Json{{"path", message.path}};
}

// Judges the name only and opens nothing, which keeps it cheap enough to ask for each path of a
// walk.
bool is_catalog_candidate(const fs::path& path) { return image::path_extension(path) == "lrcat"; }

// Opens the catalog in the calling thread just to learn whether that works; the connection is
// dropped again on return.
base::Result<void> check_catalog_opens(const fs::path& path) {
    auto opened = rurerizivo::lrcat_query::LrcatConnection::open(path);
    if (!opened.ok()) return std::move(opened).error();
    return {};
}

// Makes the check as a job in the catalog lane, under the limits for reading, instead of opening
// the file here. The path is taken by value because the coroutine still needs it after it has been
// suspended.
boost::asio::awaitable<base::Result<void>> catalog_opens_apart(fs::path path) {
    // The request travels as JSON text, which would carry another path in its place.
    if (!base::is_valid_utf8(path.native())) {
        co_return base::Error("Failed to convert path to string");
    }
    nlohmann::json request{{"catalog", path.native()}};
    auto opened = co_await rurerizivo::run_catalog_job_in_lane(
        path, std::string(kCatalogOpensJob), std::move(request), rurerizivo::catalog_read_limits());
    // Only success or failure matters; what the job answers is dropped.
    if (!opened.ok()) co_return std::move(opened).error();
    co_return base::Result<void>();
}

namespace {

// Serves the requests strictly in turn, so one drive is finished before the next is asked for. The
// pool is held by reference and must outlive the search; the other arguments are kept in the
// coroutine itself.
boost::asio::awaitable<base::Result<void>> search_drives(
    feature_flags::FeatureFlags flags, base::BlockingPool& blocking, DriveRequests requests,
    CatalogScanSink sink, base::StopToken shutdown, MissingDrive missing_drive) {
    for (;;) {
        auto next = co_await requests();
        // No request means the source has run dry, a normal end; a request that holds an error
        // ends the search with that error.
        if (!next) co_return base::Result<void>();
        if (!next->ok()) co_return std::move(*next).error();
        const Drive request = std::move(**next);
        const std::string& drive = request.path;
        // Checked before anything is sent, so a skipped drive leaves no message at all, neither
        // ScanStarted nor Complete.
        if (background_disabled(flags, request.purpose)) {
            TAVO_INFO(kTarget, "background catalog scan for {} disabled by feature flag, skipping",
                      drive);
            continue;
        }
        // Sent before the drive is looked for. A missing drive therefore shows as started too;
        // when it is skipped Complete follows, when it aborts the search only the error does.
        const CatalogScanEgress message{CatalogScanEgress::Kind::ScanStarted, drive};
        auto started = co_await sink(message);
        if (!started.ok()) co_return started;
        struct stat st{};
        if (::stat(drive.c_str(), &st) != 0) {
            if (missing_drive == MissingDrive::Abort) {
                co_return base::Error(fmt::format("drive '{}' does not exist, aborting", drive));
            }
            TAVO_WARN(kTarget, "drive '{}' does not exist, skipping", drive);
            // Named first: some optimising compilers destroy a braced temporary inside a co_await
            // twice.
            const CatalogScanEgress complete{CatalogScanEgress::Kind::Complete, drive};
            auto completed = co_await sink(complete);
            if (!completed.ok()) co_return completed;
            continue;
        }
        auto walked = co_await walk_drive(flags, blocking, request, sink, shutdown);
        if (!walked.ok()) co_return std::move(walked).error();
        // A stop is not an error: the search ends as a success without asking for further drives.
        if (*walked == DriveEnd::Cancelled) co_return base::Result<void>();
    }
}

}  // namespace

boost::asio::awaitable<base::Result<void>> scan_drive_for_catalogs_and_images(
    feature_flags::FeatureFlags flags, base::BlockingPool& blocking, CatalogScanRequests requests,
    CatalogScanSink sink, base::StopToken shutdown) {
    // The coroutine reads the captured source through the closure, which must live as long as the
    // call is suspended. search_drives keeps it in its own parameter for the whole search. It is
    // mutable because the source is called as a non-const object.
    DriveRequests drives = [requests = std::move(requests)]() mutable
        -> boost::asio::awaitable<std::optional<base::Result<Drive>>> {
        auto next = co_await requests();
        if (!next) co_return std::nullopt;
        // An unreadable request is passed on as an error, which ends the search instead of being
        // skipped.
        if (!next->ok()) co_return base::Result<Drive>(std::move(*next).error());
        // The one place a client's drive becomes text for the walk: from the checked path.
        Drive drive{(*next)->drive_to_scan.str(), (*next)->purpose};
        co_return base::Result<Drive>(std::move(drive));
    };
    auto searched =
        co_await search_drives(std::move(flags), blocking, std::move(drives), std::move(sink),
                               std::move(shutdown), MissingDrive::Abort);
    co_return searched;
}

boost::asio::awaitable<base::Result<void>> scan_mounted_drives_for_catalogs_and_images(
    feature_flags::FeatureFlags flags, base::BlockingPool& blocking, MountedDriveRequests requests,
    CatalogScanSink sink, base::StopToken shutdown) {
    DriveRequests drives = [requests = std::move(requests)]() mutable
        -> boost::asio::awaitable<std::optional<base::Result<Drive>>> {
        auto next = co_await requests();
        if (!next) co_return std::nullopt;
        // Mounted drives come without a purpose and count as background, so the feature flag can
        // turn this search off. Such a drive may be unmounted before its turn, and Skip keeps that
        // from ending the search for the others.
        Drive drive{next->string(), CatalogScanPurpose::Background};
        co_return base::Result<Drive>(std::move(drive));
    };
    auto searched =
        co_await search_drives(std::move(flags), blocking, std::move(drives), std::move(sink),
                               std::move(shutdown), MissingDrive::Skip);
    co_return searched;
}

}  // namespace tavo::engine::scan
