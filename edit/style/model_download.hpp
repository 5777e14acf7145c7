#pragma once
// Downloading a style's trained edit model into the model cache, and pruning the older
// model files beside it. The body is streamed to a temporary folder created next to the
// destination, proven to open as a packed style model, and only then renamed into place,
// so a failed or cut download never replaces a good model.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/cloud_api.hpp"

namespace tavo::edit::style {

// Without a content length the progress events count against this total.
inline constexpr std::uint64_t kDefaultModelTotalBytes = 90'000'000;
inline constexpr std::uint64_t kProgressStepBytes = 1'000'000;
inline constexpr std::uint64_t kMaxModelDownloadBytes = (std::uint64_t{1} << 31) - 1;
inline constexpr const char* kReplyTooLarge = "reply too large";

// Called with (downloaded, total) at 0, after every further 1,000,000 bytes and when the
// download reaches its total.
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// The model of one sharelink of a style, as the cloud service's model download hands it out.
struct ModelDownloadRequest {
    std::optional<std::vector<base::Uuid>> keep;  // absent: no pruning
    base::Uuid style_id;
    base::Uuid sharelink_id;
    std::filesystem::path destination;
    // A body (or a content length) beyond this fails with kReplyTooLarge and nothing is
    // cached; the style package's 2 GiB.
    std::uint64_t max_bytes = kMaxModelDownloadBytes;
};

// Whatever the outcome, the download's own folder is gone by the time it is handed back.
boost::asio::awaitable<base::Result<void>> download_edit_model(
    ModelDownloadRequest request, std::shared_ptr<const cloud::CloudApi> cloud,
    DownloadProgress progress, std::shared_ptr<base::BlockingPool> blocking);

// Removes the temporary folders that killed downloads left in `folder` (a style's model
// folder): ".tmp-<pid>-XXXXXX" of a writer that no longer runs, and ".tmpXXXXXX" of
// earlier engines. Answers how many. Never fails: problems are logged. Blocking.
std::size_t remove_stale_model_downloads(const std::filesystem::path& folder);

// The same in every style folder of the model cache `models` ("<edit>/models") and in the
// version folders below them.
std::size_t remove_stale_model_downloads_below(const std::filesystem::path& models);

// Removes every file beside `model_path` with its extension whose stem is not a UUID of
// `keep`; the model itself stays. Never fails: problems are logged. Blocking.
void prune_old_edit_models(const std::filesystem::path& model_path,
                           const std::vector<base::Uuid>& keep);

}  // namespace tavo::edit::style
