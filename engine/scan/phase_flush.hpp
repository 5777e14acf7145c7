#pragma once
// The last count of a stage whose items several tasks finish: before the stage's status bit
// is written, its shared counter publishes the count it reached, waiting for a connection
// if need be, so that the front-end's final figure is never one that an ordinary count
// skipped.

#include "engine/scan/progress.hpp"

namespace tavo::engine::scan {

// The completion callback over a shared stage counter, handed to the status update that
// marks the stage done. Holds its own reference to the counter.
class FlushSharedPhaseProgress {
  public:
    explicit FlushSharedPhaseProgress(SharedPhaseProgress shared) : shared_(std::move(shared)) {}

    // Queues the counter's flush under the counter's lock: nothing when the stage has no
    // counter yet, no item counted, or exactly the reached count published already;
    // otherwise the reached count goes out with the stage's total. A count that cannot be
    // published is logged and left for a later flush. May be called any number of times.
    // Done once the flush has run.
    ReportDone operator()() const;

  private:
    SharedPhaseProgress shared_;
};

}  // namespace tavo::engine::scan
