#include "base/concurrency/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"

namespace tavo::base {

namespace {
constexpr int kLowestNice = 19;
}

void lower_current_thread_priority(int increment, std::string_view name) {
    if (increment <= 0) return;
    // On Linux the nice value is per thread, and PRIO_PROCESS with the process's id reads its
    // main thread's.
    errno = 0;
    const int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (errno != 0) return;
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    const int wanted = std::min(process + increment, kLowestNice);
    if (current >= wanted) return;
    if (::setpriority(PRIO_PROCESS, tid, wanted) != 0) {
        TAVO_DEBUG("tavo_base::concurrency", "Couldn't change priority of {}: {}", name,
                   std::strerror(errno));
    }
}

}  // namespace tavo::base
