#pragma once
// The application's update state. Signed updates are not published for this build; the
// update commands say so, and the state keeps its shape for a build that has them.

#include <atomic>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace tavo::desktop {

struct OtaState {
    std::mutex mutex;
    std::optional<nlohmann::json> last_check;  // the last successful check's result
    std::atomic<bool> installing{false};
};

inline constexpr std::string_view kNoUpdatePublished = "NO_UPDATE_PUBLISHED";

}  // namespace tavo::desktop
