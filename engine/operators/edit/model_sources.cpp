#include "engine/operators/edit/model_sources.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/style/listing.hpp"
#include "edit/style/model_download.hpp"
#include "edit/style/packed_model.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "engine/sse/edit_events.hpp"
#include "ml/edit/packed_model.hpp"

namespace tavo::engine::operators::edit {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::edit";
// How often a loader looks whether the style's running download has ended.
constexpr auto kDownloadPoll = std::chrono::milliseconds(20);

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

bool can_stat(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

base::Uuid style_of(const EditModelSource& source) {
    return std::visit(Overloaded{[](const LocalEditModel&) { return base::Uuid(); },
                                 [](const auto& remote) { return remote.style_id; }},
                      source);
}

// Whether a registered download has ended (or is this call's own place holder, which
// never runs anything to wait for).
bool running(const std::shared_ptr<base::TaskHandle<void>>& handle) {
    return handle == nullptr || handle->receiver().try_recv().status() == base::RecvStatus::Empty;
}

void report_failure(const base::Error& error) { (void)sentry_util::capture_error_event(error); }

boost::asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<base::Result<void>> download_user_model(const RemoteUserEditModel& user,
                                                               const EditModelHandles& handles) {
    TAVO_INFO(kTarget, "Downloading model for {}/{}", user.style_id.to_hyphenated(),
              user.sharelink_id.to_hyphenated());
    base::Result<void> done = base::ok();
    if (!handles.cloud) {
        done = base::Error(handles.no_cloud_reason);
    } else {
        auto notifier = handles.notifier;
        const auto style = user.style_id;
        auto progress = [notifier, style](std::uint64_t downloaded, std::uint64_t total) {
            if (notifier)
                sse::notify_edit_model_download_progress(*notifier, style, downloaded, total);
        };
        // The request is made before the co_await: some optimising compilers cannot keep an
        // initializer list's array alive across a suspension ("array used as initializer").
        tavo::edit::style::ModelDownloadRequest request{
            std::vector<base::Uuid>(1, user.sharelink_id), user.style_id, user.sharelink_id,
            user.cache_path};
        done = co_await tavo::edit::style::download_edit_model(std::move(request), handles.cloud,
                                                               progress, handles.blocking);
    }
    if (!done.ok()) {
        auto error =
            std::move(done).error().context("Failed to download edit model when loading the model");
        TAVO_WARN(kTarget, "Failed to download model for Edit style {} with sharelink id {}: {}",
                  user.style_id.to_hyphenated(), user.sharelink_id.to_hyphenated(), error.chain());
        report_failure(error);
        done = std::move(error);
    } else {
        TAVO_INFO(kTarget, "Finished downloading model for Edit style {}",
                  user.style_id.to_hyphenated());
    }
    if (handles.before_completion) handles.before_completion();
    if (handles.notifier) {
        sse::notify_edit_model_download_completed(
            *handles.notifier, user.style_id,
            done.ok() ? std::nullopt : std::optional<base::Error>(done.error()));
    }
    co_return base::ok();
}

boost::asio::awaitable<base::Result<void>> download_artist_model(
    const RemoteArtistEditModel& artist, const EditModelHandles& handles) {
    const auto style = artist.style_id.to_hyphenated();
    const auto version = artist.version_id.to_hyphenated();
    TAVO_INFO(kTarget, "Downloading CDN model for {}/{}", style, version);
    if (handles.notifier) {
        sse::notify_edit_model_download_progress(*handles.notifier, artist.style_id, 0, 100);
    }
    if (!handles.model_fetcher) {
        co_return base::Error("Failed to send request for downloadable style model");
    }
    auto [tx, rx] = base::oneshot::channel<base::Result<tavo::edit::style::ResourceBytes>>();
    auto requests = *handles.model_fetcher;
    // Named first: some optimising compilers destroy a braced temporary inside a co_await twice.
    tavo::edit::style::StyleResourceRequest request{artist.style_id, artist.version_id,
                                                    std::move(tx)};
    auto sent = co_await base::async_send(requests, std::move(request));
    if (sent != base::SendStatus::Sent) {
        co_return base::Error("Failed to send request for downloadable style model");
    }
    auto answer = co_await base::async_recv(rx);
    if (!answer.ok())
        co_return base::Error("Failed to get result from model fetcher, channel closed");
    auto reply = std::move(answer).value();
    std::optional<base::Error> failed;
    if (!reply.ok()) {
        failed = std::move(reply).error().context(fmt::format(
            "Failed to fetch downloadable style model for style {} version {}", style, version));
    }
    TAVO_INFO(kTarget, "Finished downloading model for downloadable style {}/{}", style, version);
    if (handles.notifier) {
        sse::notify_edit_model_download_progress(*handles.notifier, artist.style_id, 100, 100);
    }
    if (failed) {
        TAVO_WARN(kTarget, "Failed to download model for Edit style {} with version id {}: {}",
                  style, version, failed->chain());
        report_failure(*failed);
    } else {
        TAVO_INFO(kTarget, "Finished downloading CDN model for Edit style {}", style);
    }
    if (handles.before_completion) handles.before_completion();
    if (handles.notifier) {
        sse::notify_edit_model_download_completed(*handles.notifier, artist.style_id, failed);
    }
    co_return base::ok();
}

}  // namespace

std::string debug_text(const EditModelSource& source) {
    return std::visit(
        Overloaded{[](const LocalEditModel& m) {
                       return fmt::format("Local {{ path: \"{}\" }}", m.path.string());
                   },
                   [](const RemoteUserEditModel& m) {
                       return fmt::format(
                           "RemoteUser {{ style_id: {}, sharelink_id: {}, cache_path: \"{}\" }}",
                           m.style_id.to_hyphenated(), m.sharelink_id.to_hyphenated(),
                           m.cache_path.string());
                   },
                   [](const RemoteArtistEditModel& m) {
                       return fmt::format(
                           "RemoteArtist {{ style_id: {}, version_id: {}, cache_path: \"{}\" }}",
                           m.style_id.to_hyphenated(), m.version_id.to_hyphenated(),
                           m.cache_path.string());
                   }},
        source);
}

std::string_view kind_label(const EditModelSource& source) {
    switch (source.index()) {
        case 0:
            return "local model";
        case 1:
            return "downloaded model";
        default:
            return "downloaded CDN model";
    }
}

const fs::path& model_file(const EditModelSource& source) {
    return std::visit(Overloaded{[](const LocalEditModel& m) -> const fs::path& { return m.path; },
                                 [](const auto& m) -> const fs::path& { return m.cache_path; }},
                      source);
}

fs::path user_model_cache_path(const fs::path& root, const base::Uuid& style_id,
                               const base::Uuid& sharelink_id) {
    return tavo::edit::style::user_style_model_path(root, style_id, sharelink_id);
}

fs::path artist_model_cache_path(const fs::path& root, const base::Uuid& style_id,
                                 const base::Uuid& version_id) {
    return tavo::edit::style::style_resource_path(tavo::edit::style::StyleResourceKind::Model, root,
                                                  style_id, version_id);
}

bool is_user_model_cached(const fs::path& root, const base::Uuid& style_id,
                          const base::Uuid& sharelink_id) {
    return can_stat(user_model_cache_path(root, style_id, sharelink_id));
}

std::optional<base::Uuid> choose_model_sharelink(
    const std::vector<cloud::SharelinkInfo>& sharelinks, const fs::path& models_root,
    const base::Uuid& style_id) {
    std::vector<const cloud::SharelinkInfo*> trained;
    for (const auto& s : sharelinks)
        if (s.status == cloud::SharelinkServerStatus::Active) trained.push_back(&s);
    if (trained.empty()) return std::nullopt;
    std::stable_sort(trained.begin(), trained.end(),
                     [](const auto* a, const auto* b) { return a->created_at > b->created_at; });
    for (const auto* s : trained)
        if (is_user_model_cached(models_root, style_id, s->id)) return s->id;
    return trained.front()->id;
}

boost::asio::awaitable<base::Result<EditModelSource>> resolve_model_location(
    base::Uuid style_id, ModelResolution mode,
    const std::vector<tavo::edit::style::StyleInfo>& artists, fs::path root,
    const CloudOpener& open_cloud) {
    using Kind = ModelResolution::Kind;
    const auto artist = std::find_if(artists.begin(), artists.end(),
                                     [&](const auto& s) { return s.id == style_id; });
    if (artist != artists.end()) {
        if (mode.kind == Kind::Offline) {
            auto path = artist_model_cache_path(root, style_id, mode.model_id);
            if (!can_stat(path)) {
                co_return base::Error("The model file was not cached")
                    .context("Failed to resolve artist model offline");
            }
            co_return LocalEditModel{std::move(path)};
        }
        co_return RemoteArtistEditModel{
            style_id, artist->version_id,
            artist_model_cache_path(root, style_id, artist->version_id)};
    }
    if (mode.kind == Kind::Offline) {
        auto path = user_model_cache_path(root, style_id, mode.model_id);
        if (!can_stat(path)) {
            co_return base::Error("The model file was not cached")
                .context("Failed to resolve user model offline");
        }
        co_return LocalEditModel{std::move(path)};
    }
    auto cloud = open_cloud ? open_cloud()
                            : base::Result<std::shared_ptr<const cloud::CloudApi>>(
                                  base::Error("No cloud session can be made"));
    if (!cloud.ok()) co_return std::move(cloud).error();
    auto listed = co_await (*cloud)->get_project_sharelinks(style_id);
    if (!listed.ok()) co_return std::move(listed).error().context("Failed to list sharelinks");
    std::optional<base::Uuid> chosen;
    if (mode.kind == Kind::OnlineForEditing) {
        // The edit run's own choice: newest first, the first already on disk, else the newest.
        chosen = choose_model_sharelink(*listed, root, style_id);
        if (!chosen) co_return base::Error("Unable to find a sharelink to edit with");
    } else {
        chosen = tavo::edit::style::newest_complete_sharelink(*listed);
        if (!chosen) co_return base::Error("Unable to find a sharelink for model download");
    }
    co_return RemoteUserEditModel{style_id, *chosen,
                                  user_model_cache_path(root, style_id, *chosen)};
}

boost::asio::awaitable<base::Result<EditModelSource>> resolve_model_location(
    base::Uuid style_id, ModelResolution mode,
    const std::vector<tavo::edit::style::StyleInfo>& artists, fs::path root,
    std::shared_ptr<const cloud::CloudApi> cloud) {
    const CloudOpener open = [cloud]() -> base::Result<std::shared_ptr<const cloud::CloudApi>> {
        if (!cloud)
            return base::Error("No edit services are configured")
                .context("Failed to list sharelinks");
        return cloud;
    };
    auto located = co_await resolve_model_location(style_id, mode, artists, std::move(root), open);
    if (located.ok()) co_return located;
    // Only a user style's online resolution asks the cloud; its failures say so.
    const bool listed = std::any_of(artists.begin(), artists.end(),
                                    [&](const auto& s) { return s.id == style_id; });
    if (listed || mode.kind == ModelResolution::Kind::Offline) co_return located;
    co_return std::move(located).error().context("Failed to resolve model sharelink id");
}

EditModelFileLoader packed_model_file_loader() {
    return [](const fs::path& path, std::string_view label,
              bool use_coreml) -> base::Result<EditModel> {
        // A model in the cache is held to the download's bound before the loader reads it
        // whole: a file put there, or damaged, that inflates to gigabytes is refused without
        // the memory to hold it.
        if (auto size = tavo::edit::style::packed_model_payload_size(path); !size.ok())
            return std::move(size).error().context(
                fmt::format("Failed to load model {}", path.string()));
        return ml::load_edit_model_blocking(path, use_coreml, label);
    };
}

boost::asio::awaitable<base::Result<EditModel>> load_edit_model_blocking(
    EditModelSource source, bool use_coreml, const EditModelHandles& handles) {
    TAVO_INFO(kTarget, "Loading model {}", debug_text(source));
    auto load = [path = model_file(source), label = std::string(kind_label(source)), use_coreml,
                 loader = handles.load_file]() -> base::Result<EditModel> {
        // A load that throws (a model the loader cannot go on without) ends this load only.
        try {
            return loader(path, label, use_coreml);
        } catch (const std::exception& e) {
            return base::Error(fmt::format("Edit model load cancelled: {}", e.what()));
        } catch (...) {
            return base::Error("Edit model load cancelled: unknown failure");
        }
    };
    co_return co_await base::run_blocking(*handles.blocking, std::move(load), "edit model load");
}

boost::asio::awaitable<base::Result<void>> download_edit_model_if_needed(
    EditModelSource source, bool force, const EditModelHandles& handles) {
    if (std::holds_alternative<LocalEditModel>(source)) co_return base::ok();
    if (!force && can_stat(model_file(source))) co_return base::ok();
    if (const auto* user = std::get_if<RemoteUserEditModel>(&source)) {
        co_return co_await download_user_model(*user, handles);
    }
    co_return co_await download_artist_model(std::get<RemoteArtistEditModel>(source), handles);
}

boost::asio::awaitable<base::Result<void>> ensure_edit_model_downloaded(
    EditModelSource source, bool force, const EditModelHandles& handles) {
    if (std::holds_alternative<LocalEditModel>(source) || !handles.downloads) {
        co_return co_await download_edit_model_if_needed(std::move(source), force, handles);
    }
    const auto style = style_of(source);
    TAVO_INFO(kTarget, "acquiring model download lock");
    // The registry's lock is held only to look and to take the style's place; the wait
    // for another download of the style and this call's own download run without it.
    bool waited = false;
    for (;;) {
        {
            std::lock_guard lock(handles.downloads->mu);
            auto& registry = handles.downloads->value;
            auto it = registry.find(style);
            if (it == registry.end() || !running(it->second)) {
                registry[style] = nullptr;
                break;
            }
        }
        if (!waited) {
            TAVO_INFO(kTarget, "Waiting for model to be downloaded for {}", style.to_hyphenated());
            waited = true;
        }
        co_await pause(kDownloadPoll);
    }
    auto done = co_await download_edit_model_if_needed(std::move(source), force, handles);
    {
        std::lock_guard lock(handles.downloads->mu);
        auto it = handles.downloads->value.find(style);
        if (it != handles.downloads->value.end() && it->second == nullptr) {
            handles.downloads->value.erase(it);
        }
    }
    co_return done;
}

boost::asio::awaitable<base::Result<EditModel>> load_edit_model_with_recovery(
    EditModelSource source, bool force, bool use_coreml, EditModelHandles handles) {
    auto downloaded = co_await ensure_edit_model_downloaded(source, force, handles);
    auto loaded = co_await load_edit_model_blocking(source, use_coreml, handles);
    if (!downloaded.ok()) {
        co_return std::move(downloaded)
            .error()
            .context("Failed to download edit model during inference");
    }
    if (loaded.ok()) co_return loaded;
    if (force || std::holds_alternative<LocalEditModel>(source) || !can_stat(model_file(source))) {
        co_return std::move(loaded).error().context("Failed to load edit model during inference");
    }
    const auto& cache = model_file(source);
    TAVO_WARN(kTarget, "Cached edit model at {} failed to load; deleting and re-fetching once",
              cache.string());
    std::error_code ec;
    fs::remove(cache, ec);
    if (ec) {
        TAVO_WARN(kTarget, "Failed to remove corrupt edit model cache at {}: {}", cache.string(),
                  ec.message());
    }
    auto again = co_await ensure_edit_model_downloaded(source, true, handles);
    auto reloaded = co_await load_edit_model_blocking(source, use_coreml, handles);
    if (!again.ok()) {
        co_return std::move(again).error().context(
            "Failed to re-download edit model after corrupt cache");
    }
    if (!reloaded.ok()) {
        co_return std::move(reloaded).error().context(
            "Failed to load edit model after corrupt-cache re-fetch");
    }
    co_return reloaded;
}

boost::asio::awaitable<base::Result<EditModel>> load_edit_model_in_own_task(
    boost::asio::any_io_executor runtime, EditModelLoad load) {
    // The task's result is wrapped so that an error of the load and the failure of the task
    // itself (what the load threw) stay apart.
    struct Loaded {
        base::Result<EditModel> model;
    };
    // The load lives in the task's own frame, whatever becomes of the caller's.
    auto run = [](EditModelLoad f) -> boost::asio::awaitable<Loaded> {
        auto model = co_await f();
        co_return Loaded{std::move(model)};
    };
    auto task = base::spawn_task(runtime, run(std::move(load)), "edit model loader");
    auto joined = co_await base::async_join(task);
    if (!joined.ok()) {
        TAVO_WARN(kTarget, "Caught panic while downloading edit model");
        co_return base::Error::format("Caught panic while downloading edit edit model: {}",
                                      joined.error().message());
    }
    co_return std::move(joined->model);
}

boost::asio::awaitable<base::Result<void>> auto_download_edit_model_task(
    base::Uuid style_id, base::Uuid sharelink_id, fs::path destination,
    std::shared_ptr<const cloud::CloudApi> cloud, std::shared_ptr<sse::SseNotifier> notifier,
    std::shared_ptr<base::BlockingPool> blocking) {
    const auto style = style_id.to_hyphenated();
    const auto sharelink = sharelink_id.to_hyphenated();
    TAVO_INFO(kTarget, "Downloading model for {}/{}", style, sharelink);
    base::Result<void> done = base::ok();
    if (!cloud || !blocking) {
        done = base::Error("No edit services are configured (set --edit-services-base-url)");
    } else {
        auto progress = [notifier, style_id](std::uint64_t downloaded, std::uint64_t total) {
            if (notifier)
                sse::notify_edit_model_download_progress(*notifier, style_id, downloaded, total);
        };
        tavo::edit::style::ModelDownloadRequest request{std::vector<base::Uuid>(1, sharelink_id),
                                                        style_id, sharelink_id, destination};
        done = co_await tavo::edit::style::download_edit_model(std::move(request), cloud, progress,
                                                               blocking);
    }
    if (!done.ok()) {
        auto error = std::move(done).error().context("Failed to download edit model automatically");
        TAVO_WARN(kTarget, "Failed to download model for {}/{}: {}", style, sharelink,
                  error.chain());
        report_failure(error);
        done = std::move(error);
    } else {
        TAVO_INFO(kTarget, "Successfully downloaded model for {}/{}", style, sharelink);
    }
    if (notifier) {
        sse::notify_edit_model_download_completed(
            *notifier, style_id,
            done.ok() ? std::nullopt : std::optional<base::Error>(done.error()));
    }
    co_return done;
}

}  // namespace tavo::engine::operators::edit
