#pragma once
// The reader of the application's JSON state files. Stricter than a plain parse: a member
// given twice inside a record is a fault (a plain parse would silently keep one of the
// two), while an id given twice at the top level keeps the later record. Each record is
// checked as soon as its closing brace is read, and every fault names its line and
// column.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::desktop {

// Object: a map of records; Array: a sequence of records; Record: one record itself;
// ObjectOfRecordsOrArrays: a map whose values are records or records in their array form
// (the check then sees the array).
enum class JsonTopLevel { Object, Array, Record, ObjectOfRecordsOrArrays };

// Checks one record (an object directly inside the top-level value, or the top-level
// object itself for `Record`); returns a description of its fault, or none.
using JsonRecordCheck = std::function<std::optional<std::string>(const nlohmann::json& record)>;

// Parses `text` as one value of the given top-level kind whose members or elements are all
// records (or as one record). A member given twice inside a record, or inside any value
// nested in it, is a fault. Only space, tab, carriage return and line feed may follow the value.
// The error is the fault's description, e.g. "duplicate field `stars` at line 3 column 14";
// a fault of the text's syntax is described as base's JSON reader describes it ("trailing
// characters at line 1 column 4"). Nesting is bounded as that reader bounds it.
base::Result<nlohmann::json> parse_state_json(std::string_view text, JsonTopLevel top,
                                              const JsonRecordCheck& check);

// Field checks shared by the record readers; each returns a fault description or none.
namespace json_field {

// "invalid type: string \"x\", expected ..." for a value of the wrong kind.
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// An integer within [min, max]; floating-point values are refused.
std::optional<std::string> integer(const nlohmann::json& record, std::string_view name,
                                   std::int64_t min, std::int64_t max, bool required,
                                   std::int64_t& out);
// A non-negative integer up to `max`.
std::optional<std::string> unsigned_integer(const nlohmann::json& record, std::string_view name,
                                            std::uint64_t max, bool required, std::uint64_t& out);
std::optional<std::string> text(const nlohmann::json& record, std::string_view name, bool required,
                                std::string& out);
std::optional<std::string> flag(const nlohmann::json& record, std::string_view name, bool required,
                                bool& out);
std::optional<std::string> text_list(const nlohmann::json& record, std::string_view name,
                                     bool required, std::vector<std::string>& out);

}  // namespace json_field

}  // namespace tavo::desktop
