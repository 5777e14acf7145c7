#include "engine/scan/phase_flush.hpp"

#include <mutex>

namespace tavo::engine::scan {

ReportDone FlushSharedPhaseProgress::operator()() const {
    if (!shared_) return {};
    // A holder that ended with an exception released the lock on its way out, so the lock
    // is always there to take.
    const std::lock_guard lock(shared_->mu);
    if (!shared_->counter) return {};
    return shared_->counter->flush();
}

}  // namespace tavo::engine::scan
