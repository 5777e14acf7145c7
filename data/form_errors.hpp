#pragma once
// The failure texts of the strict JSON form readers: request bodies read by the engine and
// the records read from the cloud service. Clients show these texts to the user and the
// service's own client library words them the same way, so they are built here once:
// "missing field `name`", "invalid type: string \"x\", expected f64", ...

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tavo::data::form {

// "null", "boolean `true`", "integer `5`", "floating point `0.5`", "string \"x\"",
// "sequence", "map": the value found, in failure messages. Text that is not UTF-8 is shown
// with replacement characters, never refused.
std::string describe(const nlohmann::json& value);
std::string describe(const nlohmann::ordered_json& value);

base::Error invalid_type(const nlohmann::json& found, std::string_view expected);
base::Error invalid_type(const nlohmann::ordered_json& found, std::string_view expected);
base::Error invalid_value(const nlohmann::json& found, std::string_view expected);
base::Error invalid_value(const nlohmann::ordered_json& found, std::string_view expected);
base::Error invalid_length(std::size_t length, std::string_view expected);
base::Error missing_field(std::string_view name);
base::Error duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a`", "… expected `a` or `b`", "… expected one of `a`, `b`,
// `c`" (names in declaration order), "unknown variant `x`, there are no variants".
base::Error unknown_variant(std::string_view found, std::span<const std::string_view> names);

}  // namespace tavo::data::form
