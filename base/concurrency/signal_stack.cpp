/*
 * Maps an alternate signal stack for the calling thread on first need and records it in a
 * thread-local object, whose destructor undoes the installation at thread exit. A failure along
 * the way leaves the object empty, so a later call tries again and the destructor has nothing to
 * undo.
 */
#include "base/concurrency/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>

namespace tavo::base {

namespace {

// Room for the crash handler: it formats and sends a dump from this stack.
std::size_t wanted_size() { return std::max<std::size_t>(SIGSTKSZ, 64 * 1024); }

class ThreadSignalStack {
  public:
    ~ThreadSignalStack() {
        if (memory_ == nullptr) return;
        // The stack in use is ours only while nobody replaced it since.
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
            // Should restoring fail, the alternate stack is disabled instead, so that the thread
            // does not keep pointing at memory about to be unmapped.
            if (::sigaltstack(&previous_, nullptr) != 0) {
                stack_t off{};
                off.ss_flags = SS_DISABLE;
                ::sigaltstack(&off, nullptr);
            }
        }
        ::munmap(memory_, size_);
    }

    void ensure() {
        if (memory_ != nullptr) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) != 0) return;
        const std::size_t size = wanted_size();
        // An enabled 8 KiB stack, for instance, is below the 64 KiB minimum and gets replaced.
        if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= size) return;
        void* memory =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        stack_t mine{};
        mine.ss_sp = memory;
        mine.ss_size = size;
        if (::sigaltstack(&mine, nullptr) != 0) {
            ::munmap(memory, size);
            return;
        }
        // Recorded only once the new stack is installed; a previously disabled state is kept as
        // well, so restoring it disables the stack again.
        previous_ = current;
        if (previous_.ss_flags & SS_ONSTACK) previous_.ss_flags &= ~SS_ONSTACK;
        memory_ = memory;
        size_ = size;
    }

  private:
    void* memory_ = nullptr;
    std::size_t size_ = 0;
    stack_t previous_{};
};

thread_local ThreadSignalStack t_signal_stack;

}  // namespace

void ensure_signal_stack() { t_signal_stack.ensure(); }

}  // namespace tavo::base
