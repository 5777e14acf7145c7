#include "ml/model_delivery/delivery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "ml/model_delivery/fingerprint_cache.hpp"
#include "ml/model_delivery/verifier.hpp"

namespace tavo::ml::model_delivery {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kTarget = "tavo_revera_engin::model_delivery";
constexpr const char* kCleanupTarget = "tavo_revera_engin::model_delivery::cleanup";
constexpr const char* kFatalTarget = "tavo_revera_engin";

base::Error delivery_os_error() {
    return os_error(std::error_code(errno, std::generic_category()));
}

base::Error fatal(base::Error error) {
    TAVO_ERROR(kFatalTarget, "Fatal: model delivery failed: {}", error.long_form());
    return error;
}

// Everything the loop owns; only its task touches it.
struct Loop {
    std::vector<Component> components;
    std::string base_url;
    std::shared_ptr<const DownloadClient> client;
    ModelDirs dirs;
    DeliveryRuntime rt;
    FingerprintCache cache;
    FingerprintCache last_saved;
    std::optional<std::chrono::steady_clock::time_point> last_pass;
    std::set<std::string, std::less<>> reported_undeliverable;
};

// One pass's lists.
struct Pass {
    std::vector<PendingDownload> queue;
    std::vector<std::string> present;     // model identifiers, for the capabilities
    std::vector<std::string> downloaded;  // components downloaded in this pass
};

void update_capabilities(Loop& loop, const Pass& pass) {
    auto changes = loop.rt.capabilities->update(pass.present);
    if (loop.rt.notify) loop.rt.notify(changes);
}

boost::asio::awaitable<std::optional<Pass>> verify_pass(Loop& loop) {
    auto job = [components = loop.components, dirs = loop.dirs, cache = loop.cache] {
        return verify_all(components, dirs, dirs.user_data_dir, cache);
    };
    auto verified =
        co_await base::run_blocking(*loop.rt.blocking, std::move(job), "model-verifier");
    if (!verified.ok()) {
        TAVO_ERROR(kTarget, "verifier task panicked: {}", verified.error().message());
        co_return std::nullopt;
    }
    loop.cache = std::move(verified->cache);
    Pass pass;
    for (auto& outcome : verified->outcomes) {
        if (auto* resolved = std::get_if<Resolved>(&outcome)) {
            TAVO_INFO(kTarget, "Resolved component {}", resolved->id);
            pass.present.push_back(resolved->id);
        } else if (auto* needed = std::get_if<NeedsDownload>(&outcome)) {
            TAVO_INFO(kTarget, "Enqueued download for component {}", needed->download.id);
            pass.queue.push_back(std::move(needed->download));
        } else if (auto* skipped = std::get_if<NotDeliverable>(&outcome)) {
            // Once per run: it cannot change until the engine is reinstalled.
            if (loop.reported_undeliverable.insert(skipped->id).second) {
                TAVO_WARN(kTarget, "Component {} is missing or damaged but is not downloaded: {}",
                          skipped->id, skipped->reason);
            }
        }
    }
    update_capabilities(loop, pass);
    co_return pass;
}

boost::asio::awaitable<void> download_pass(Loop& loop, Pass& pass) {
    DownloadContext context{loop.client,           loop.base_url,         loop.rt.blocking.get(),
                            loop.rt.sleeper.get(), loop.rt.crash_message, loop.rt.retry};
    for (const auto& item : pass.queue) {
        auto step = download_with_retries(item, context);
        const DownloadOutcome outcome = co_await std::move(step);
        if (outcome == DownloadOutcome::GaveUp) continue;
        TAVO_INFO(kTarget, "Download complete for component {}", item.id);
        pass.downloaded.push_back(item.id);
        if (AiModel::from_id(item.id) != nullptr) pass.present.push_back(item.id);
        update_capabilities(loop, pass);
    }
}

boost::asio::awaitable<void> save_if_changed(Loop& loop) {
    if (loop.cache == loop.last_saved) co_return;
    auto job = [dir = loop.dirs.user_data_dir, cache = loop.cache] {
        save_fingerprint_cache(dir, cache);
    };
    auto saved = co_await base::run_blocking(*loop.rt.blocking, std::move(job), "fingerprint-save");
    if (!saved.ok()) {
        // The old copy stays, so the next tick tries again.
        TAVO_WARN(kTarget, "Fingerprint-cache save task failed to join: {}",
                  saved.error().message());
        co_return;
    }
    loop.last_saved = loop.cache;
}

boost::asio::awaitable<void> delivery_loop(std::shared_ptr<Loop> loop_ptr) {
    Loop& loop = *loop_ptr;
    const fs::path& dir = loop.dirs.user_data_dir;
    auto cleanup = [dir, components = loop.components] { remove_stale_files(dir, components); };
    auto cleaned =
        co_await base::run_blocking(*loop.rt.blocking, std::move(cleanup), "model-cleanup");
    if (!cleaned.ok()) {
        TAVO_WARN(kTarget, "Startup cleanup task failed to join: {}", cleaned.error().message());
    }
    if (loop.rt.cancel.stop_requested()) co_return;
    loop.cache = load_fingerprint_cache(dir);
    loop.last_saved = loop.cache;
    for (;;) {
        auto woke = co_await (loop.rt.ticker->next() || base::async_wait(loop.rt.cancel));
        if (woke.index() == 1) {
            TAVO_INFO(kTarget, "Model delivery loop cancelled — exiting");
            co_return;
        }
        const auto now = loop.rt.clock();
        const bool due = !loop.last_pass || (now >= *loop.last_pass &&
                                             now - *loop.last_pass >= loop.rt.verify_interval);
        if (due) {
            auto pass = co_await verify_pass(loop);
            if (pass) {
                if (pass->queue.empty()) {
                    TAVO_INFO(
                        kTarget,
                        "All downloaded components resolved on disk — no downloads this pass");
                } else if (!ensure_writable(dir)) {
                    TAVO_ERROR(kTarget,
                               "Cannot write to userData models dir {} — skipping download pass",
                               dir.string());
                    if (loop.rt.crash_message) {
                        loop.rt.crash_message(
                            fmt::format("userData/models not writable: {}", dir.string()),
                            MessageLevel::Error);
                    }
                } else {
                    auto ended =
                        co_await (download_pass(loop, *pass) || base::async_wait(loop.rt.cancel));
                    if (ended.index() == 1) {
                        TAVO_WARN(kTarget, "Model delivery cancelled mid-pass — abandoning queue");
                    }
                    // The next verify pass proves new files by their digest and records
                    // their fingerprints afresh.
                    for (const auto& id : pass->downloaded) loop.cache.erase(id);
                }
            }
            loop.last_pass = loop.rt.clock();
        }
        co_await save_if_changed(loop);
    }
}

}  // namespace

boost::asio::awaitable<void> TimerTicker::next() {
    const auto now = std::chrono::steady_clock::now();
    if (!deadline_ || now >= *deadline_) {
        // The first tick, or a late one: the following ones count from now.
        deadline_ = now + period_;
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline_);
    co_await timer.async_wait(boost::asio::use_awaitable);
    *deadline_ += period_;
}

void remove_stale_files(const fs::path& models_dir, const std::vector<Component>& components) {
    std::error_code ec;
    if (!fs::is_directory(models_dir, ec)) {
        TAVO_DEBUG(kCleanupTarget, "userData models dir {} does not exist — skipping cleanup",
                   models_dir.string());
        return;
    }
    std::set<std::string, std::less<>> expected;
    for (const auto& c : components) {
        if (const AiModel* model = AiModel::from_id(c.id)) expected.insert(model_file_name(*model));
    }
    // Files of models that are never downloaded were put there by someone else (a user, an
    // installer): delivery does not own them, whatever the manifest lists.
    for (const AiModel& model : ai_models()) {
        if (model.delivery == ModelDelivery::Bundled) expected.insert(model_file_name(model));
    }
    fs::directory_iterator it(models_dir, ec);
    if (ec) {
        TAVO_WARN(kCleanupTarget, "Failed to read userData models dir {}: {}", models_dir.string(),
                  os_error(ec).message());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const fs::path path = models_dir / name;
        std::error_code type_ec;
        if (!fs::is_regular_file(path, type_ec) || !base::is_valid_utf8(name)) continue;
        const bool partial = name.ends_with(".partial");
        const bool unexpected_model = name.ends_with("_b.nml") && !expected.contains(name);
        if (!partial && !unexpected_model) continue;
        if (::unlink(path.c_str()) != 0) {
            TAVO_WARN(kCleanupTarget, "Failed to remove stale {}: {}", path.string(),
                      delivery_os_error().message());
        } else {
            TAVO_DEBUG(kCleanupTarget, "Removed stale {}", path.string());
        }
    }
}

bool ensure_writable(const fs::path& models_dir) {
    std::error_code ec = base::make_private_folder(models_dir);
    if (ec) {
        TAVO_WARN(kTarget, "Failed to create userData models dir {}: {}", models_dir.string(),
                  os_error(ec).message());
        return false;
    }
    const fs::path probe = models_dir / ".write-probe";
    const int fd =
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kPrivateFileMode);
    bool written = fd >= 0 && ::write(fd, "ok", 2) == 2;
    const auto error = written ? base::Error() : delivery_os_error();
    if (fd >= 0) ::close(fd);
    if (!written) {
        TAVO_WARN(kTarget, "userData models dir {} is not writable: {}", models_dir.string(),
                  error.message());
        return false;
    }
    ::unlink(probe.c_str());
    return true;
}

base::Result<std::optional<base::TaskHandle<void>>> start_model_delivery(DeliveryConfig config,
                                                                         DeliveryRuntime runtime) {
    TAVO_INFO(kTarget, "Starting model delivery");
    struct stat st{};
    if (::stat(config.manifest_path.c_str(), &st) != 0) {
        TAVO_WARN(kTarget,
                  "Manifest not found at {} — skipping delivery loop. Capability state for "
                  "already-on-disk components was seeded at startup; no downloads will be "
                  "attempted this run.",
                  config.manifest_path.string());
        return std::optional<base::TaskHandle<void>>();
    }
    auto manifest = Manifest::load(config.manifest_path, config.platform);
    if (!manifest.ok()) {
        return fatal(std::move(manifest).error().context(
            fmt::format("Loading manifest at {}", config.manifest_path.string())));
    }
    TAVO_INFO(kTarget, "Loaded manifest version={} platform={} components={}", manifest->version,
              manifest->platform, manifest->components.size());
    auto client = DownloadClient::build(config.artifacts_base_url, std::move(config.artifact_token),
                                        runtime.client);
    if (!client.ok()) return fatal(std::move(client).error());

    if (!runtime.ticker) runtime.ticker = std::make_shared<TimerTicker>(kTickInterval);
    if (!runtime.sleeper) runtime.sleeper = std::make_shared<TimerSleeper>();
    if (!runtime.clock) runtime.clock = [] { return std::chrono::steady_clock::now(); };
    auto loop = std::make_shared<Loop>();
    loop->components = std::move(manifest->components);
    loop->base_url = std::move(config.artifacts_base_url);
    loop->client = std::move(client).value();
    loop->dirs = std::move(config.dirs);
    auto executor = runtime.executor;
    loop->rt = std::move(runtime);
    return std::optional<base::TaskHandle<void>>(
        base::spawn_task(executor, delivery_loop(std::move(loop)), "model-delivery"));
}

}  // namespace tavo::ml::model_delivery
