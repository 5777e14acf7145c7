/*
 * Provides the building steps the event senders share: filling an event's document, creating
 * resources, and turning durations, floats and raw bytes into forms that JSON can hold. The
 * functions keep no state; they take values, move them into the result and return it.
 */
#include "engine/sse/event_document.hpp"

#include <cmath>
#include <utility>

#include "data/json_text.hpp"

namespace tavo::engine::sse {

SseEvent make_event(std::string name, http::Resource data,
                    std::optional<std::vector<http::Resource>> included,
                    std::optional<http::Json> meta) {
    SseEvent event;
    event.name = std::move(name);
    event.document.data = std::move(data);
    event.document.included = std::move(included);
    event.document.meta = std::move(meta);
    return event;
}

SseEvent make_event(std::string name, std::vector<http::Resource> data,
                    std::optional<http::Json> meta) {
    SseEvent event;
    event.name = std::move(name);
    event.document.data = std::move(data);
    event.document.meta = std::move(meta);
    return event;
}

http::Resource bare_resource(std::string type, std::string id) {
    http::Resource resource;
    resource.type = std::move(type);
    resource.id = std::move(id);
    return resource;
}

std::uint64_t duration_millis(std::chrono::nanoseconds duration) {
    // Without this check a negative count would turn into a huge number in the unsigned cast.
    // Otherwise the rest is cut off: 1,999,999 ns gives 1.
    if (duration.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

nlohmann::json duration_seconds_f32(std::chrono::nanoseconds duration) {
    // Whole seconds and the remainder are converted separately and then added: 2,500,000,000 ns
    // becomes 2 + 0.5 = 2.5.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto nanos = (duration - seconds).count();
    return f32_json(static_cast<float>(seconds.count()) + static_cast<float>(nanos) / 1e9f);
}

nlohmann::json f32_json(float value) { return data::widened(value); }

nlohmann::json f64_json(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

std::string utf8_lossy(std::string_view bytes) {
    // The JSON string writer already replaces every invalid sequence; reading its output
    // back gives the repaired text.
    std::string literal;
    data::append_json_string(literal, bytes);
    return nlohmann::json::parse(literal).get<std::string>();
}

http::Resource record_resource(std::string type, nlohmann::json record) {
    http::Resource resource;
    resource.type = std::move(type);
    // The id is copied before erase, which invalidates the iterator. An id that is not a string is
    // still removed, and the resource id then keeps its default.
    if (auto it = record.find("id"); it != record.end()) {
        if (it->is_string()) resource.id = it->get<std::string>();
        record.erase(it);
    }
    resource.attributes = std::move(record);
    return resource;
}

}  // namespace tavo::engine::sse
