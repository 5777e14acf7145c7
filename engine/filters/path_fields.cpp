/*
 * Reads strings of a request body as paths that must pass the request-path check, either one path
 * or a list that fails as a whole at its first bad entry.
 */
#include "engine/filters/path_fields.hpp"

#include <fmt/format.h>

#include "base/request_path.hpp"
#include "engine/http/plain_form.hpp"

namespace tavo::engine::filters {

base::Result<std::string> read_path_field(const http::Json& value, std::string_view field) {
    TAVO_TRY(std::string text, http::plain::read_string(value));
    TAVO_TRY(const base::RequestPath path, base::parse_request_path(field, text));
    return path.str();
}

base::Result<std::vector<std::string>> read_path_list(const http::Json& value,
                                                      std::string_view field) {
    TAVO_TRY(std::vector<std::string> texts, http::plain::read_string_list(value));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto checked = base::parse_request_path(fmt::format("{}[{}]", field, i), texts[i]);
        if (!checked.ok()) return std::move(checked).error();
    }
    // The strings go out as they were read; the parsed paths served only for the verdict.
    return texts;
}

}  // namespace tavo::engine::filters
