#include "desktop/model_packs.hpp"

namespace tavo::desktop {

ModelDownloadControl& model_download_control() {
    static ModelDownloadControl control;
    return control;
}

void cancel_model_download() {
    ModelDownloadControl& c = model_download_control();
    c.cancel.store(true, std::memory_order_release);
    c.generation.fetch_add(1, std::memory_order_acq_rel);
    c.running.store(false, std::memory_order_release);
    std::function<void()> abort;
    {
        std::lock_guard lock(c.task_mutex);
        abort.swap(c.abort_task);
    }
    // The abort request only marks the task; nothing waits for it here.
    if (abort) abort();
}

}  // namespace tavo::desktop
