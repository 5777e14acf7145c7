// Fuzz target: any bytes as the body the plug-in posts, read both as an answer and as a
// state. Each read ends with a message or a reason; what was read writes again, and a state
// written by the engine reads back as itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zivivuzev/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::zivivuzev;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto answer = read_response(text); answer.ok()) {
        (void)answer->debug();
    } else if (answer.error().message().empty()) {
        std::abort();
    }

    const auto state = read_state(text);
    if (!state.ok()) {
        if (state.error().message().empty()) std::abort();
        return 0;
    }
    const auto written = write_state(*state);
    if (!written.ok()) return 0;  // texts that are not UTF-8 cannot be written
    const auto again = read_state(*written);
    if (!again.ok()) std::abort();
    // Written states keep their texts, task and time; a progress that was not finite is
    // written as none.
    if (again->timestamp != state->timestamp || again->hash != state->hash ||
        again->current_task != state->current_task)
        std::abort();
    return 0;
}
