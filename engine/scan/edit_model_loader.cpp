/*
 * Holds a loader weakly under a mutex and announces its installation on a watch channel, so
 * coroutines wait without holding the lock.
 */
#include "engine/scan/edit_model_loader.hpp"

#include "base/concurrency/awaitable.hpp"

namespace tavo::engine::scan {

namespace {
std::pair<base::watch::Sender<bool>, base::watch::Receiver<bool>> installed_channel() {
    return base::watch::channel(false);
}
}  // namespace

EditModelLoaderSlot::EditModelLoaderSlot()
    : installed_tx_(installed_channel().first), installed_rx_(installed_tx_.subscribe()) {}

bool EditModelLoaderSlot::install(std::shared_ptr<PreEditModelLoader> loader) {
    {
        std::lock_guard lock(mu_);
        // The flag decides, not loader_: an expired weak pointer looks like an unset one, yet a
        // second install must still be refused.
        if (installed_) return false;
        installed_ = true;
        loader_ = std::move(loader);
    }
    // Sent after loader_ is set, so a woken waiter's get() already sees it.
    installed_tx_.send(true);
    return true;
}

boost::asio::awaitable<std::shared_ptr<PreEditModelLoader>> EditModelLoaderSlot::wait_installed()
    const {
    base::watch::Receiver<bool> rx = installed_rx_;
    for (;;) {
        // Tested before waiting, so an earlier install returns at once.
        if (rx.with_value([](bool installed) { return installed; })) co_return get();
        const auto status = co_await base::async_changed(rx);
        if (status == base::RecvStatus::Closed) co_return get();
    }
}

std::shared_ptr<PreEditModelLoader> EditModelLoaderSlot::get() const {
    std::lock_guard lock(mu_);
    return loader_.lock();
}

}  // namespace tavo::engine::scan
