#pragma once
// Gives the calling thread an alternate signal stack of its own, so that a crash handler can
// still run when the thread's own stack overflows. An alternate stack belongs to one thread
// (threads do not inherit it), so every thread that may crash needs one.

namespace tavo::base {

// Installs a stack for the calling thread unless it already has one at least as large; the
// stack is released, and the one it replaced put back, when the thread ends. Safe to call
// more than once on a thread.
void ensure_signal_stack();

}  // namespace tavo::base
