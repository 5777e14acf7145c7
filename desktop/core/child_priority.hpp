#pragma once
// Background work (the vision tool's and the engine's analysis of whole shoots, a folder's
// whole listing behind a page already shown) runs a few steps below the window's CPU
// priority, so that a rating key's frame is not late behind it: when the window is idle it
// still has every core.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace tavo::desktop {

// How many nice steps the background children sit below the application.
inline constexpr int kBackgroundChildNiceSteps = 10;

// Lowers the calling thread's CPU priority by `steps` (a nice value is a thread's own on
// Linux); a process or thread started from it afterwards inherits the lower priority. Only
// system calls and no allocation: safe in a forked child before exec. A priority that
// cannot be read or set is left as it is.
inline void lower_own_priority(int steps = kBackgroundChildNiceSteps) noexcept {
    const int saved = errno;
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, 0, std::min(19, now + steps));
    errno = saved;
}

}  // namespace tavo::desktop
