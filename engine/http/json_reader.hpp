#pragma once
// Strict JSON reading shared by the body filters and the websocket decoder: one value,
// nested at most 128 levels deep, followed only by whitespace.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::engine::http {

inline constexpr int kMaxJsonDepth = 128;

// With reject_duplicates, an object that names a member twice is an error.
base::Result<nlohmann::ordered_json> read_json(std::string_view text, bool reject_duplicates);
// A plain request body: a repeated member is refused as "duplicate field `{}`".
base::Result<nlohmann::ordered_json> read_plain_json(std::string_view text);

}  // namespace tavo::engine::http
