#pragma once
// An application handle without a window: the managed states of start-up, a real
// runtime, and a record of the events sent (with when each was sent) and the exit asked for.

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/commands.hpp"
#include "desktop/core/app_shell.hpp"

namespace tavo::desktop::testing {

class FakeApp : public AppHandle {
  public:
    ManagedStates& states() override { return m_states; }
    AppRuntime& runtime() override { return m_runtime; }
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
        m_event_times.push_back(std::chrono::steady_clock::now());
    }
    void exit(int status) override {
        std::lock_guard lock(m_mutex);
        m_exit = status;
    }
    std::vector<std::pair<std::string, nlohmann::json>> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // When each of `events()` was sent, in the same order.
    std::vector<std::chrono::steady_clock::time_point> event_times() {
        std::lock_guard lock(m_mutex);
        return m_event_times;
    }
    std::optional<int> exit_status() {
        std::lock_guard lock(m_mutex);
        return m_exit;
    }

  private:
    ManagedStates m_states;
    AppRuntime m_runtime;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::json>> m_events;
    std::vector<std::chrono::steady_clock::time_point> m_event_times;
    std::optional<int> m_exit;
};

// One command's reply and the thread it was sent from.
struct Reply {
    CommandOutcome outcome = nlohmann::json();
    std::thread::id thread;
    [[nodiscard]] std::string text() const {
        return outcome.ok() ? std::string() : outcome.error().message();
    }
};

// Dispatches and waits for the reply; none when the name is not a command.
inline std::optional<Reply> call(const std::shared_ptr<AppHandle>& app, std::string name,
                                 CommandPayload payload = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    CommandCall c{std::move(name), std::move(payload), [promise](CommandOutcome outcome) {
                      promise->set_value(Reply{std::move(outcome), std::this_thread::get_id()});
                  }};
    if (!dispatch_desktop_command(app, std::move(c))) return std::nullopt;
    return future.get();
}

inline std::optional<Reply> call(const std::shared_ptr<AppHandle>& app, std::string name,
                                 nlohmann::json args) {
    return call(app, std::move(name), CommandPayload(std::move(args)));
}

}  // namespace tavo::desktop::testing
