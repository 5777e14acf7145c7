#pragma once
// One log record as one line of key=value pairs:
//   ts=2025-03-04T10:11:12.0405Z level=info target=a::b span=inner span_path=outer>inner
//   message="..." <record fields> <span fields, outermost span first>

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/time.hpp"

namespace tavo::engine::util::tracing {

// UTC, RFC 3339 with the fraction of the second cut after its last non-zero digit (none
// when zero) and "Z": 2025-03-04T10:11:12.0405Z.
std::string format_timestamp(base::Timestamp t);

// Appends a key without the characters a key cannot hold (controls, space, '"', '=').
void append_key(std::string& out, std::string_view key);

// Appends a value as it is, or in double quotes with escapes when it holds a space, a
// control character, '"' or '='.
void append_value(std::string& out, std::string_view value);

// The whole line, ending in "\n". `colour` adds ANSI colours (terminals only).
std::string format_line(const base::log::Record& record, base::Timestamp now, bool colour);

}  // namespace tavo::engine::util::tracing
