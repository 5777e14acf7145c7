#pragma once
// The application's own URL scheme `tavo:`, through which the front-end shows photos of
// local folders and the covers of projects without reading files itself. Three routes:
// "/raw-full" renders a RAW photo at full size through the vision tool; "/thumb" answers
// with the photo's small grid thumbnail (grid_thumbnail.hpp), or its preview when none can
// be made; every other path answers with the best quick preview of the photo, falling back
// to the project cover cache for photos outside the granted folders.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/photos/preview_cache.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

class AppHandle;
class AppRuntime;

// The origin the shell serves the front-end from; the only origin allowed to read the
// scheme's answers.
inline constexpr std::string_view kAppOrigin = TAVO_FRONT_END_ORIGIN;

inline constexpr int kPreviewEdge = 1600;
inline constexpr int kFullRenderEdge = 4096;
inline constexpr int kVisionToolSeconds = 30;
// Embedded JPEGs this small are thumbnails, not previews.
inline constexpr std::size_t kThumbnailMaxBytes = 4096;

struct ProtocolAnswer {
    int status = 200;
    std::string content_type;
    SharedBytes body;

    // Exactly the two headers the front-end relies on, in this order.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> headers() const;
};

ProtocolAnswer protocol_response(int status, std::string_view content_type, SharedBytes body);

// The value of one query parameter of a URI: the first non-empty decoded value of a pair
// with exactly that name ("%XX" decoded, "+" kept, bad UTF-8 as U+FFFD); empty if none.
std::string query_parameter(std::string_view uri, std::string_view name);

struct AppProtocolRequest {
    std::string route;  // the URL's path; "/" when empty
    std::string path;   // the photo's path from the query
    bool cache_allowed = true;
};

AppProtocolRequest read_app_protocol_request(std::string_view uri);

// The cover bytes of the project whose first three cover photos (or cover photo path) name
// `path`, read from its cover file of that slot in `cover_dir`.
std::optional<std::string> find_project_cover(const std::filesystem::path& cover_dir,
                                              const std::vector<StudioProject>& projects,
                                              std::string_view path);

// Answers one request; runs on a blocking thread. `tool` is the vision tool (none: not
// installed).
ProtocolAnswer handle_app_protocol(std::string_view route, std::string_view path,
                                   bool cache_allowed, AppSharedState& state,
                                   const std::optional<std::filesystem::path>& tool);
ProtocolAnswer handle_app_protocol(std::string_view route, std::string_view path,
                                   bool cache_allowed, AppSharedState& state);

// The preview of a RAW photo: its embedded JPEG from the place recorded when its folder was
// listed, when longer than a thumbnail, else `load_raw_preview`. `file` is the path the
// grant check resolved; `path` the one the front-end named.
std::optional<std::string> raw_preview_bytes(AppSharedState& state, std::string_view path,
                                             const std::filesystem::path& file,
                                             const std::optional<std::filesystem::path>& tool);
// The vision tool's 1600-pixel preview; none when the tool is missing or gives nothing.
std::optional<std::string> render_vision_preview(const std::filesystem::path& file,
                                                 const std::optional<std::filesystem::path>& tool);

// The base64 preview command: "data:{type};base64,{bytes}" of the photo's preview, kept in
// the preview byte cache. Fails with "Đường dẫn ảnh không nằm trong thư mục được cấp quyền"
// or "Không giải mã được preview cho tệp ảnh".
base::Result<std::string> photo_preview_data_url(AppSharedState& state, std::string_view path,
                                                 const std::optional<std::filesystem::path>& tool);

using ProtocolResponder = std::function<void(ProtocolAnswer)>;
using ProtocolWork = std::function<ProtocolAnswer()>;

// The request task: waits for a permit, runs `work` on a blocking thread and hands exactly
// one answer to the responder: 503 when no permit can be had, 500 when the work failed.
void serve_app_protocol_request(const std::shared_ptr<AppSharedState>& state, AppRuntime& runtime,
                                ProtocolWork work, ProtocolResponder responder);

// The scheme handler: reads the request, starts its task and returns at once.
void dispatch_app_protocol_request(const std::shared_ptr<AppHandle>& app, std::string_view uri,
                                   ProtocolResponder responder);

}  // namespace tavo::desktop
