#pragma once
// A call from the page, as the web view hands it over: the JSON text of
// {"id": integer, "cmd": text, "args": value, "lang": text}. The page is the application's own, but
// what it sends is still read as outside bytes: anything else is dropped unanswered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/core/ui_language.hpp"

namespace tavo::desktop {

struct PageCall {
    std::int64_t id = 0;
    std::string command;
    // The "args" member as sent, or an empty object when there is none.
    nlohmann::json args = nlohmann::json::object();
    // The window's language when the page called ("lang"); none when absent or unknown.
    std::optional<UiLanguage> language;
};

// None when the text is not such an object (not JSON, no integer id, no text command).
std::optional<PageCall> parse_page_message(std::string_view text);

}  // namespace tavo::desktop
