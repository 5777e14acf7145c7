/*
 * Maps receive and send outcomes to fixed lower-case words; the returned views point at string
 * literals, so they stay valid for the whole run.
 */
#include "base/concurrency/channel_status.hpp"

namespace tavo::base {

std::string_view to_string(RecvStatus status) {
    switch (status) {
        case RecvStatus::Value:
            return "value";
        case RecvStatus::Empty:
            return "empty";
        case RecvStatus::Closed:
            return "closed";
        case RecvStatus::TimedOut:
            return "timed out";
        case RecvStatus::Lagged:
            return "lagged";
    }
    // Reached only when the value matches no enumerator; without a default case, compilers can
    // warn about one left out.
    return "unknown";
}

std::string_view to_string(SendStatus status) {
    switch (status) {
        case SendStatus::Sent:
            return "sent";
        case SendStatus::Full:
            return "full";
        case SendStatus::Closed:
            return "closed";
        case SendStatus::TimedOut:
            return "timed out";
    }
    return "unknown";
}

}  // namespace tavo::base
