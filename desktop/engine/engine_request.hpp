#pragma once
// The front-end's requests to the local engine, sent from the application so that the
// page never needs to reach the engine itself: one request on the engine's project routes
// (or a photo's faces), with its status and parsed body as the reply. It never starts the
// engine.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::desktop {

inline constexpr long kEngineRequestSeconds = 180;
inline constexpr int kEnginePathDecodePasses = 3;
inline constexpr std::size_t kEngineIdleConnections = 4;

// Strict percent-decoding, repeated until nothing changes (at most three passes): a "%"
// must be followed by two hexadecimal digits and the result must be UTF-8, else none.
std::optional<std::string> decode_engine_path(std::string_view text);

// "/assets/{id}/faces" with an id of 1 to 64 hexadecimal digits and hyphens.
bool is_asset_faces_path(std::string_view path);

// The project routes with any method, and a photo's faces with GET (any letter case).
bool is_allowed_engine_path(std::string_view method, std::string_view path);

// The command's answer to one engine reply: {"status": status, "body": the body as JSON, or
// null when it is empty or not JSON (an image, plain text)}.
nlohmann::json engine_reply_json(long status, std::string_view body);

// The same answer as JSON text, the body's own text kept as it came: a listing of thousands
// of photos is not parsed and written again on its way to the page.
std::string engine_reply_text(long status, std::string_view body);

struct EngineExchange {
    long status = 0;
    std::string body;
};

// One exchange with the engine, with the checks and failures of `tavo_engine_request`.
base::Result<EngineExchange> tavo_engine_exchange(std::string_view method, std::string_view path,
                                                  const std::optional<nlohmann::json>& body);

// The engine's GET /capabilities, which the page's requests may not reach: the page asks
// for it through a command of its own, to say why a model-backed feature finds nothing.
// Fails as `tavo_engine_exchange` does when the exchange fails.
base::Result<EngineExchange> engine_capabilities_exchange();

// {"status": n, "body": parsed JSON or null}. Fails with "Đường dẫn Tavo Revera Engine
// không được phép" for a path outside the allowed routes or that could climb out of them,
// "Phương thức HTTP không hợp lệ" for a method that is not an HTTP token, and "Không gửi
// được yêu cầu tới Tavo Revera Engine: {error}" when the exchange fails or does not finish
// within 180 seconds.
base::Result<nlohmann::json> tavo_engine_request(std::string_view method, std::string_view path,
                                                 const std::optional<nlohmann::json>& body);

}  // namespace tavo::desktop
