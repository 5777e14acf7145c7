#pragma once
// Handing the allocator's freed pages back to the system. Work that frees many buffers on
// many threads (a large request's parse, a grid's worth of thumbnails) leaves the freed
// pages with the allocator's arenas, resident, until something asks for them again.

#include <chrono>
#include <functional>
#include <memory>

namespace tavo::base {

// Trims soon, off the caller's thread: one trimming thread at a time, which trims again when
// more asks came while it ran.
void release_freed_memory_soon();

// Trims once `quiet` has passed with no further ask, off the caller's thread: work that comes
// in bursts is trimmed once its burst is over, not between its pieces.
void release_freed_memory_when_quiet();

// The timer behind `release_freed_memory_when_quiet`, with its action and its quiet span.
// `ask` moves the action to `quiet` after the latest ask; the action runs on a thread of the
// trimmer's own, never on an asker's, and never twice at once.
class QuietTrimmer {
  public:
    QuietTrimmer(std::function<void()> action, std::chrono::milliseconds quiet);
    ~QuietTrimmer();  // waits for a trim under way; one not yet due is dropped
    QuietTrimmer(const QuietTrimmer&) = delete;
    QuietTrimmer& operator=(const QuietTrimmer&) = delete;

    void ask();

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace tavo::base
