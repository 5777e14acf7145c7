#pragma once
// The miscellaneous handlers that rest on small fixed shapes: the sign-in credentials
// (stored and read back), the supported file extensions, the attached disks, the
// front-end's features and the capabilities. The route group that reaches them lives
// with the other miscellaneous routes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "capabilities/capabilities.hpp"
#include "cloud/auth_store.hpp"
#include "engine/http/error.hpp"
#include "engine/http/jsonapi.hpp"
#include "feature-flags/features.hpp"
#include "os/disk.hpp"

namespace tavo::engine::handlers::misc {

// {"token":…,"version":…,"user_id":…}
base::Result<http::Json> serialize_auth(const cloud::AuthTri& auth);

// {"raw":[…],"jpeg":["JPEG","JPG"],"sidecar":["XMP"]}, compact.
const std::string& supported_file_extensions_body();

// Capabilities in ascending byte order of their names.
void sort_capabilities(std::vector<std::pair<std::string, capabilities::CapabilityStatus>>& caps);
// Disks by mount point, descending byte order; disks without one last.
void sort_disks(std::vector<os::DriveInfo>& disks);
// The disk whose mount point is the deepest one holding `path`, by whole components.
std::optional<os::DriveInfo> select_disk_for_path(std::vector<os::DriveInfo> disks,
                                                  std::string_view path);
// One "media_info" resource per disk, in order; free space asked of each mount point.
std::vector<http::Resource> drive_to_media_info(const std::vector<os::DriveInfo>& disks);

// ---- handlers -----------------------------------------------------------------------

// GET: the stored credentials under meta.token; meta is empty before sign-in.
http::RouteResult get_token(const cloud::AuthStore& auth);
// POST: stores meta.token, meta.version and meta.userId as the credentials, after naming
// the user in the crash-report context. A missing or ill-typed member answers 400 and
// changes nothing.
http::RouteResult auth_meta(const cloud::AuthStore& auth, const http::JsonApiDocument& document);
http::RouteResult supported_file_extensions();
// Replaces the features from a {"features":{…}} body and answers the stored map.
http::RouteResult features(const feature_flags::Features& features, const http::Json& body);
// One "capability" resource per registered capability, by name.
http::RouteResult capabilities(const capabilities::Capabilities& caps);

}  // namespace tavo::engine::handlers::misc
