#include "desktop/app/page_message.hpp"

#include "base/json_reader.hpp"

namespace tavo::desktop {

namespace {

// A call carries at most a few lists of paths; far past any the page sends.
constexpr std::size_t kMaxMessageBytes = 64u << 20;

}  // namespace

std::optional<PageCall> parse_page_message(std::string_view text) {
    auto read = base::json::read(text, {kMaxMessageBytes});
    if (!read.ok()) return std::nullopt;
    auto message = std::move(read).value();
    if (!message.is_object()) return std::nullopt;
    const auto id = message.find("id");
    const auto command = message.find("cmd");
    if (id == message.end() || !id->is_number_integer() || command == message.end() ||
        !command->is_string())
        return std::nullopt;
    PageCall call;
    // An id past the signed range would wrap; the page counts from 1.
    if (id->is_number_unsigned() &&
        id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    call.id = id->get<std::int64_t>();
    call.command = command->get<std::string>();
    if (const auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
    if (const auto lang = message.find("lang"); lang != message.end() && lang->is_string())
        call.language = ui_language_from_code(lang->get<std::string>());
    return call;
}

}  // namespace tavo::desktop
