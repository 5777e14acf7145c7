#pragma once

#include <string_view>

namespace tavo::base {

// The standard reason phrase of an HTTP status code ("No Content"); empty for codes
// without one. Shared by the engine's server and the downloads it makes.
std::string_view http_reason_phrase(long status);

}  // namespace tavo::base
