#include "engine/scan/project/priority_cursor.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/log.hpp"
#include "engine/scan/asset/state_machine.hpp"
#include "engine/util/sort.hpp"
#include "features/active_asset_priority.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = kAssessmentsTarget;

util::SortField util_field(SortField field) {
    return static_cast<util::SortField>(static_cast<std::uint8_t>(field));
}

}  // namespace

std::vector<std::size_t> zig_zag_order(std::size_t cursor, std::size_t n) {
    std::vector<std::size_t> order;
    order.reserve(n);
    if (n == 0) return order;
    const auto c = static_cast<std::int64_t>(std::min(cursor, n));
    const auto last = static_cast<std::int64_t>(n) - 1;
    if (c <= last) order.push_back(static_cast<std::size_t>(c));
    for (std::int64_t step = 1; order.size() < n; ++step) {
        if (c + step <= last) order.push_back(static_cast<std::size_t>(c + step));
        if (c - step >= 0 && c - step <= last) order.push_back(static_cast<std::size_t>(c - step));
    }
    return order;
}

std::vector<std::size_t> priority_window(std::size_t cursor, std::size_t n) {
    constexpr std::array<std::int64_t, 9> kOffsets{0, 1, -1, 2, 3, -2, 4, 5, -3};
    std::vector<std::size_t> positions;
    const auto c = static_cast<std::int64_t>(cursor);
    for (const auto offset : kOffsets) {
        const auto p = c + offset;
        if (p < 0 || p >= static_cast<std::int64_t>(n)) continue;
        positions.push_back(static_cast<std::size_t>(p));
    }
    return positions;
}

data::AssetStatus next_stage_target(data::AssetStatus status) {
    if (!status.contains(data::AssetStatus::METADATAREAD))
        return status | data::AssetStatus::METADATAREAD;
    if (!status.contains(data::AssetStatus::FACES_FOUND_AND_SCENE_ASSESSED))
        return status | data::AssetStatus::FACES_FOUND_AND_SCENE_ASSESSED;
    return status | data::AssetStatus::FACES_ASSESSED;
}

std::optional<data::AssetGroup> find_incomplete_asset(StageQueues& queues, std::size_t cursor) {
    base::log::Span span("find_incomplete_asset");
    using Stage = StageQueues::Stage;
    for (const Stage stage : {Stage::Metadata, Stage::Subjects, Stage::Faces}) {
        if (const auto id = queues.nearest(stage, cursor)) return queues.take(*id);
    }
    return std::nullopt;
}

ScanCursor::ScanCursor(const std::vector<data::AssetGroup>& assets, StageQueues& queues,
                       base::watch::Receiver<ScanOrder> order,
                       std::shared_ptr<features::ActiveAssetPriority> priority,
                       std::vector<base::Uuid> sample,
                       std::shared_ptr<const std::atomic<bool>> models_ready,
                       bool generate_previews)
    : queues_(queues),
      order_(std::move(order)),
      priority_(std::move(priority)),
      sample_(sample.begin(), sample.end()),
      sample_order_(std::move(sample)),
      models_ready_(std::move(models_ready)),
      generate_previews_(generate_previews) {
    sorted_.reserve(assets.size());
    for (const auto& group : assets) sorted_.push_back(group.asset);
    resort(order_.borrow_and_update());
}

void ScanCursor::resort(ScanOrder order) {
    util::sort_assets(sorted_, util_field(order.field),
                      order.descending ? util::SortOrder::Descending : util::SortOrder::Ascending);
    queues_.rank_by(sorted_);
}

bool ScanCursor::models_ready() const {
    return !models_ready_ || models_ready_->load(std::memory_order_acquire);
}

asio::awaitable<void> ScanCursor::update_cursor() {
    if (order_.has_changed()) resort(order_.borrow_and_update());
    std::optional<base::Uuid> active;
    if (priority_) active = co_await priority_->wait_for_priority_permit();
    // A span belongs to the thread that opened it, so none is held across the wait.
    base::log::Span span("update_cursor");
    if (!active) co_return;
    if (cursor_ < sorted_.size() && sorted_[cursor_].id == *active) co_return;
    const auto position = queues_.rank_of(*active);
    if (!position) {
        cursor_ = 0;  // the photo on screen belongs to another project
        co_return;
    }
    cursor_ = *position;
    TAVO_DEBUG(kTarget, "Changed priority cursor to asset {} at position {}",
               active->to_hyphenated(), cursor_);
}

std::optional<data::AssetGroup> ScanCursor::metadata_rush() {
    if (const auto id = queues_.nearest(StageQueues::Stage::Metadata, cursor_)) {
        return queues_.take(*id);
    }
    return std::nullopt;
}

std::optional<data::AssetGroup> ScanCursor::sample_turn() {
    for (const auto& id : sample_order_) {
        if (queues_.holds(id)) return queues_.take(id);
    }
    return std::nullopt;
}

std::optional<data::AssetGroup> ScanCursor::find_priority_asset() {
    base::log::Span span("find_priority_asset");
    for (const auto position : priority_window(cursor_, sorted_.size())) {
        const auto& id = sorted_[position].id;
        if (queues_.holds(id)) return queues_.take(id);
    }
    return std::nullopt;
}

asio::awaitable<std::optional<data::AssetGroup>> ScanCursor::find_secondary_asset() {
    std::vector<base::Uuid> window;
    if (priority_)
        window = co_await priority_->wait_for_priority_permit(
            features::ActiveAssetPriority::WindowForm{});
    base::log::Span span("find_secondary_asset");
    for (const auto& id : window) {
        // A photo lacking only its face assessments is left to the other rules.
        if (queues_.needs_subjects(id) || queues_.needs_metadata(id)) co_return queues_.take(id);
    }
    co_return std::nullopt;
}

ChosenTrip ScanCursor::make_trip(data::AssetGroup group, data::AssetStatus target) const {
    const bool member = sample_.contains(group.asset.id);
    auto [job, completion] =
        asset::make_asset_scan_job(std::move(group), target, generate_previews_, member);
    return ChosenTrip{std::move(job), std::move(completion)};
}

asio::awaitable<std::optional<ChosenTrip>> ScanCursor::find_next_asset() {
    co_await update_cursor();
    ++picks_;
    if (!models_ready()) {
        if (auto group = metadata_rush())
            co_return make_trip(std::move(*group), data::AssetStatus::METADATAREAD);
    }
    if (picks_ % 3 == 0) {
        if (auto group = sample_turn())
            co_return make_trip(std::move(*group), data::AssetStatus::COMPLETE);
    }
    if (auto group = find_priority_asset())
        co_return make_trip(std::move(*group), data::AssetStatus::COMPLETE);
    if (auto group = co_await find_secondary_asset())
        co_return make_trip(std::move(*group), data::AssetStatus::METADATA_AND_FACES_FOUND);
    if (auto group = find_incomplete_asset(queues_, cursor_)) {
        const auto target = next_stage_target(group->asset.status);
        co_return make_trip(std::move(*group), target);
    }
    co_return std::nullopt;
}

}  // namespace tavo::engine::scan::project
