/*
 * An index build split over two sides that talk in JSON. build_index_apart turns the request into
 * an object and runs the job; index_build_job reads it back, builds, and emits start, progress and
 * missing lines ahead of its reply. IndexBuildReader hands on or gathers those lines, then joins
 * the missing images to the reply's outcome, so take_reply comes after the last line. The writers
 * (request_json, start_json, outcome_json) and their readers (request_of, start_of, outcome_of)
 * must agree on member names.
 */
#include "rurerizivo/index_build_job.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "rurerizivo/catalog_lane.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/index_build.hpp"

namespace tavo::rurerizivo {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using lrcat_query::LrcatFilteringOptions;
using lrcat_query::LrcatIndexRequest;
using nlohmann::json;

// Used both to register the job and to ask for it, so the two sides cannot differ on the name.
constexpr const char* kJob = "index_build";
// The missing images of one line: a line stays small whatever the catalog lists.
constexpr std::size_t kMissingLineImages = 10'000;
// Checked after an image is added, so a line's paths may pass 1 MiB by the length of the last one.
// The ids, quotes and escapes come on top, within the 16 MiB that index_build_limits gives a line.
constexpr std::size_t kMissingLinePathBytes = std::size_t{1} << 20;
// What the engine takes of a build's missing paths in all: the child's own list of the
// catalog's files stops at 64 MiB of paths.
constexpr std::size_t kMissingPathBytes = std::size_t{64} << 20;

// Each name a filter set travels under, with a pointer to the request's member that holds it.
// request_json and request_of both walk this table, so a set added here is written and read alike.
constexpr std::array<std::pair<const char*, LrcatFilteringOptions LrcatIndexRequest::*>, 4>
    kFilterSets = {{
        {"image_count", &LrcatIndexRequest::catalogs_image_count_filter_options},
        {"available", &LrcatIndexRequest::catalogs_available_image_count_filter_options},
        {"edited", &LrcatIndexRequest::catalogs_edited_image_count_filter_options},
        {"exported_and_edited",
         &LrcatIndexRequest::catalogs_exports_and_edited_image_count_filter_options},
    }};

// A member read as T; a value of another shape is the other side's fault, not the catalog's.
template <typename T>
Result<T> member(const json& object, const char* name) {
    // Looking up a name in a non-object would just find nothing, so this check is what tells a
    // wrong shape from a missing member.
    if (!object.is_object()) return Error("the index build's message is not an object");
    const auto found = object.find(name);
    if (found == object.end()) {
        return Error(fmt::format("the index build's message has no {}", name));
    }
    // The library throws when the value does not convert to T; catching it here keeps bad input an
    // ordinary error. With T as json nothing is refused, so such a caller has to check the shape
    // itself.
    try {
        return found->get<T>();
    } catch (const json::exception&) {
        return Error(fmt::format("the index build's message has a bad {}", name));
    }
}

// A count: a whole number not below zero, never converted from another kind of number.
Result<std::uint64_t> count_member(const json& object, const char* name) {
    if (!object.is_object()) return Error("the index build's message is not an object");
    const auto found = object.find(name);
    // The parser keeps 5 as unsigned, -1 as signed and 5.0 as floating, so only the first passes.
    // A plain get would turn -1 into a huge count.
    if (found == object.end() || !found->is_number_unsigned()) {
        return Error(fmt::format("the index build's message has no count {}", name));
    }
    return found->get<std::uint64_t>();
}

// Absent and null both mean no value. A non-object would read as absent too, so outcome_of reads
// the required counts of the same object first, and these refuse it.
Result<std::optional<std::uint64_t>> optional_count(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return std::optional<std::uint64_t>();
    if (!found->is_number_unsigned()) {
        return Error(fmt::format("the index build's message has a bad {}", name));
    }
    return std::optional<std::uint64_t>(found->get<std::uint64_t>());
}

// An absent count is written as null instead of being left out; optional_count reads it back as
// absent.
json optional_json(const std::optional<std::uint64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

// The index root goes beside the request's own members: index_build_job reads it itself, and
// request_of leaves it alone.
json request_json(const LrcatIndexRequest& request, const fs::path& index_root) {
    json filters = json::object();
    for (const auto& [name, set] : kFilterSets) filters[name] = (request.*set).serialize();
    return json{{"catalog", request.lrcat_path.native()},
                {"index_root", index_root.native()},
                {"index_id", request.index_id},
                {"filters", std::move(filters)}};
}

Result<LrcatIndexRequest> request_of(const json& value) {
    LrcatIndexRequest request;
    TAVO_TRY(const std::string catalog, member<std::string>(value, "catalog"));
    request.lrcat_path = catalog;
    TAVO_TRY(request.index_id, member<std::string>(value, "index_id"));
    TAVO_TRY(const json filters, member<json>(value, "filters"));
    for (const auto& [name, set] : kFilterSets) {
        // A filter set travels as the text its serialize() gave, a string within the JSON, so it
        // is read in two steps, and either can refuse it.
        TAVO_TRY(const std::string text, member<std::string>(filters, name));
        TAVO_TRY(request.*set, LrcatFilteringOptions::deserialize(text));
    }
    return request;
}

// The start's run is not written, so start_of gives one with the run's defaults.
json start_json(const LrcatIndexStart& start) {
    return json{{"root_folder_paths", start.catalog_root_folder_paths},
                {"folder_count", start.catalog_folder_count},
                {"collection_count", start.catalog_collection_count},
                {"image_count", start.total_image_count},
                {"corvel_history_count", start.history_step_count_corvel},
                {"varnel_history_count", start.history_step_count_varnel},
                {"starred_count", start.total_starred_images},
                {"colored_count", start.total_colored_images},
                {"flagged_count", start.total_flag_images}};
}

Result<LrcatIndexStart> start_of(const json& value) {
    LrcatIndexStart start;
    TAVO_TRY(start.catalog_root_folder_paths,
             member<std::vector<std::string>>(value, "root_folder_paths"));
    TAVO_TRY(start.catalog_folder_count, count_member(value, "folder_count"));
    TAVO_TRY(start.catalog_collection_count, count_member(value, "collection_count"));
    TAVO_TRY(start.total_image_count, count_member(value, "image_count"));
    TAVO_TRY(start.history_step_count_corvel, count_member(value, "corvel_history_count"));
    TAVO_TRY(start.history_step_count_varnel, count_member(value, "varnel_history_count"));
    TAVO_TRY(start.total_starred_images, count_member(value, "starred_count"));
    TAVO_TRY(start.total_colored_images, count_member(value, "colored_count"));
    TAVO_TRY(start.total_flag_images, count_member(value, "flagged_count"));
    return start;
}

// The reply holds one member, failure or success, which tells outcome_of the case. A success's
// missing images are not written here, as they went ahead in lines of their own; this keeps the
// reply small.
json outcome_json(const IndexBuildOutcome& outcome) {
    if (const auto* failure = std::get_if<LrcatIndexFailure>(&outcome)) {
        return json{{"failure", {{"reason", failure->reason}, {"detail", failure->reason_detail}}}};
    }
    const auto& success = std::get<LrcatIndexSuccess>(outcome);
    return json{{"success",
                 {{"available", success.available_image_count},
                  {"total", success.total_image_count},
                  {"catalogs_image_count", optional_json(success.analytics_catalogs_image_count)},
                  {"catalogs_available_image_count",
                   optional_json(success.analytics_catalogs_available_image_count)},
                  {"edited_images_count", optional_json(success.analytics_edited_images_count)},
                  {"exports_and_edited_images_count",
                   optional_json(success.analytics_exports_and_edited_images_count)}}}};
}

Result<IndexBuildOutcome> outcome_of(const json& reply) {
    if (!reply.is_object()) return Error("the index build's reply is not an object");
    // A failure is looked for first, so a reply that held both members would read as a failure.
    // One with neither fails below for want of success.
    if (const auto failure = reply.find("failure"); failure != reply.end()) {
        LrcatIndexFailure failed;
        TAVO_TRY(failed.reason, member<std::string>(*failure, "reason"));
        TAVO_TRY(failed.reason_detail, member<std::string>(*failure, "detail"));
        return IndexBuildOutcome(std::move(failed));
    }
    TAVO_TRY(const json success, member<json>(reply, "success"));
    LrcatIndexSuccess built;
    TAVO_TRY(built.available_image_count, count_member(success, "available"));
    TAVO_TRY(built.total_image_count, count_member(success, "total"));
    TAVO_TRY(built.analytics_catalogs_image_count, optional_count(success, "catalogs_image_count"));
    TAVO_TRY(built.analytics_catalogs_available_image_count,
             optional_count(success, "catalogs_available_image_count"));
    TAVO_TRY(built.analytics_edited_images_count, optional_count(success, "edited_images_count"));
    TAVO_TRY(built.analytics_exports_and_edited_images_count,
             optional_count(success, "exports_and_edited_images_count"));
    return IndexBuildOutcome(std::move(built));
}

// The child's side: the build as this process runs it, its events and missing images sent as
// lines, its outcome as the reply.
Result<json> index_build_job(const json& value, const CatalogJobEmit& emit) {
    TAVO_TRY(const LrcatIndexRequest request, request_of(value));
    TAVO_TRY(const std::string index_root, member<std::string>(value, "index_root"));
    // The async thread outlives the blocking ones: a finished blocking job may still hold its
    // executor until its thread lets it go.
    base::ThreadPool threads("index-build", 1);
    base::BlockingPool blocking("index-build-files", 2);
    lrcat_query::IndexBuildSemaphore unused(1);  // the engine holds the build's permit
    lrcat_query::IndexBuildServices services{index_root, unused, blocking, {}, {}};
    services.progress_gap = std::chrono::nanoseconds(0);
    // The callbacks are coroutines whose captures live in the lambda, not in the coroutine's
    // frame, so services and emit must outlive the build; the wait() below sees to that. What emit
    // returns goes back to the build as the callback's result.
    services.publish_start =
        [&emit](const LrcatIndexStart& start) -> boost::asio::awaitable<Result<void>> {
        co_return emit(json{{"start", start_json(start)}});
    };
    // The scanned count includes the file just checked, so the first file, with a count of 1, goes
    // out as position 0. The count is unsigned and must be at least 1 here, as 0 would wrap round.
    services.publish_progress =
        [&emit](const LrcatIndexProgress& step) -> boost::asio::awaitable<Result<void>> {
        co_return emit(json{{"progress",
                             {{"position", step.scanned_image_count - 1},
                              {"total", step.total_image_count},
                              {"available", step.available_image_count}}}});
    };
    const auto now = std::chrono::steady_clock::now();
    // Blocks until the build has ended on the pool's thread, which keeps the locals handed to it
    // alive for as long as it runs.
    auto built =
        base::spawn_task(threads.executor(),
                         lrcat_query::build_held_index(request, services, now, now), "index_build")
            .wait();
    // Only a build that gave no outcome ends the job with an error. A LrcatIndexFailure is an
    // outcome and goes out as a normal reply.
    if (!built.ok()) return std::move(built).error();
    IndexBuildOutcome outcome = std::move(built->outcome);
    if (auto* success = std::get_if<LrcatIndexSuccess>(&outcome)) {
        // The missing images go out in batches, before the reply. With 25,000 short paths, two
        // lines of 10,000 leave from within the loop and the last 5,000 after it.
        json missing = json::array();
        std::size_t bytes = 0;
        for (const auto& image : success->missing_images) {
            missing.push_back(json::array({image.id, image.original_path}));
            bytes += image.original_path.size();
            if (missing.size() == kMissingLineImages || bytes >= kMissingLinePathBytes) {
                TAVO_TRY_VOID(emit(json{{"missing", std::move(missing)}}));
                // The array was moved into the line just sent, so the next batch needs a fresh
                // one, and its byte count starts over with it.
                missing = json::array();
                bytes = 0;
            }
        }
        // When the last image filled a batch, or none is missing, nothing is left and no empty
        // line is sent.
        if (!missing.empty()) TAVO_TRY_VOID(emit(json{{"missing", std::move(missing)}}));
    }
    return outcome_json(outcome);
}

// A second of the catalog lane's places, held from its making (which waits for it) to its end:
// a build's child may grow to twice a read's, so it counts as two of the lane's children, and
// the lane's children together stay within what four reads take. The lane's jobs all end by
// their deadlines, and only one build runs at a time, so the place comes.
class LanePlace {
  public:
    // Posts a job that does nothing but sit on a lane thread until the destructor lets it go. The
    // caller is itself on a lane thread, so the lane needs another thread for this job, or the
    // constructor would wait forever. The state is shared because the job may still be using it
    // after this object is gone.
    LanePlace() : state_(std::make_shared<State>()) {
        catalog_lane()->post([state = state_] {
            std::unique_lock lock(state->mu);
            state->held = true;
            state->changed.notify_all();
            // Waiting gives up the mutex, which lets the constructor see held. The predicate
            // covers spurious wake-ups and a done set before the wait began.
            state->changed.wait(lock, [&state] { return state->done; });
        });
        std::unique_lock lock(state_->mu);
        state_->changed.wait(lock, [this] { return state_->held; });
    }
    // A copy would share the state, and the first of the two destroyed would end the place for
    // both.
    LanePlace(const LanePlace&) = delete;
    LanePlace& operator=(const LanePlace&) = delete;
    // Only signals the job and does not wait for it, so the lane's thread comes free shortly
    // after, not by the time this returns.
    ~LanePlace() {
        const std::lock_guard lock(state_->mu);
        state_->done = true;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable changed;
        bool held = false;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace

void add_index_build_job() { add_streaming_catalog_job(kJob, index_build_job); }

CatalogChildLimits index_build_limits() {
    // Bounds not set below keep the values of a catalog read.
    CatalogChildLimits limits = catalog_read_limits();  // its address space as a read's
    limits.memory_bytes = 112ULL << 20;
    limits.file_bytes = 128ULL << 20;
    limits.cpu = std::chrono::seconds(100);
    limits.wall = std::chrono::seconds(120);
    // Enough because the reply carries only counts or a failure's two texts, whatever the
    // catalog's size. Sending the missing images in it would break this.
    limits.reply_bytes = 64U << 10;
    limits.line_bytes = 16U << 20;
    return limits;
}

Result<IndexBuildOutcome> build_index_apart(const LrcatIndexRequest& request,
                                            const fs::path& index_root,
                                            const IndexBuildLines& lines,
                                            const CatalogJobCancel* cancel) {
    const fs::path folder = lrcat_index_folder(index_root, request.lrcat_path);
    const std::string building = lrcat_query::index_building_name(request.index_id);
    IndexBuildReader reader(lines);
    // Holds the reader by reference, which works because run_catalog_job blocks and both are
    // locals of this call.
    const CatalogJobLine on_line = [&reader](json line) { return reader.take_line(line); };
    // Taken before the child starts and held until this function returns, so the child never runs
    // on one place alone.
    const LanePlace second_place;
    auto reply = run_catalog_job(kJob, request_json(request, index_root), index_build_limits(),
                                 cancel, on_line);
    auto outcome = reply.ok() ? reader.take_reply(*reply)
                              : Result<IndexBuildOutcome>(std::move(reply).error());
    // Both an error and the build's own failure remove the file under its building name. After a
    // success it stays, as the caller still has to place it.
    if (!outcome.ok() || !std::holds_alternative<LrcatIndexSuccess>(*outcome)) {
        // A child killed within its write leaves its file half-written.
        lrcat_query::remove_built_index(folder, building);
    }
    return outcome;
}

IndexBuildReader::IndexBuildReader(IndexBuildLines lines) : lines_(std::move(lines)) {}

// A line's kind is told by its member, tried as start, then progress, then missing; a line with
// none of them is refused as having no missing. A line is read in full even when no handler is
// set, so a malformed one fails either way. An error a handler returns is passed on as this line's
// error.
Result<void> IndexBuildReader::take_line(const json& line) {
    if (!line.is_object()) return Error("the index build's line is not an object");
    if (const auto start = line.find("start"); start != line.end()) {
        TAVO_TRY(const LrcatIndexStart read, start_of(*start));
        return lines_.start ? lines_.start(read) : Result<void>();
    }
    if (const auto step = line.find("progress"); step != line.end()) {
        TAVO_TRY(const std::uint64_t position, count_member(*step, "position"));
        TAVO_TRY(const std::uint64_t total, count_member(*step, "total"));
        TAVO_TRY(const std::uint64_t available, count_member(*step, "available"));
        return lines_.progress ? lines_.progress(position, total, available) : Result<void>();
    }
    TAVO_TRY(const json images, member<json>(line, "missing"));
    if (!images.is_array()) return Error("the index build's missing images are no list");
    for (const auto& image : images) {
        // The size is checked before the elements are touched, since indexing a const array past
        // its end is undefined. Ids may be negative, so any integer passes.
        if (!image.is_array() || image.size() != 2 || !image[0].is_number_integer() ||
            !image[1].is_string()) {
            return Error("the index build's missing image is not an id and a path");
        }
        MissingCatalogImage read{image[0].get<std::int64_t>(), image[1].get<std::string>()};
        // The sum runs over all lines of the build, not just this one. Paths of exactly 64 MiB in
        // all pass, and one byte more is refused before the image is kept.
        missing_bytes_ += read.original_path.size();
        if (missing_bytes_ > kMissingPathBytes) {
            return Error::format("the index build's missing paths take more than {} MiB",
                                 kMissingPathBytes >> 20);
        }
        missing_.push_back(std::move(read));
    }
    return {};
}

Result<IndexBuildOutcome> IndexBuildReader::take_reply(const json& reply) {
    TAVO_TRY(IndexBuildOutcome outcome, outcome_of(reply));
    if (auto* success = std::get_if<LrcatIndexSuccess>(&outcome)) {
        // The reply never carries the missing images, so the list gathered from the lines is put
        // in here.
        success->missing_images = std::move(missing_);
    }
    // Gives up the list after a failure too, and leaves it empty after the move. The byte sum is
    // not reset, so a reader serves one build.
    missing_ = {};
    return outcome;
}

}  // namespace tavo::rurerizivo
