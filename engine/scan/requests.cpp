/*
 * Builds the ingest channel, gives enum values their text, and implements a one-time barrier on a
 * mutex and a condition variable. The barrier's flag is never reset, so signal and wait may come
 * in either order and later waits pass at once.
 */
#include "engine/scan/requests.hpp"

namespace tavo::engine::scan {

std::pair<base::mpsc::Sender<IngestItem>, std::shared_ptr<IngestFeed>> ingestion_channel() {
    auto [tx, rx] = base::mpsc::unbounded<IngestItem>();
    return {std::move(tx), std::make_shared<IngestFeed>(IngestFeed{std::move(rx)})};
}

std::string_view ScanReason::name() const {
    switch (kind_) {
        case Kind::Update:
            return "Update";
        case Kind::Resume:
            return "Resume";
        case Kind::Force:
            return "Force";
        case Kind::Rederive:
            return "Rederive";
        case Kind::AssetML:
            return "AssetML";
        case Kind::Ingest:
            return "Ingest";
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn about a
    // new kind that has no name.
    return "Update";
}

std::string_view sort_field_name(SortField field) {
    switch (field) {
        case SortField::Filename:
            return "Filename";
        case SortField::CaptureTime:
            return "CaptureTime";
        case SortField::Color:
            return "Color";
        case SortField::Rating:
            return "Rating";
        case SortField::Serial:
            return "Serial";
    }
    return "Filename";
}

std::string_view direction_name(bool descending) { return descending ? "Descending" : "Ascending"; }

void PauseBarrier::signal() {
    {
        std::lock_guard lock(mu_);
        signalled_ = true;
    }
    // Notified after the lock is released, so that a woken waiter need not block on it again.
    cv_.notify_all();
}

void PauseBarrier::wait() {
    std::unique_lock lock(mu_);
    // The predicate covers both an earlier signal and a spurious wake-up.
    cv_.wait(lock, [this] { return signalled_; });
}

bool PauseBarrier::is_signalled() const {
    std::lock_guard lock(mu_);
    return signalled_;
}

std::string PauseBarrier::debug() const {
    return fmt::format("PauseBarrier {{ signalled: {} }}", is_signalled());
}

}  // namespace tavo::engine::scan
