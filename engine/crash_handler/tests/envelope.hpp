/*
 * Splits an envelope into its JSON header line and its items, each a JSON header line and a
 * payload of the byte length that header gives, from which event() parses the first event.
 */
#pragma once
// Reads envelopes back into their items, for the tests.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavo::engine::crash_handler::testing {

struct EnvelopeItem {
    nlohmann::json header;
    std::string payload;
};

struct Envelope {
    nlohmann::json header;
    std::vector<EnvelopeItem> items;
    // Yields JSON null when no item has the type "event"; an item without a type is passed over.
    [[nodiscard]] nlohmann::json event() const {
        for (const auto& item : items) {
            if (item.header.value("type", "") == "event")
                return nlohmann::json::parse(item.payload);
        }
        return nullptr;
    }
};

inline Envelope parse_envelope(const std::string& text) {
    Envelope out;
    std::size_t at = text.find('\n');
    out.header = nlohmann::json::parse(text.substr(0, at));
    ++at;
    while (at < text.size()) {
        const auto line_end = text.find('\n', at);
        EnvelopeItem item;
        item.header = nlohmann::json::parse(text.substr(at, line_end - at));
        const auto length = item.header.at("length").get<std::size_t>();
        item.payload = text.substr(line_end + 1, length);
        // The final 1 skips the newline after the payload: with line_end 50 and length 10, the
        // payload is 51 to 60 and the next item starts at 62.
        at = line_end + 1 + length + 1;
        out.items.push_back(std::move(item));
    }
    return out;
}

}  // namespace tavo::engine::crash_handler::testing
