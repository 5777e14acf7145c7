#pragma once
// Where a style's edit model comes from, where its file lies in the model cache, and how
// it is loaded: downloaded first when it is missing, and fetched again once when the cached
// file turns out not to load.
//
// A user style's model is one file per trained version (sharelink) in the style's folder,
// from the cloud service; an artist style's is one folder per version, from the
// edit-resources service through the model fetcher:
//   <root>/models/<style>/<sharelink>.nml
//   <root>/models/<style>/<version>/model.nml

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/cloud_api.hpp"
#include "cloud/sharelink.hpp"
#include "edit/style/fetch.hpp"
#include "engine/operators/edit/job_context.hpp"
#include "engine/scan/edit_model_loader.hpp"
#include "engine/sse/notifier.hpp"
#include "ml/edit/packed_model.hpp"

namespace tavo::engine::operators::edit {

// The pre-edit's model, which the loads here build.
using scan::EditModel;

struct LocalEditModel {
    std::filesystem::path path;
};
struct RemoteUserEditModel {
    base::Uuid style_id;
    base::Uuid sharelink_id;
    std::filesystem::path cache_path;
};
struct RemoteArtistEditModel {
    base::Uuid style_id;
    base::Uuid version_id;
    std::filesystem::path cache_path;
};
using EditModelSource = std::variant<LocalEditModel, RemoteUserEditModel, RemoteArtistEditModel>;

// "RemoteUser { style_id: …, sharelink_id: …, cache_path: "…" }", as the log lines show it.
std::string debug_text(const EditModelSource& source);
// "local model", "downloaded model", "downloaded CDN model".
std::string_view kind_label(const EditModelSource& source);
// The file the source loads from: its path, or its cache path.
const std::filesystem::path& model_file(const EditModelSource& source);

std::filesystem::path user_model_cache_path(const std::filesystem::path& root,
                                            const base::Uuid& style_id,
                                            const base::Uuid& sharelink_id);
std::filesystem::path artist_model_cache_path(const std::filesystem::path& root,
                                              const base::Uuid& style_id,
                                              const base::Uuid& version_id);
// Whether the user model's cache file can be looked at (any error counts as missing).
bool is_user_model_cached(const std::filesystem::path& root, const base::Uuid& style_id,
                          const base::Uuid& sharelink_id);

// Among the sharelinks with a trained model, newest first: the first whose model file is
// cached, else the newest; none without a trained one.
std::optional<base::Uuid> choose_model_sharelink(
    const std::vector<cloud::SharelinkInfo>& sharelinks, const std::filesystem::path& models_root,
    const base::Uuid& style_id);

// How a style's model is chosen: with the cloud service to ask, for editing (a trained
// version already on disk preferred) or for a download (the newest); or offline, the given
// sharelink or version, whose file must be on disk.
struct ModelResolution {
    enum class Kind { OnlineForEditing, OnlineForDownload, Offline };
    Kind kind = Kind::OnlineForEditing;
    base::Uuid model_id;  // offline only
    static ModelResolution for_editing() { return {Kind::OnlineForEditing, {}}; }
    static ModelResolution for_download() { return {Kind::OnlineForDownload, {}}; }
    static ModelResolution offline(base::Uuid model_id) { return {Kind::Offline, model_id}; }
};

// Opens the cloud client a user style's sharelinks are listed with; called only when one
// is needed.
using CloudOpener = std::function<base::Result<std::shared_ptr<const cloud::CloudApi>>()>;

// Which model file a style uses and where it lies or is to be written. A style of the
// catalogue (`artists`) online: its current version, from the edit-resources service,
// whatever is on disk. A user style online: one of its active sharelinks, listed by the
// cloud `open_cloud` gives. Offline: a file already on disk, else "Failed to resolve
// artist model offline: The model file was not cached" (or "user"). A user style's online
// failures are the opener's error, "Failed to list sharelinks" over the listing's, or
// "Unable to find a sharelink to edit with" (" for model download").
boost::asio::awaitable<base::Result<EditModelSource>> resolve_model_location(
    base::Uuid style_id, ModelResolution mode,
    const std::vector<tavo::edit::style::StyleInfo>& artists, std::filesystem::path root,
    const CloudOpener& open_cloud);

// The same with the model downloads' client (none: "No edit services are configured"
// under "Failed to list sharelinks"), a user style's online failures coming inside
// "Failed to resolve model sharelink id".
boost::asio::awaitable<base::Result<EditModelSource>> resolve_model_location(
    base::Uuid style_id, ModelResolution mode,
    const std::vector<tavo::edit::style::StyleInfo>& artists, std::filesystem::path root,
    std::shared_ptr<const cloud::CloudApi> cloud);

// Builds the model from a file; the engine's is the packed-model loader, tests give their
// own. Blocking.
using EditModelFileLoader = std::function<base::Result<EditModel>(
    const std::filesystem::path& path, std::string_view kind_label, bool use_coreml)>;
EditModelFileLoader packed_model_file_loader();

// What the downloads and loads of one style's model work with.
struct EditModelHandles {
    std::shared_ptr<const cloud::CloudApi> cloud;  // user models
    // Why there is no cloud client, for the user-model download's error.
    std::string no_cloud_reason = "No edit services are configured (set --edit-services-base-url)";
    std::optional<base::mpsc::Sender<tavo::edit::style::StyleResourceRequest>> model_fetcher;
    std::shared_ptr<sse::SseNotifier> notifier;
    std::shared_ptr<base::BlockingPool> blocking;
    // The operator's registry of running downloads by style: a loader waits for the
    // style's running download, and holds the style's place while it downloads itself.
    std::shared_ptr<JobHandles> downloads;
    EditModelFileLoader load_file;
    // Called once a download has ended, just before its completion event goes out: the
    // explicit download gives up its place in the registry there, so that a front-end that
    // asks again on the event finds it over.
    std::function<void()> before_completion;
};

// The model, built on a blocking worker.
boost::asio::awaitable<base::Result<EditModel>> load_edit_model_blocking(
    EditModelSource source, bool use_coreml, const EditModelHandles& handles);

// Downloads the model unless it is cached (or `force`). Only an unreachable model fetcher
// fails it; any other failure is logged, reported and announced in the completion event.
boost::asio::awaitable<base::Result<void>> download_edit_model_if_needed(
    EditModelSource source, bool force, const EditModelHandles& handles);

// The same, one download per style at a time: waits for the style's running download
// first.
boost::asio::awaitable<base::Result<void>> ensure_edit_model_downloaded(
    EditModelSource source, bool force, const EditModelHandles& handles);

// Downloads when needed, then loads; a cached file that does not load is deleted, fetched
// again and loaded once more.
boost::asio::awaitable<base::Result<EditModel>> load_edit_model_with_recovery(
    EditModelSource source, bool force, bool use_coreml, EditModelHandles handles);

// Runs `load` (a model load such as load_edit_model_with_recovery) as a task of its own on
// `runtime` and waits for it: its result comes back unchanged, and a load that throws is
// logged and becomes an error of this call instead of ending the caller's task.
using EditModelLoad = std::function<boost::asio::awaitable<base::Result<EditModel>>()>;
boost::asio::awaitable<base::Result<EditModel>> load_edit_model_in_own_task(
    boost::asio::any_io_executor runtime, EditModelLoad load);

// Downloads a user style's newest model to `destination` when the style listing finds it
// missing: logged, reported and announced by one completion event; the error is returned.
// The caller has decided that the file is missing.
boost::asio::awaitable<base::Result<void>> auto_download_edit_model_task(
    base::Uuid style_id, base::Uuid sharelink_id, std::filesystem::path destination,
    std::shared_ptr<const cloud::CloudApi> cloud, std::shared_ptr<sse::SseNotifier> notifier,
    std::shared_ptr<base::BlockingPool> blocking);

}  // namespace tavo::engine::operators::edit
