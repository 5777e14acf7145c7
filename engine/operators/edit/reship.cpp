#include "engine/operators/edit/reship.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/operators/edit/job_context.hpp"
#include "engine/operators/edit/reship_settings.hpp"
#include "engine/sse/edit_events.hpp"

namespace tavo::engine::operators::edit {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;  // NOLINT
using nlohmann::json;

constexpr const char* kReshipJobTarget = "tavo_revera_engin::operators::edit::reship";

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void send_analytics(const EditJobRunner& runner, std::string_view topic, json data) {
    if (!runner.analytics) return;
    auto sent = runner.analytics->send_event(topic, std::move(data));
    if (!sent.ok()) {
        TAVO_WARN(kReshipJobTarget, "Failed to send {} analytics event: {}", topic,
                  sent.error().chain());
    }
}

// The fixed counts of one run.
struct ReshipCounts {
    std::uint64_t items = 0;
    std::uint64_t files = 0;
    std::vector<std::string> unique_names;  // byte order, once each
    std::vector<std::string> files_text;    // request order
};

ReshipCounts count(const ReshipParameters& parameters) {
    ReshipCounts out;
    std::set<std::string> names;
    for (const auto& item : parameters.items) {
        out.items += item.snapshot_names.size();
        names.insert(item.snapshot_names.begin(), item.snapshot_names.end());
        out.files_text.push_back(item.file.str());
    }
    out.files = parameters.items.size();
    out.unique_names.assign(names.begin(), names.end());
    return out;
}

// What the reading of all sidecars gave, in request order.
struct ReadSettings {
    std::vector<zivivuzev::ReshipPluginItem> items;
    std::map<std::string, std::string> errors;
};

// The share of `total` that `percent` stands for, rounded down; nothing for a negative or
// undefined percentage.
std::uint64_t processed_of(double percent, std::uint64_t total) {
    const double value = percent * static_cast<double>(total) / 100.0;
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(total)) return total;
    return static_cast<std::uint64_t>(value);
}

// The job's own steps up to its outcome; a failure ends the run with its record and event.
class ReshipRun {
  public:
    ReshipRun(EditJobRunner runner, std::shared_ptr<base::BlockingPool> blocking,
              ReshipParameters parameters, ReshipTimings timings)
        : runner_(std::move(runner)),
          notifier_(runner_.events, base::StopToken{}),
          blocking_(std::move(blocking)),
          parameters_(std::move(parameters)),
          counts_(count(parameters_)),
          timings_(timings) {}

    asio::awaitable<base::Result<void>> run() {
        std::optional<base::Uuid> id;
        {
            std::lock_guard lock(runner_.current_task->mu);
            id = runner_.current_task->value;
        }
        if (!id) co_return base::Error("No task UUID set");
        id_ = id->to_hyphenated();

        send_analytics(runner_, "reship_started",
                       json{{"task_id", id_},
                            {"item_count", counts_.items},
                            {"file_count", counts_.files},
                            {"snapshot_names", counts_.unique_names},
                            {"files", counts_.files_text}});
        progress_.id = id_;
        progress_.state = sse::ReshipState::Starting;
        progress_.total = counts_.items;
        publish();
        if (runner_.cancelled->load()) co_return base::Error(kReshipCancelled);

        TAVO_INFO(kReshipJobTarget, "Reshipping {} items ({} files) to Lightroom", counts_.items,
                  counts_.files);
        progress_.state = sse::ReshipState::Processing;
        publish();
        auto read = co_await read_all();
        if (!read.ok()) co_return std::move(read).error();
        if (runner_.cancelled->load()) co_return base::Error(kReshipCancelled);

        if (read->items.empty()) {
            TAVO_WARN(kReshipJobTarget,
                      "No valid items to reship - all items had errors reading XMP");
            progress_.state = sse::ReshipState::Completed;
            progress_.errors = read->errors;
            publish();
            send_analytics(runner_, "reship_completed",
                           json{{"task_id", id_},
                                {"total_items", counts_.items},
                                {"successful_items", 0},
                                {"failed_items", read->errors.size()},
                                {"success", true},
                                {"failure_reason", nullptr}});
            co_return base::ok();
        }
        TAVO_INFO(kReshipJobTarget,
                  "Read develop settings for {} items ({} errors), sending to Lightroom",
                  read->items.size(), read->errors.size());
        auto answer = co_await send_to_plugin(std::move(read->items));
        if (!answer.ok()) {
            co_return std::move(answer).error().context("Failed to reship via Lightroom plugin");
        }
        auto errors = std::move(read->errors);
        for (auto& [key, message] : answer->errors) errors.insert_or_assign(key, message);

        const std::uint64_t failed = errors.size();
        const std::uint64_t successful = counts_.items > failed ? counts_.items - failed : 0;
        TAVO_INFO(kReshipJobTarget, "Reship completed: {} successful, {} failed", successful,
                  failed);
        progress_.state =
            answer->cancelled ? sse::ReshipState::Cancelled : sse::ReshipState::Completed;
        progress_.processed = counts_.items;
        progress_.errors = std::move(errors);
        publish();
        send_analytics(runner_, "reship_completed",
                       json{{"task_id", id_},
                            {"total_items", counts_.items},
                            {"successful_items", successful},
                            {"failed_items", failed},
                            {"success", true},
                            {"failure_reason", nullptr}});
        co_return base::ok();
    }

    void fail(const base::Error& error, const base::Uuid& started_id) {
        const auto text = error.chain();
        TAVO_ERROR(kReshipJobTarget, "Failed to reship: {}", text);
        sse::ReshipProgress record;
        record.id = id_.empty() ? started_id.to_hyphenated() : id_;
        record.state = sse::ReshipState::Completed;
        record.error = text;
        sse::notify_reship_progress(notifier_, record);
        if (text.find("cancelled") != std::string::npos) {
            send_analytics(
                runner_, "reship_cancelled",
                json{{"task_id", record.id}, {"item_count", counts_.items}, {"reason", text}});
        } else {
            send_analytics(runner_, "reship_completed",
                           json{{"task_id", record.id},
                                {"total_items", counts_.items},
                                {"successful_items", 0},
                                {"failed_items", counts_.items},
                                {"success", false},
                                {"failure_reason", text}});
        }
    }

  private:
    struct PluginOutcome {
        zivivuzev::ErrorMap errors;
        bool cancelled = false;
    };

    void publish() { sse::notify_reship_progress(notifier_, progress_); }

    asio::awaitable<base::Result<ReadSettings>> read_all() {
        if (!blocking_) co_return base::Error("Panic while reading XMP files");
        auto items = parameters_.items;  // the blocking work gets its own copy
        // Named first: inside a co_await, some optimising compilers destroy a lambda's captures
        // twice.
        auto read_items = [items = std::move(items)]() {
            ReadSettings out;
            for (const auto& item : items) {
                auto one = read_reship_item_settings(std::filesystem::path(item.file.str()),
                                                     item.snapshot_names);
                for (auto& entry : one.items) out.items.push_back(std::move(entry));
                for (auto& [key, message] : one.errors) {
                    out.errors.insert_or_assign(key, std::move(message));
                }
            }
            return out;
        };
        auto read =
            co_await base::run_blocking(*blocking_, std::move(read_items), "reship sidecars");
        if (!read.ok()) co_return base::Error("Panic while reading XMP files");
        co_return read;
    }

    // Sends the command and, until its answer comes, turns the plug-in's state reports
    // into progress.
    asio::awaitable<base::Result<PluginOutcome>> send_to_plugin(
        std::vector<zivivuzev::ReshipPluginItem> items) {
        const auto ex = co_await asio::this_coro::executor;
        auto plugin = runner_.lightroom_plugin;
        auto sending = base::spawn_task(
            ex,
            plugin.send_plugin_request(zivivuzev::request::Reship{std::move(items)},
                                       timings_.plugin_answer),
            "reship plugin request");
        for (;;) {
            auto answered = sending.receiver().try_recv();
            if (answered.status() != base::RecvStatus::Empty) {
                if (!answered.ok()) co_return base::Error("Channel closed, no response received");
                auto answer = std::move(answered).value();
                if (!answer.ok()) co_return std::move(answer).error();
                auto* reship = std::get_if<zivivuzev::response::Reship>(&answer->response);
                if (reship == nullptr) {
                    co_return base::Error::format(
                        "Unexpected response type: {}",
                        zivivuzev::variant_name(answer->response.index()));
                }
                co_return PluginOutcome{std::move(reship->errors),
                                        answer->status == zivivuzev::ResultStatus::Cancelled};
            }
            auto state = co_await plugin.await_state_change(timings_.state_wait);
            std::optional<zivivuzev::LightroomState> current;
            if (state.ok()) {
                current = std::move(*state);
            } else {
                current = plugin.lightroom_state_snapshot();
                if (current) {
                    // The broadcast is gone: only the answer can end the wait now.
                    asio::steady_timer pause(ex);
                    pause.expires_after(timings_.state_wait);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            }
            if (!current) continue;
            TAVO_DEBUG(kReshipJobTarget, "Lightroom state while reshipping: {}", current->debug());
            if (current->progress) {
                progress_.processed = processed_of(*current->progress, counts_.items);
                publish();
            }
        }
    }

    EditJobRunner runner_;
    sse::SseNotifier notifier_;
    std::shared_ptr<base::BlockingPool> blocking_;
    ReshipParameters parameters_;
    ReshipCounts counts_;
    ReshipTimings timings_;
    std::string id_;
    sse::ReshipProgress progress_{};
};

}  // namespace

std::string debug_text(const ReshipParameters& parameters) {
    std::string out = "ReshipParameters { items: [";
    for (std::size_t i = 0; i < parameters.items.size(); ++i) {
        const auto& item = parameters.items[i];
        if (i > 0) out += ", ";
        out += "ReshipItem { file: " + debug_quoted(item.file.str()) + ", snapshot_names: [";
        for (std::size_t n = 0; n < item.snapshot_names.size(); ++n) {
            if (n > 0) out += ", ";
            out += debug_quoted(item.snapshot_names[n]);
        }
        out += "] }";
    }
    return out + "] }";
}

asio::awaitable<base::Result<base::Uuid>> start_reship(EditJobRunner runner,
                                                       std::shared_ptr<base::BlockingPool> blocking,
                                                       asio::any_io_executor ex,
                                                       ReshipParameters parameters,
                                                       ReshipTimings timings) {
    // A running job stops at its next look at the flag and lets go of its permit.
    runner.cancelled->store(true);
    auto claimed = co_await claim_edit_job(runner, timings.start_wait, kReshipStartTimedOut,
                                           kReshipAlreadyRunning);
    if (!claimed.ok()) co_return std::move(claimed).error();
    const base::Uuid id = *claimed;
    TAVO_TRACE(kReshipJobTarget, "Requested to run reship task with parameters: {}",
               debug_text(parameters));
    runner.cancelled->store(false);
    (void)base::spawn_task(
        ex, run_reship(std::move(runner), std::move(blocking), std::move(parameters), id, timings),
        "reship");
    co_return id;
}

asio::awaitable<void> run_reship(EditJobRunner runner, std::shared_ptr<base::BlockingPool> blocking,
                                 ReshipParameters parameters, base::Uuid started_id,
                                 ReshipTimings timings) {
    const auto started = started_id.to_hyphenated();
    TAVO_DEBUG(kReshipJobTarget, "Starting reship task {}", started);
    auto permit = co_await runner.job_lock->acquire();
    ReshipRun job(runner, std::move(blocking), std::move(parameters), timings);
    // Awaited in a branch of its own: some optimising compilers break a co_await inside a
    // conditional operator.
    base::Result<void> done = base::Error("The reship runner is closed");
    if (permit) done = co_await job.run();
    if (!done.ok()) job.fail(done.error(), started_id);
    {
        std::lock_guard lock(runner.current_task->mu);
        runner.current_task->value.reset();
    }
    TAVO_DEBUG(kReshipJobTarget, "Reship task {} finished", started);
    // The permit goes back last, so a start that waited for it finds the slot clear.
}

}  // namespace tavo::engine::operators::edit
