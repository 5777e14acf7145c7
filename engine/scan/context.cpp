#include "engine/scan/context.hpp"

namespace tavo::engine::scan {

std::shared_ptr<const ScanContext> ScanContext::for_new_scan() const {
    auto next = std::make_shared<ScanContext>(*this);
    next->timings = std::make_shared<ScanTimings>(ScanTimings{std::chrono::steady_clock::now()});
    next->bgu_reference_stats = std::make_shared<BguReferenceStats>();
    next->interrupted = std::make_shared<std::atomic<bool>>(false);
    next->duplicate_progress = std::make_shared<DuplicateProgress>();
    return next;
}

}  // namespace tavo::engine::scan
