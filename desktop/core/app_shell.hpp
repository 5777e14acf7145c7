#pragma once
// What the application needs of its desktop shell, whatever window system serves it:
// managed states looked up by type, an asynchronous runtime with a separate pool for
// blocking work, events sent to the front-end, and an orderly exit with a status.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/concurrency/blocking_pool.hpp"

namespace tavo::base {
class ThreadPool;
}

namespace tavo::desktop {

// One value per type for the life of the process.
class ManagedStates {
  public:
    // Registers the value; false when a value of that type is already held.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        return m_values.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    // The registered value, or none. The registry's lock is held for the lookup only.
    template <typename T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        const auto it = m_values.find(std::type_index(typeid(T)));
        if (it == m_values.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

// Worker threads for tasks, and a pool of blocking threads for file-system and child
// process work, so slow work never occupies a task worker.
class AppRuntime {
  public:
    explicit AppRuntime(std::size_t workers = 2);
    ~AppRuntime();
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;

    // Starts `task` on a worker; detached, nothing cancels it.
    void spawn(std::function<void()> task);
    // Runs `job` on a blocking thread.
    void spawn_blocking(std::function<void()> job);

  private:
    // Held by pointer: the pool's Asio headers then stay out of every unit that sees the
    // shell.
    std::unique_ptr<base::ThreadPool> m_workers;
    base::BlockingPool m_blocking;
};

// The application as its commands and hooks see it. Shared by every task that outlives
// the call that started it.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    virtual ManagedStates& states() = 0;
    virtual AppRuntime& runtime() = 0;
    // Sends an event with its payload to the front-end; from any thread.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // Asks the shell to end the application with `status`; from any thread.
    virtual void exit(int status) = 0;
};

}  // namespace tavo::desktop
