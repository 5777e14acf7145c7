#pragma once
// The pieces every event of the catalogue is made of: the broadcast item with its document,
// the number and text forms the events share, and the pattern of a record serialised into a
// resource whose `id` is taken out of the record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/http/jsonapi.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::sse {

// The target of the log lines that the event operations write.
inline constexpr const char* kEventsTarget = "tavo_revera_engin::sse::events";

// An event whose document has `data`, then `included` and `meta` where given.
SseEvent make_event(std::string name, http::Resource data,
                    std::optional<std::vector<http::Resource>> included = std::nullopt,
                    std::optional<http::Json> meta = std::nullopt);
SseEvent make_event(std::string name, std::vector<http::Resource> data,
                    std::optional<http::Json> meta = std::nullopt);

// A resource with the given type and id and no attributes.
http::Resource bare_resource(std::string type, std::string id);

// A duration in whole milliseconds: seconds times 1000 plus nanoseconds divided by 1,000,000,
// truncated; a negative duration counts as 0.
std::uint64_t duration_millis(std::chrono::nanoseconds duration);
// Whole seconds plus nanoseconds / 10^9 as a 32-bit float, written as a JSON number.
nlohmann::json duration_seconds_f32(std::chrono::nanoseconds duration);
// A 32-bit float as a JSON number, null when it is not finite.
nlohmann::json f32_json(float value);
// A 64-bit float as a JSON number, null when it is not finite.
nlohmann::json f64_json(double value);

// A text whose invalid UTF-8 sequences are replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A record serialised into a JSON object becomes a resource: the member `id` (a text) is
// taken out as the resource's id and every other member, nulls included, is an attribute.
http::Resource record_resource(std::string type, nlohmann::json record);

}  // namespace tavo::engine::sse
