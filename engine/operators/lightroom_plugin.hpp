#pragma once
// The state shared by the catalog editor's plug-in bridge and the edit operator.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/mpsc.hpp"
#include "zivivuzev/plugin_files.hpp"

namespace tavo::engine::operators {

inline constexpr std::size_t kPluginBroadcastCapacity = 128;
inline constexpr std::size_t kPluginQueueCapacity = 100;

// A copy is another handle on the same state.
struct LightroomPlugin {
    using Message = nlohmann::json;
    struct Slot {
        std::mutex mu;
        std::optional<Message> value;
    };

    zivivuzev::Md5Digest plugin_digest{};
    std::shared_ptr<Slot> slot;
    base::broadcast::Sender<Message> events;
    base::mpsc::Sender<Message> to_plugin;
    base::mpsc::Receiver<Message> to_plugin_rx;
    base::mpsc::Sender<Message> from_plugin;
    base::mpsc::Receiver<Message> from_plugin_rx;
    // Set on the first start of a fresh database: the bridge then forgets what the
    // plug-in reported before.
    std::shared_ptr<std::atomic<bool>> reset;

    static LightroomPlugin create();
};

}  // namespace tavo::engine::operators
