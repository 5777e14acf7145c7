#pragma once
// The drive-wide search for Lightroom Classic catalogs: below a folder the caller names
// (in practice a drive's root), every catalog that opens and every photo file is reported
// as it is found. The search reads its requests from a stream and sends its progress to a
// sink; the websocket session and in-process callers bind both to their own transport.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "base/request_path.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::engine::scan {

enum class CatalogScanPurpose {
    Background = 0,  // started by the application itself; a feature flag can switch it off
    Requested = 1,   // asked for by the user
};

// One scan request of a client: {"drive_to_scan": path, "purpose": "Background"|"Requested"}
// (purpose optional, Requested when absent) or the same two values as an array. The drive is
// held as the path check let it through, so the walk never starts from text no check saw.
struct CatalogScanIngress {
    static constexpr std::string_view ws_log_name =
        "tavo_revera_engin::scan::catalog::CatalogScanIngress";
    base::RequestPath drive_to_scan;
    CatalogScanPurpose purpose = CatalogScanPurpose::Requested;
    friend bool operator==(const CatalogScanIngress&, const CatalogScanIngress&) = default;
};
// Throws nlohmann::json::exception (the websocket layer turns it into an error item); a
// refused path's text names the field and the reason ("`drive_to_scan` is empty").
CatalogScanIngress read_catalog_scan_ingress(const nlohmann::ordered_json& value);

// One progress message: {"<Kind>":{"path":…}}.
struct CatalogScanEgress {
    static constexpr std::string_view ws_log_name =
        "tavo_revera_engin::scan::catalog::CatalogScanEgress";
    enum class Kind { ScanStarted, Discovered, DiscoveredImage, Complete };
    Kind kind = Kind::ScanStarted;
    std::string path;
    friend bool operator==(const CatalogScanEgress&, const CatalogScanEgress&) = default;
};
// Throws nlohmann::json::exception when `path` is not valid UTF-8 (at dump time).
void to_json(nlohmann::ordered_json& out, const CatalogScanEgress& message);

// The next request, an error, or nothing once the stream has ended.
using CatalogScanRequests =
    std::function<boost::asio::awaitable<std::optional<base::Result<CatalogScanIngress>>>()>;
// The mount path of the next drive the engine itself found mounted, or nothing once there
// are no more. It comes from the system's own list of mounts, not from a request, and may
// end in '/', which no request path does.
using MountedDriveRequests =
    std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>()>;
// Sends one progress message; fails when the receiving side is gone or the message cannot
// be encoded.
using CatalogScanSink =
    std::function<boost::asio::awaitable<base::Result<void>>(const CatalogScanEgress&)>;

// Whether the file name ends in the extension "lrcat" (lower case only; a name whose only
// dot is its first character has no extension).
bool is_catalog_candidate(const std::filesystem::path& path);

// Blocking: opens the catalog read-only as the catalog reader opens every catalog (with its
// -wal when the editor has one, immutable otherwise, so no file is created beside it) and
// closes it at once. Opening reads
// nothing, so any existing file that SQLite may open passes; a path that is not UTF-8
// fails with "Failed to convert path to string".
base::Result<void> check_catalog_opens(const std::filesystem::path& path);

// The job of the catalog reader that opens a catalog as check_catalog_opens() does.
inline constexpr std::string_view kCatalogOpensJob = "catalog_opens";
// check_catalog_opens() in a catalog reader's child on the catalog lane, as the walk of a drive
// looks at every catalog it finds: a stranger's schema costs the child, never the engine. Fails
// as the child does too (its bounds, the engine's stop, its catalog's jobs full).
boost::asio::awaitable<base::Result<void>> catalog_opens_apart(std::filesystem::path path);

// Serves a client's requests one after the other until the stream ends (success) or fails,
// a drive does not exist ("drive '{}' does not exist, aborting"), a message cannot be sent
// or a catalog check cannot run (errors). Each drive yields ScanStarted, then
// Discovered/DiscoveredImage in walk order, then Complete. The walk, the per-path status and
// the catalog checks run on `blocking`. When `shutdown` is requested during a walk, the
// search ends at the next found path, with success and without Complete: a walk of a large
// drive that finds nothing to send would otherwise outlast the engine's shutdown.
boost::asio::awaitable<base::Result<void>> scan_drive_for_catalogs_and_images(
    feature_flags::FeatureFlags flags, base::BlockingPool& blocking, CatalogScanRequests requests,
    CatalogScanSink sink, base::StopToken shutdown = {});

// The same search over drives the engine found mounted, each a background search. A drive
// that is gone by its turn (ejected meanwhile) is logged and gets its Complete, and the
// search goes on with the next one.
boost::asio::awaitable<base::Result<void>> scan_mounted_drives_for_catalogs_and_images(
    feature_flags::FeatureFlags flags, base::BlockingPool& blocking, MountedDriveRequests requests,
    CatalogScanSink sink, base::StopToken shutdown = {});

}  // namespace tavo::engine::scan

// A request holds a checked path, which only the check makes: nlohmann reads it through
// this rather than into a default-made value.
template <>
struct nlohmann::adl_serializer<tavo::engine::scan::CatalogScanIngress> {
    static tavo::engine::scan::CatalogScanIngress from_json(const nlohmann::ordered_json& value) {
        return tavo::engine::scan::read_catalog_scan_ingress(value);
    }
};
