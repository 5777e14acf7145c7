#pragma once
// The JSON:API query parameters of a request's raw query string: `include`, `fields`,
// `sort`, `page` and `filter`. Handlers that take the query as text read it with this;
// a query string that does not read counts as one without parameters.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::engine::http {

struct JsonApiQuery {
    // The `include` value split at every comma, each name as written (no trimming, case
    // kept); absent when the query has no `include`. An empty value is one empty name.
    std::optional<std::vector<std::string>> include;
    // `fields[type]=a,b`: the listed fields per type.
    std::map<std::string, std::vector<std::string>, std::less<>> fields;
    // The `sort` value split at every comma; absent when not given.
    std::optional<std::vector<std::string>> sort;
    // `page[number]` and `page[size]`.
    std::optional<std::uint64_t> page_number;
    std::optional<std::uint64_t> page_size;
    // `filter[name]=a,b`: the listed values per name.
    std::map<std::string, std::vector<std::string>, std::less<>> filter;

    // Reads the query string (the text after "?", without it). Keys and values are
    // form-decoded ("+" is a space, %XX an escaped byte). Other parameters are ignored. The
    // text does not read when an escape is malformed, a decoded key or value is not UTF-8,
    // a bracketed key is not closed or names nothing, a page value is not an unsigned
    // number, or one of the parameters above is given twice.
    static base::Result<JsonApiQuery> parse(std::string_view text);

    // parse(text), or a query without parameters when the text does not read.
    static JsonApiQuery parse_or_empty(std::string_view text);
};

// The text split at every comma, empty parts kept ("" is one empty part).
std::vector<std::string> split_at_commas(std::string_view text);

}  // namespace tavo::engine::http
