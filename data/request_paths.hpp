#pragma once
// Paths taken from request bodies become the targets of scans and copies, so they are
// accepted only in a plain absolute form. Internal to the data component.

#include <optional>
#include <string>
#include <string_view>

namespace tavo::data::detail {

// The path with repeated separators, "." components and a trailing separator removed, or
// none when it is not absolute, holds a NUL byte or another control character, or has a
// ".." component.
std::optional<std::string> checked_request_path(std::string_view path);

// True when `inner` is `outer` or lies below it (both in the form above).
bool path_within(std::string_view inner, std::string_view outer);

}  // namespace tavo::data::detail
