#pragma once
// A path member of a request body, read as a string and passed through the engine's one
// check for request paths, so that a form never hands on a path that is relative, climbs
// with "..", or would be cut at a NUL by the system calls that later open it.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/http/filter.hpp"

namespace tavo::engine::filters {

// The checked text of `value`; a refusal names `field` ("`files[3]` is not an absolute
// path"), a value that is not a string is the form's usual type error.
base::Result<std::string> read_path_field(const http::Json& value, std::string_view field);

// A list of paths, each refused by its index: "`files[3]` ...".
base::Result<std::vector<std::string>> read_path_list(const http::Json& value,
                                                      std::string_view field);

}  // namespace tavo::engine::filters
