#pragma once
// Helpers for reading YAML values the way the configuration needs them. yaml-cpp keeps
// scalars untyped and accepts any bytes, so typing plain scalars (YAML 1.2 core schema),
// refusing quoted ones where a number is due, and checking UTF-8 are done here.

#include <optional>

#include <string>
#include <string_view>
#include "base/utf8.hpp"

#include <yaml-cpp/yaml.h>

namespace tavo::config {

using base::is_valid_utf8;

// " at line L column C" for a node that carries a position, else "".
std::string position_text(const YAML::Node& node);

// The number a scalar stands for, when it is one: a plain (or !!float / !!int tagged)
// scalar in the core schema's integer or float forms, ".inf" and ".nan" included.
// Quoted scalars are strings, never numbers.
std::optional<double> yaml_number(const YAML::Node& node);

// How a value is described in a decoding error: "string \"x\"", "a boolean", "a map", ...
std::string describe_yaml(const YAML::Node& node);

}  // namespace tavo::config
