#include "edit/dng_converter.hpp"

#include <mutex>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/watch.hpp"
#include "base/log.hpp"

namespace tavo::edit {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "tavo_ai_edit::dng_converter";
}  // namespace

namespace detail {

// The installation lock and the outcome of the last installer run. `running` is the
// lock: whoever sets it runs the installer; everyone arriving meanwhile waits for
// `finished` to move and takes the stored outcome.
struct DngConverterInstallState {
    explicit DngConverterInstallState(std::shared_ptr<DngConverterInstaller> i)
        : installer(std::move(i)), finished(base::watch::channel<std::uint64_t>(0).first) {}

    const std::shared_ptr<DngConverterInstaller> installer;
    std::mutex mu;
    bool running = false;
    std::uint64_t runs = 0;
    std::optional<base::Result<DngConverterInstallation>> outcome;
    std::optional<fs::path> background_copy;
    base::watch::Sender<std::uint64_t> finished;

    void store(base::Result<DngConverterInstallation> result) {
        std::uint64_t run;
        {
            std::lock_guard lock(mu);
            if (result.ok() && result->background_copy) background_copy = result->background_copy;
            outcome = std::move(result);
            running = false;
            run = ++runs;
        }
        finished.send(run);
    }
};

std::shared_ptr<DngConverterInstallState> new_install_state(
    std::shared_ptr<DngConverterInstaller> installer) {
    return std::make_shared<DngConverterInstallState>(std::move(installer));
}

}  // namespace detail

namespace {

// Releases the installation lock even when the installing coroutine is dropped half-way
// (the engine shutting down), so that no caller waits for a run that will never end.
class InstallRun {
  public:
    explicit InstallRun(std::shared_ptr<detail::DngConverterInstallState> s)
        : state_(std::move(s)) {}
    ~InstallRun() {
        if (state_) state_->store(base::Error("the installation was interrupted"));
    }
    InstallRun(const InstallRun&) = delete;
    InstallRun& operator=(const InstallRun&) = delete;
    void finish(base::Result<DngConverterInstallation> result) {
        std::exchange(state_, nullptr)->store(std::move(result));
    }

  private:
    std::shared_ptr<detail::DngConverterInstallState> state_;
};

boost::asio::awaitable<base::Result<DngConverterInstallation>> run_installer(
    DngConverterInstaller& installer, const fs::path& install_dir) {
    try {
        co_return co_await installer.install(install_dir, DngConverterRelease::current());
    } catch (const std::exception& e) {
        co_return base::Error(e.what());
    }
}

}  // namespace

const DngConverterRelease& DngConverterRelease::current() {
    // The converter is published for macOS and Windows only; on this platform no
    // release is known, so the install folder stays empty and nothing is downloaded.
    static const DngConverterRelease release{"", "", "unavailable-on-linux"};
    return release;
}

fs::path dng_converter_executable(const fs::path& install_dir) {
    return install_dir / "Adobe DNG Converter.app" / "Contents" / "MacOS" / "Adobe DNG Converter";
}

std::optional<std::string> DngConverterService::known_absence() const {
    return installation->installer->known_absence(install_dir, DngConverterRelease::current());
}

void DngConverterService::set_installer(std::shared_ptr<DngConverterInstaller> installer) {
    installation = detail::new_install_state(std::move(installer));
}

boost::asio::awaitable<base::Result<fs::path>> DngConverterService::dng_converter_path() const {
    const auto state = installation;
    std::optional<base::watch::Receiver<std::uint64_t>> waiter;
    {
        std::lock_guard lock(state->mu);
        if (state->running) {
            waiter.emplace(state->finished.subscribe());
        } else {
            state->running = true;
        }
    }

    std::optional<base::Result<DngConverterInstallation>> outcome;
    if (!waiter) {
        InstallRun run(state);
        auto result = co_await run_installer(*state->installer, install_dir);
        outcome.emplace(result);
        run.finish(std::move(result));
    } else {
        // The sender lives in the state this call holds, so the wait ends with a change.
        co_await base::async_changed(*waiter);
        std::lock_guard lock(state->mu);
        outcome = state->outcome;
    }
    if (!outcome || !outcome->ok()) {
        base::Error cause = outcome ? outcome->error() : base::Error("no installation outcome");
        co_return std::move(cause).context("Failed to download DNG Converter");
    }

    std::optional<fs::path> background;
    {
        std::lock_guard lock(state->mu);
        background = state->background_copy;
    }
    if (background) {
        TAVO_DEBUG(kTarget, "Background converter path: {}", background->string());
        co_return dng_converter_executable(*background);
    }
    co_return program;
}

}  // namespace tavo::edit
