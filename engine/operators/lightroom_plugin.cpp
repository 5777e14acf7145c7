#include "engine/operators/lightroom_plugin.hpp"

namespace tavo::engine::operators {

LightroomPlugin LightroomPlugin::create() {
    auto [events, events_rx] = base::broadcast::channel<Message>(kPluginBroadcastCapacity);
    auto [to_plugin, to_plugin_rx] = base::mpsc::bounded<Message>(kPluginQueueCapacity);
    auto [from_plugin, from_plugin_rx] = base::mpsc::bounded<Message>(kPluginQueueCapacity);
    return LightroomPlugin{zivivuzev::plugin_files_digest(),
                           std::make_shared<Slot>(),
                           std::move(events),
                           std::move(to_plugin),
                           std::move(to_plugin_rx),
                           std::move(from_plugin),
                           std::move(from_plugin_rx),
                           std::make_shared<std::atomic<bool>>(false)};
}

}  // namespace tavo::engine::operators
