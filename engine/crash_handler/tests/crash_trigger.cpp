// An engine stand-in for the crash-reporting tests: brings crash reporting up the way the
// engine's main() does, fills the crash-report context, then ends as its first argument
// says: "segv" (a deliberate invalid write), "throw" (an uncaught exception), "report" (one
// error report, then a normal exit), "pool-overflow" (a stack overflow on a worker of a
// blocking pool, whose thread is not the one that brought crash reporting up) or "exit".

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/crash_handler/crash_handler.hpp"
#include "engine/crash_handler/startup.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "engine/util/tracing/tracing.hpp"

using namespace tavo::engine;

namespace {

volatile bool g_keep_going = true;

// Recurses until the thread's stack runs out; each frame keeps a page of it.
[[gnu::noinline]] int overflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (!g_keep_going) return frame[0];
    return overflow(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    auto started = crash_handler::start_crash_reporting(argc, argv, std::cerr);
    if (const int* status = std::get_if<int>(&started)) return *status;
    auto handle = std::get<0>(started);
    std::cout << "reporter " << (handle ? handle->child_pid() : -1) << std::endl;

    const std::string mode = argc > 1 ? argv[1] : "exit";
    crash_handler::CrashHandler::set_user(crash_handler::User{"user-42", "", "", ""});
    crash_handler::CrashHandler::set_extra("feature-flags",
                                           std::vector<std::string>{"autoPreEdit"});
    (void)util::tracing::init_logging(std::nullopt, std::nullopt);
    TAVO_WARN("tavo_revera_engin::test", "about to end as {}", mode);

    if (mode == "segv") {
        // An address in the unmapped first page, but not null, so that the undefined-
        // behaviour checks of test builds let the store reach the processor.
        volatile std::uintptr_t nowhere = 16;
        *reinterpret_cast<volatile int*>(nowhere) = 1;
    } else if (mode == "pool-overflow") {
        tavo::base::BlockingPool pool("crash-trigger-pool", 1);
        pool.post([] { (void)overflow(0); });
        for (;;) ::pause();
    } else if (mode == "throw") {
        throw std::runtime_error("boom");
    } else if (mode == "report") {
        sentry_util::capture_error_event(
            tavo::base::Error("database is locked").context("Failed to cleanup database"));
    }
    handle.reset();
    crash_handler::close_crash_reporting();
    return 0;
}
