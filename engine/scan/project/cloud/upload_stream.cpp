/*
 * Turns a queue of photos into a stream of upload results by passing each photo through three
 * bounded stages: load, encode, upload. A stage is a deque of slots, and a slot's work runs as its
 * own coroutine and hands back its result over a one-shot channel. The work runs by itself, but
 * photos change stage only inside next(), which calls fill(), so a caller that stops asking soon
 * holds up the whole chain. The stages and the queue have no lock, so calls of next() must not
 * overlap. A photo that fails early still travels to the last stage and comes out as one error.
 */
#include "engine/scan/project/cloud/upload_stream.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/select.hpp"
#include "base/concurrency/stop.hpp"
#include "engine/scan/project/cloud/upload_protocol.hpp"
#include "engine/util/sort.hpp"
#include "features/active_asset_priority.hpp"

namespace tavo::engine::scan::project::cloud {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// One unit of work of a stage: running beside the stream until it sends its result, or
// already holding it (an error passed through). Dropping the last handle stops the work.
template <typename T>
struct PreviewUploadStream::Slot {
    std::optional<T> result;
    base::oneshot::Receiver<T> rx;
    base::StopSource stop;
    // Goes into the error text when the work ends without sending anything.
    std::string name;

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { stop.request_stop(); }

    [[nodiscard]] bool ready() const { return result.has_value(); }
    // Moves the result over once it was sent; true when it just arrived.
    bool poll() {
        // A slot from ready_slot() returns here, so its receiver, which was never connected to a
        // channel, is not read.
        if (result) return false;
        auto received = rx.try_recv();
        if (received.ok()) {
            result.emplace(std::move(received).value());
            return true;
        }
        // The sender went away unsent. Turning that into an error keeps the photo moving;
        // otherwise the slot would stay unready and block the front of its stage.
        if (received.closed()) {
            result.emplace(base::Error(fmt::format("{} ended without a result", name)));
            return true;
        }
        return false;
    }
    // Call once, and only when ready() is true. The optional stays engaged with a moved-from
    // value, so ready() remains true and the slot has to leave its deque straight away.
    T take() { return std::move(*result); }
};

namespace {

// Runs the body and turns an exception into an error result, so one failing photo does not end the
// stream. `out` and `name` refer to locals of run_slot, which awaits this coroutine and therefore
// outlives it.
template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> body, std::optional<T>& out,
                                   const std::string& name) {
    try {
        out.emplace(co_await std::move(body));
    } catch (const boost::system::system_error& e) {
        // Cancellation is not an outcome of the photo, so it is passed on instead of being stored
        // as a failure.
        if (e.code() == asio::error::operation_aborted) throw;
        out.emplace(base::Error(fmt::format("{} failed: {}", name, e.what())));
    } catch (const std::exception& e) {
        out.emplace(base::Error(fmt::format("{} failed: {}", name, e.what())));
    }
}

template <typename T>
asio::awaitable<void> run_slot(asio::awaitable<T> body, base::oneshot::Sender<T> done,
                               base::StopToken stop, std::string name) {
    std::optional<T> out;
    // Whichever side finishes first cancels the other: a stored result ends the wait for the stop,
    // and a stop cancels the body.
    co_await (store_result(std::move(body), out, name) || base::async_wait(stop));
    if (out && !stop.stop_requested()) done.send(std::move(*out));
}

// Starts the body beside the stream. The coroutine gets the sender and the stop token but not the
// slot itself: a handle held there would keep the slot alive, and its destructor could not stop
// the work when the stream lets go.
template <typename T>
std::shared_ptr<PreviewUploadStream::Slot<T>> start_slot(const asio::any_io_executor& executor,
                                                         asio::awaitable<T> body, std::string name,
                                                         base::StopSource stop = {}) {
    auto slot = std::make_shared<PreviewUploadStream::Slot<T>>();
    slot->stop = std::move(stop);
    auto [tx, rx] = base::oneshot::channel<T>();
    slot->rx = std::move(rx);
    slot->name = name;
    asio::co_spawn(base::detail::task_strand(executor),
                   run_slot<T>(std::move(body), std::move(tx), slot->stop.token(), std::move(name)),
                   asio::detached);
    return slot;
}

// A slot with no work behind it, used to carry an error through the remaining stages in its place
// in line.
template <typename T>
std::shared_ptr<PreviewUploadStream::Slot<T>> ready_slot(T value) {
    auto slot = std::make_shared<PreviewUploadStream::Slot<T>>();
    slot->result.emplace(std::move(value));
    return slot;
}

// Loading one photo, timed from the moment it left the queue until its load ended.
asio::awaitable<base::Result<AssetRegistrationData>> timed_load(
    std::shared_ptr<const ScanContext> context, data::AssetGroup group,
    std::shared_ptr<util::SharedTimer> activity, util::TimerGuard guard) {
    // Stands in when no activity timer was given; it lives in this frame because the load uses it
    // by reference until it ends.
    util::SharedTimer unused;
    util::SharedTimer& timer = activity ? *activity : unused;
    auto loading = load_asset_data(context->blocking_pool(), std::move(group.asset),
                                   std::move(group.files), timer);
    auto loaded = co_await std::move(loading);
    guard.release();
    co_return loaded;
}

// The guard was started when the photo got its place in the encode stage, so waiting for a thread
// of the blocking pool counts as processing time.
asio::awaitable<base::Result<PreparedPreview>> timed_encode(
    std::shared_ptr<const ScanContext> context, AssetRegistrationData asset,
    util::TimerGuard guard) {
    auto encoding = encode_upload_preview(context->blocking_pool(), std::move(asset));
    auto encoded = co_await std::move(encoding);
    guard.release();
    co_return encoded;
}

// Converts by number, so both enums must give the same value to the same field; reordering one of
// them would silently sort by another field.
util::SortField upload_sort_field(SortField field) {
    return static_cast<util::SortField>(static_cast<std::uint8_t>(field));
}

}  // namespace

std::size_t encode_concurrency() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the count is unknown; 4 is used then.
    return online > 0 ? static_cast<std::size_t>(online) : 4;
}

UploadQueue::UploadQueue(std::vector<data::AssetGroup> assets, std::size_t start,
                         std::optional<base::watch::Receiver<ScanOrder>> order,
                         std::shared_ptr<features::ActiveAssetPriority> active_asset)
    : remaining_(std::move(assets)),
      cursor_(start),
      order_(std::move(order)),
      active_(std::move(active_asset)) {}

// Takes the photo at the cursor, which is a position and not a photo: after the erase it points at
// the next one. With A B C D E and cursor 3, the photos come as D, E, then C, B, A, because the
// cursor is pulled back to the last index once it passes the end.
asio::awaitable<std::optional<data::AssetGroup>> UploadQueue::pull() {
    if (remaining_.empty()) co_return std::nullopt;
    // Sorts only after a change of order. The cursor keeps its index, so it may point at another
    // photo afterwards.
    if (order_ && order_->has_changed()) {
        const auto order = order_->borrow_and_update();
        util::sort_assets_groups(
            remaining_, upload_sort_field(order.field),
            order.descending ? util::SortOrder::Descending : util::SortOrder::Ascending);
    }
    if (active_) {
        const auto active = co_await active_->active_asset();
        if (active) {
            const auto it =
                std::find_if(remaining_.begin(), remaining_.end(),
                             [&](const data::AssetGroup& g) { return g.asset.id == *active; });
            // The cursor stays here for later pulls, so the active photo's neighbours follow it.
            // An active photo no longer in the queue leaves the cursor alone.
            if (it != remaining_.end()) cursor_ = static_cast<std::size_t>(it - remaining_.begin());
        }
    }
    // Checked again after the suspension above, as size() - 1 would wrap around on an empty list.
    if (remaining_.empty()) co_return std::nullopt;
    cursor_ = std::min(cursor_, remaining_.size() - 1);
    auto group = std::move(remaining_[cursor_]);
    remaining_.erase(remaining_.begin() + static_cast<std::ptrdiff_t>(cursor_));
    co_return group;
}

// The queue takes its photos and order out of inputs_, so inputs_ has to be declared before
// queue_: members are initialised in declaration order, whatever this list says.
PreviewUploadStream::PreviewUploadStream(PreviewUploadInputs inputs, util::Timer& read_time,
                                         util::Timer& process_time)
    : inputs_(std::move(inputs)),
      read_time_(read_time),
      process_time_(process_time),
      queue_(std::move(inputs_.assets), inputs_.start, std::move(inputs_.order),
             inputs_.active_asset) {
    // With a limit of 0 no loaded photo could enter the encode stage and next() would never
    // finish.
    inputs_.encode_limit = std::max<std::size_t>(1, inputs_.encode_limit);
}

// Dropping the deques destroys the slots, and each one fires its stop; nothing here waits for the
// work to end.
PreviewUploadStream::~PreviewUploadStream() = default;

PreviewUploadStream::Occupancy PreviewUploadStream::occupancy() const {
    // Finished slots that have not moved on yet are counted too, since they still hold their
    // place.
    return Occupancy{loads_.size(), encodes_.size(), uploads_.size()};
}

// Moves work on from stage to stage, back to front, wherever a stage has room and its
// input is ready; true when anything moved.
asio::awaitable<bool> PreviewUploadStream::fill() {
    const auto executor = co_await asio::this_coro::executor;
    bool moved = false;
    for (auto& slot : uploads_) slot->poll();
    for (auto& slot : encodes_) slot->poll();
    for (auto& slot : loads_) slot->poll();

    // Only the front may move on, so photos enter the upload stage in the order they were pulled.
    // Starting with the last stage lets one pass free a place in each stage before the stage ahead
    // of it is filled.
    while (uploads_.size() < kUploadConcurrency && !encodes_.empty() && encodes_.front()->ready()) {
        auto prepared = encodes_.front()->take();
        encodes_.pop_front();
        if (!prepared.ok()) {
            uploads_.push_back(
                ready_slot<base::Result<std::uint64_t>>(std::move(prepared).error()));
        } else {
            // The name is built before the photo is moved into the work.
            const auto name = fmt::format("upload_image {}", prepared->asset_id.to_hyphenated());
            // The upload sees its slot's stop itself, not only as a cancellation: the stop
            // fires at once when the stream goes, the cancellation only when it gets there.
            base::StopSource stop;
            // The token is taken before the stop source moves into the slot, so both belong to the
            // same stop.
            auto work = upload_image(std::move(prepared), inputs_.api, inputs_.cloud_project_id,
                                     inputs_.context->pool, inputs_.timings, stop.token(),
                                     inputs_.renew_sign_in, inputs_.under_way);
            uploads_.push_back(start_slot(executor, std::move(work), name, std::move(stop)));
        }
        moved = true;
    }
    while (encodes_.size() < inputs_.encode_limit && !loads_.empty() && loads_.front()->ready()) {
        auto loaded = loads_.front()->take();
        loads_.pop_front();
        if (!loaded.ok()) {
            encodes_.push_back(
                ready_slot<base::Result<PreparedPreview>>(std::move(loaded).error()));
        } else {
            auto guard = process_time_.start();
            const auto name =
                fmt::format("encode_upload_preview {}", loaded->asset_id.to_hyphenated());
            auto work = timed_encode(inputs_.context, std::move(*loaded), std::move(guard));
            encodes_.push_back(start_slot(executor, std::move(work), name));
        }
        moved = true;
    }
    while (loads_.size() < kLoadConcurrency && !queue_.empty()) {
        auto group = co_await queue_.pull();
        if (!group) break;
        auto guard = read_time_.start();
        const auto name = fmt::format("load_asset_for_upload {}", group->asset.id.to_hyphenated());
        auto work =
            timed_load(inputs_.context, std::move(*group), inputs_.activity, std::move(guard));
        loads_.push_back(start_slot(executor, std::move(work), name));
        moved = true;
    }
    co_return moved;
}

// Gives one result per photo, in the order uploads finish rather than start, and nullopt once the
// queue and all stages are empty.
asio::awaitable<std::optional<base::Result<std::uint64_t>>> PreviewUploadStream::next() {
    for (;;) {
        // Keys first, so that a result arriving while the stages are looked at wakes us.
        std::vector<base::EventKey> keys;
        for (const auto& slot : uploads_)
            if (!slot->ready()) keys.emplace_back(slot->rx.event());
        // A later encode cannot move before the front one, so its end is not worth waking for.
        if (!encodes_.empty() && !encodes_.front()->ready())
            keys.emplace_back(encodes_.front()->rx.event());
        for (const auto& slot : loads_)
            if (!slot->ready()) keys.emplace_back(slot->rx.event());

        const bool moved = co_await fill();
        const auto done = std::find_if(uploads_.begin(), uploads_.end(),
                                       [](const auto& slot) { return slot->ready(); });
        if (done != uploads_.end()) {
            auto item = (*done)->take();
            // Erased before fill() runs, because adding to the deque would invalidate the
            // iterator.
            uploads_.erase(done);
            // Room in the last stage: let the earlier ones move on before the caller
            // comes back.
            (void)co_await fill();
            co_return item;
        }
        // The keys were gathered before the move and lack the slots just started, and an error
        // passed on has no event at all, so look again instead of waiting.
        if (moved) continue;
        if (uploads_.empty() && encodes_.empty() && loads_.empty() && queue_.empty())
            co_return std::nullopt;
        if (keys.empty()) continue;
        co_await base::async_wait_any(std::move(keys));
    }
}

}  // namespace tavo::engine::scan::project::cloud
