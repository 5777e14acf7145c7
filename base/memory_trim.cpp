#include "base/memory_trim.hpp"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/concurrency/thread_name.hpp"

namespace tavo::base {

namespace {

void trim_now() { ::malloc_trim(0); }

// Longer than the pauses of work that comes in a steady pace: a grid's scroll, a screen of
// thumbnails every few hundred milliseconds, and the window following a scan, an ask of the
// listing every few seconds. A trim due within such a pause would run beside the next ask
// and hold the allocator's arenas from it while it walks them (some 40 ms for 160 MB).
constexpr std::chrono::milliseconds kQuietBeforeTrim{5000};

}  // namespace

void release_freed_memory_soon() {
    static std::atomic<bool> running{false};
    static std::atomic<bool> again{false};
    again.store(true);
    if (running.exchange(true)) return;
    try {
        std::thread([] {
            name_current_thread("tavo-memory-trim");
            while (again.exchange(false)) trim_now();
            running.store(false);
            // An ask that came between the last trim and the flag's release.
            if (again.load() && !running.exchange(true)) {
                while (again.exchange(false)) trim_now();
                running.store(false);
            }
        }).detach();
    } catch (const std::system_error&) {
        running.store(false);  // no thread to be had: the memory stays until the next ask
    }
}

struct QuietTrimmer::State {
    std::function<void()> action;
    std::chrono::milliseconds quiet;
    std::mutex mu;
    std::condition_variable wake;
    std::chrono::steady_clock::time_point due;
    bool waiting = false;  // a thread waits for `due` or runs the action
    bool ended = false;
};

QuietTrimmer::QuietTrimmer(std::function<void()> action, std::chrono::milliseconds quiet)
    : m_state(std::make_shared<State>()) {
    m_state->action = std::move(action);
    m_state->quiet = quiet;
}

QuietTrimmer::~QuietTrimmer() {
    std::unique_lock lock(m_state->mu);
    m_state->ended = true;
    m_state->wake.notify_all();
    m_state->wake.wait(lock, [&] { return !m_state->waiting; });
}

void QuietTrimmer::ask() {
    std::lock_guard lock(m_state->mu);
    if (m_state->ended) return;
    m_state->due = std::chrono::steady_clock::now() + m_state->quiet;
    if (m_state->waiting) return;  // the waiting thread reads the new time when it wakes
    m_state->waiting = true;
    try {
        // The thread holds the state, so it may outlive a trimmer that is never destroyed.
        std::thread([state = m_state] {
            name_current_thread("tavo-memory-trim");
            std::unique_lock lock(state->mu);
            for (;;) {
                if (state->ended) break;
                if (std::chrono::steady_clock::now() < state->due) {
                    state->wake.wait_until(lock, state->due);
                    continue;
                }
                const auto ran_for = state->due;
                lock.unlock();
                state->action();
                lock.lock();
                // No ask while it ran: nothing more to wait for.
                if (state->due == ran_for) break;
            }
            state->waiting = false;
            state->wake.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        m_state->waiting = false;  // no thread to be had: the next ask tries again
    }
}

void release_freed_memory_when_quiet() {
    // Never destroyed: its thread may be waiting when the process ends.
    static auto* const trimmer = new QuietTrimmer(trim_now, kQuietBeforeTrim);
    trimmer->ask();
}

}  // namespace tavo::base
