#pragma once
// The engine's analytics events as they travel on the shared broadcast channel: a name
// and its data as compact JSON text. A send with no receiver is dropped and never fails
// the sender.

#include <cstddef>
#include <string>

#include "base/concurrency/broadcast.hpp"

namespace tavo::capabilities {

struct AnalyticsEvent {
    std::string name;
    std::string data_json;
};

using AnalyticsSender = base::broadcast::Sender<AnalyticsEvent>;
using AnalyticsReceiver = base::broadcast::Receiver<AnalyticsEvent>;

}  // namespace tavo::capabilities
