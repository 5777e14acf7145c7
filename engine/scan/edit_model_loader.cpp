#include "engine/scan/edit_model_loader.hpp"

namespace tavo::engine::scan {

bool EditModelLoaderSlot::install(std::shared_ptr<PreEditModelLoader> loader) {
    std::lock_guard lock(mu_);
    if (installed_) return false;
    installed_ = true;
    loader_ = std::move(loader);
    return true;
}

std::shared_ptr<PreEditModelLoader> EditModelLoaderSlot::get() const {
    std::lock_guard lock(mu_);
    return loader_.lock();
}

}  // namespace tavo::engine::scan
