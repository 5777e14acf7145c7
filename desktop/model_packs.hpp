#pragma once
// The control of the AI model pack download: whether one runs, the cancel switch, a
// generation that tells a superseded download's clean-up to leave the flags alone, and
// the running download's cancel hook.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tavo::desktop {

struct ModelDownloadControl {
    std::atomic<bool> running{false};
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> generation{0};
    std::mutex task_mutex;
    std::function<void()> abort_task;  // asks the running download to stop; may be empty
};

ModelDownloadControl& model_download_control();

// Stops the model pack download: cancel set, generation advanced, `running` cleared, the
// task asked to abort. Files already downloaded stay.
void cancel_model_download();

}  // namespace tavo::desktop
