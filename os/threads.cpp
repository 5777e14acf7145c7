/*
 * Decides how many threads photo work may use and lowers the calling thread's priority for
 * background work. The limit starts from the processors granted to the calling thread, falls back
 * to those online, and is cut to a quarter in low power mode.
 */
#include "os/threads.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>

#include "base/log.hpp"

namespace tavo::os {
namespace {

// The platform scale runs from 0.0 (lowest) to 1.0 (highest); 0.1 maps onto the
// nice range 19..-20 as nice 15.
constexpr double kBackgroundPriority = 0.1;

// The cast drops the fraction: 19 - 0.1 * 39 is 15.1, which gives 15. The ends of the scale give
// 19 and -20.
int nice_for(double priority) { return static_cast<int>(19.0 - priority * 39.0); }

// Guards the mode below, which is the last one seen by any caller.
std::mutex g_power_mu;
bool g_low_power = false;

}  // namespace

bool lower_thread_priority() {
    // On Linux a nice value belongs to a thread, so passing the thread id leaves the rest of the
    // process alone.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // -1 is a valid nice value as well as the error result, so only errno, cleared beforehand,
    // tells them apart.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    const int wanted = nice_for(kBackgroundPriority);
    // Never raise a thread that already runs below the background level.
    if (errno == 0 && current >= wanted) return true;
    if (::setpriority(PRIO_PROCESS, tid, wanted) != 0) {
        TAVO_WARN("tavo_ai_os::threads::macos", "Couldn't set thread priority");
        return false;
    }
    return true;
}

bool LinuxPowerState::low_power_mode() {
    std::ifstream in(profile_);
    std::string value;
    // A missing, unreadable or empty profile counts as normal power.
    if (!(in >> value)) return false;
    return value == "low-power";
}

unsigned processing_thread_limit(std::optional<long> cpus, PowerState& power) {
    unsigned base = 2;
    if (cpus && *cpus > 0) base = std::max<unsigned>(2, static_cast<unsigned>(*cpus * 100 / 100));
    // Held across the read, the comparison and the log line, so callers at the same time report a
    // change once.
    std::lock_guard lock(g_power_mu);
    const bool low = power.low_power_mode();
    if (low != g_low_power) {
        g_low_power = low;
        if (low) {
            TAVO_INFO("tavo_revera_engin::util::cpu",
                      "Low power mode is enabled, setting lower thread limit");
        } else {
            TAVO_INFO("tavo_revera_engin::util::cpu",
                      "Low power mode is disabled, setting higher thread limit");
        }
    }
    // The quarter is at least 1, since a base of 2 or 3 would divide down to 0.
    return low ? std::max(1u, base / 4) : base;
}

unsigned granted_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    // Reached when the affinity call fails, as it does where the kernel's processor mask is larger
    // than cpu_set_t.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1U;
}

unsigned processing_thread_limit() {
    static LinuxPowerState power;
    return processing_thread_limit(static_cast<long>(granted_processors()), power);
}

}  // namespace tavo::os
