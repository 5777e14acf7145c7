#pragma once
// The engine's facade for the crash-report context: the signed-in user and the extra
// key/values that every report carries. Callable from any thread; each change is applied
// whole. Without a bound client the changes go nowhere.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/crash_handler/client.hpp"

namespace tavo::engine::crash_handler {

inline constexpr const char* kTarget = "tavo_revera_engin::crash_handler";

// The process-wide client that start-up bound, or nullptr.
std::shared_ptr<Client> bound_client();
// Binds `client` as the process's crash-report client (also for capture_error_event);
// nullptr unbinds. Returns the previous one.
std::shared_ptr<Client> bind_client(std::shared_ptr<Client> client);

class CrashHandler {
  public:
    // Sets the user (or clears it) and the extra "is-user-set" to "yes" or "no".
    static void set_user(const std::optional<User>& user);

    // Sets the extra `key` to the value's JSON form; a value without one (its conversion
    // throws, or its text is not UTF-8) removes the key and logs a warning.
    template <typename T>
    static void set_extra(std::string_view key, const T& value) {
        std::optional<nlohmann::json> json;
        std::string error;
        try {
            json = nlohmann::json(value);
            (void)json->dump();  // text that is not UTF-8 has no wire form
        } catch (const std::exception& e) {
            json.reset();
            error = e.what();
        }
        set_extra_json(key, std::move(json), error);
    }

  private:
    static void set_extra_json(std::string_view key, std::optional<nlohmann::json> value,
                               const std::string& error);
};

}  // namespace tavo::engine::crash_handler
