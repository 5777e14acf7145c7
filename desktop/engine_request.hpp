#pragma once
// The front-end's requests to the local engine, sent from the application so that the
// page never needs to reach the engine itself: one JSON:API request to 127.0.0.1 on the
// engine port, with its status and parsed body as the reply.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::desktop {

inline constexpr long kEngineRequestSeconds = 30;

// {"status": n, "body": parsed JSON or null}. Fails with "Phương thức HTTP không hợp lệ" for a
// method outside GET, POST, PUT, PATCH and DELETE, "Đường dẫn Tavo Revera Engine không được
// phép" for a path that does not start with "/" or holds "//", "@", CR, LF or a space, and
// "Không gửi được yêu cầu tới Tavo Revera Engine: {error}" when the request fails.
base::Result<nlohmann::json> tavo_engine_request(std::string_view method, std::string_view path,
                                                 const std::optional<nlohmann::json>& body);

}  // namespace tavo::desktop
