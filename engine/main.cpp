// The engine program: parse the command line, resolve folders and settings, serve until
// interrupted.

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/concurrency/stop.hpp"
#include "base/concurrency/thread_name.hpp"
#include "cloud/app_version.hpp"
#include "engine/crash_handler/crash_handler.hpp"
#include "engine/crash_handler/startup.hpp"
#include "engine/lib/command_line.hpp"
#include "engine/lib/run.hpp"
#include "engine/lib/startup_settings.hpp"
#include "engine/scan/asset/opencv_threads.hpp"

namespace {

// A start-up failure that leaves the engine unusable: the message and its causes on
// standard error, and a failure status.
int fatal_stop(const tavo::base::Error& error) {
    std::fprintf(stderr, "%s\n", error.long_form().c_str());
    tavo::engine::crash_handler::report_fatal(error.chain());
    tavo::engine::crash_handler::close_crash_reporting();
    return 1;
}

// A scan's photo goes through buffers of megabytes (its decode, resized copies, model
// inputs, the saliency maps), and the next photo needs the same sizes again. With every
// block over 1 MiB mapped from the system and handed back when freed, each photo's buffers
// were faulted in anew, a zeroed page per 4 KiB: a third of a scan's processor time. So
// blocks up to 32 MiB (a 24-megapixel photo's half-size decode is 18 MB) are served from
// the arenas, where a freed one serves the next photo; larger blocks still come from the
// system and go back to it at once.
// What the arenas keep is bounded twice. Two arenas at most: each keeps free memory of its
// own, and one arena per core (the allocator's default is eight a core) held 200 MB more at
// a scan's peak with more page faults and no less processor time, since the scan's threads
// allocate seldom and in large blocks. Four held 30-50 MB more than two at a 24-megapixel
// shoot's peak, for a few per cent less processor time in the scan and a tenth less in the
// desktop's listing at ten clients; one held less again, but cost the scan about 5 % more
// processor time and, in one run of two, the listing its latency at ten clients. And an
// arena hands back the free memory at its top beyond 4 MiB as soon as it is freed:
// malloc_trim releases the free blocks inside every arena but not the top of a thread's
// arena, so each arena kept up to the threshold after a scan had ended.
void tune_allocator() {
    constexpr int kLargestHeapBlock = 32 << 20;
    constexpr int kMostArenas = 2;
    constexpr int kKeptArenaTop = 4 << 20;
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
    mallopt(M_ARENA_MAX, usable > 0 ? std::min(usable, kMostArenas) : kMostArenas);
    mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
    mallopt(M_TRIM_THRESHOLD, kKeptArenaTop);
}

}  // namespace

int main(int argc, char** argv) {
    tune_allocator();
    tavo::engine::scan::asset::run_opencv_on_calling_threads();
    // Every client connection, photo file and database takes a descriptor; the soft limit
    // (often 1024) is only a default, the hard limit is what the system grants.
    if (rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    using namespace tavo::engine::lib;
    namespace crash_handler = tavo::engine::crash_handler;
    // Blocked before any thread starts, crash reporting's sender included: every thread
    // inherits the blocked interrupt, so none of them can take it and end the process
    // without the graceful shutdown; one thread waits for it below.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigaddset(&interrupt, SIGTERM);
    const bool interrupt_blocked = pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) == 0;
    // Crash reporting comes first, so the rest of the start-up is covered; the same
    // program also serves as the crash-reporter child, which ends here.
    auto crash = crash_handler::start_crash_reporting(argc, argv, std::cerr);
    if (const int* status = std::get_if<int>(&crash)) return *status;
    auto crash_handle = std::get<0>(std::move(crash));
    crash_handler::CrashHandler::set_user(std::nullopt);

    auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const CommandLine& cl = std::get<CommandLine>(parsed);

    std::cout << kProgramName << " version " << kVersion << " starting..." << std::endl;
    tavo::cloud::set_app_version(kVersion);

    auto settings =
        resolve_startup_settings(cl, process_environment(argv[0]), std::cout, std::cerr);
    if (!settings.ok()) return fatal_stop(settings.error());

    if (!interrupt_blocked) {
        return fatal_stop(tavo::base::Error("failed to install ctrl+c signal handler"));
    }
    tavo::base::StopSource shutdown;
    std::thread([interrupt, shutdown]() mutable {
        tavo::base::name_current_thread("tavo-signals");
        // The first interrupt starts the graceful shutdown; a second one, while that
        // still runs, ends the process at once.
        bool stopping = false;
        for (;;) {
            int signal_number = 0;
            if (sigwait(&interrupt, &signal_number) != 0) continue;
            if (!stopping) {
                stopping = true;
                shutdown.request_stop();
                continue;
            }
            static constexpr char kMessage[] = "second interrupt: exiting at once\n";
            [[maybe_unused]] auto written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
            std::_Exit(130);
        }
    }).detach();

    auto outcome = run(std::move(*settings), shutdown.token());
    if (!outcome.ok()) return fatal_stop(outcome.error());
    crash_handle.reset();
    crash_handler::close_crash_reporting();
    return 0;
}
