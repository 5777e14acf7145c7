#pragma once
// The waits of a cloud scan. The defaults are the service's pace; tests shrink them to
// run the retry and stall cases in a moment.

#include <chrono>

namespace tavo::engine::scan::project::cloud {

struct CloudTimings {
    // The pause after a failed registration, upload or confirmation that will be tried again.
    std::chrono::milliseconds retry_delay{500};
    // An upload of one preview that has not completed after this long counts as a
    // dropped connection.
    std::chrono::milliseconds put_limit{std::chrono::seconds(600)};
    // The pause after a failed seal that will be tried again.
    std::chrono::milliseconds seal_pause{std::chrono::seconds(2)};
    // How often the results are asked for.
    std::chrono::milliseconds poll_tick{std::chrono::seconds(1)};
    // How long the results may stand still before the scan gives up.
    std::chrono::milliseconds no_progress_limit{std::chrono::seconds(1800)};
    // The pause between two asks of the final results drain.
    std::chrono::milliseconds drain_pause{std::chrono::seconds(1)};
};

}  // namespace tavo::engine::scan::project::cloud
