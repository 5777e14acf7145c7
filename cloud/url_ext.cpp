#include "cloud/url_ext.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

namespace tavo::cloud {
namespace {

bool needs_encoding(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"':
        case '#':
        case '<':
        case '>':
        case '?':
        case '`':
        case '{':
        case '}':
        case '/':
        case '%':
        case '\\':
            return true;
        default:
            return false;
    }
}

}  // namespace

boost::urls::url push_path_segment(boost::urls::url url, std::string_view segment) {
    if (segment == "." || segment == "..") return url;
    std::string path(url.encoded_path());
    if (path.size() > 1 || path.empty()) path += '/';
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (needs_encoding(c)) {
            path += '%';
            path += kHex[c >> 4];
            path += kHex[c & 0xF];
        } else {
            path += ch;
        }
    }
    // The query and fragment are separate parts of the URL object: setting the path
    // keeps them after it.
    url.set_encoded_path(path);
    return url;
}

boost::urls::url push_uuid_segment(boost::urls::url url, const base::Uuid& id) {
    return push_path_segment(std::move(url), id.to_hyphenated());
}

boost::urls::url api_root(const boost::urls::url& base) {
    boost::urls::url root = base;
    root.remove_query();
    root.remove_fragment();
    root.set_encoded_path("/api");
    return root;
}

bool is_loopback_host(const boost::urls::url_view& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
            return url.host_ipv4_address().is_loopback();
        case boost::urls::host_type::ipv6:
            return url.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name: {
            std::string host = url.host();
            for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return host == "localhost";
        }
        default:
            return false;
    }
}

namespace {

bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

bool ends_with_lower(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
    }
    return true;
}

bool signing_name(std::string_view name) {
    return ends_with_lower(name, "signature") || ends_with_lower(name, "credential") ||
           ends_with_lower(name, "security-token") || ends_with_lower(name, "signatureprovided");
}

// Where a parameter's value ends in a URL, a header line, JSON or XML text.
bool value_end(char c) {
    return c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' || c == '\\' ||
           c == ',' || c == ';' || static_cast<unsigned char>(c) <= 0x20;
}

bool starts_with_lower(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Where a JSON key named `name` (its text ending at `end`) has its string value: the value's
// first character and the quote that closes the key ("\"" inside an escaped text). None when
// the name is no key of a string.
struct JsonValue {
    std::size_t open;  // just past the value's opening quote
    std::string_view quote;
};
std::optional<JsonValue> json_string_value(std::string_view text, std::size_t begin,
                                           std::size_t end) {
    for (std::string_view quote : {std::string_view("\\\""), std::string_view("\"")}) {
        if (begin < quote.size() || text.substr(begin - quote.size(), quote.size()) != quote)
            continue;
        if (text.substr(end, quote.size()) != quote) continue;
        std::size_t p = end + quote.size();
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        if (p >= text.size() || text[p] != ':') return std::nullopt;
        ++p;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        if (text.substr(p, quote.size()) != quote) return std::nullopt;
        return JsonValue{p + quote.size(), quote};
    }
    return std::nullopt;
}

}  // namespace

std::string mask_signatures(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!name_char(text[i]) || (i > 0 && name_char(text[i - 1]))) {
            out += text[i++];
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && name_char(text[j])) ++j;
        const std::string_view name = text.substr(i, j - i);
        out.append(name);
        i = j;
        if (j >= text.size() || !signing_name(name)) continue;
        // A JSON key: "X-Amz-Signature": "ab12" keeps its quotes only.
        if (const auto value = json_string_value(text, i - name.size(), j)) {
            out.append(text.substr(j, value->open - j));
            std::size_t k = value->open;
            while (k < text.size() && text.substr(k, value->quote.size()) != value->quote) {
                // An escaped character inside the value is part of it.
                k += (value->quote.size() == 1 && text[k] == '\\') ? 2 : 1;
            }
            k = std::min(k, text.size());
            if (k > value->open) out += "<redacted>";
            i = k;
            continue;
        }
        // A percent-encoded parameter: X-Amz-Signature%3Dab12%26... up to the encoded "&".
        if (starts_with_lower(text.substr(j), "%3d")) {
            out.append(text.substr(j, 3));
            std::size_t k = j + 3;
            while (k < text.size() && !value_end(text[k]) &&
                   !starts_with_lower(text.substr(k), "%26"))
                ++k;
            if (k > j + 3) out += "<redacted>";
            i = k;
            continue;
        }
        const bool parameter = text[j] == '=';
        const bool element = text[j] == '>' && j > name.size() && text[j - name.size() - 1] == '<';
        if (!parameter && !element) continue;
        out += text[j];
        std::size_t k = j + 1;
        if (parameter) {
            while (k < text.size() && !value_end(text[k])) ++k;
        } else {
            while (k < text.size() && text[k] != '<') ++k;
        }
        // An empty value stays empty, so that masking a masked text changes nothing.
        if (k > j + 1) out += "<redacted>";
        i = k;
    }
    return out;
}

namespace {

std::optional<std::int64_t> digits_value(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "20250301T100000Z" as seconds after the epoch.
std::optional<std::int64_t> amz_date_seconds(std::string_view text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
    const auto date = digits_value(text.substr(0, 8));
    const auto time = digits_value(text.substr(9, 6));
    if (!date || !time) return std::nullopt;
    const int year = static_cast<int>(*date / 10000);
    const unsigned month = static_cast<unsigned>(*date / 100 % 100);
    const unsigned day = static_cast<unsigned>(*date % 100);
    const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                          std::chrono::day(day)};
    if (!ymd.ok() || *time / 10000 > 23 || *time / 100 % 100 > 59 || *time % 100 > 60)
        return std::nullopt;
    const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
    return static_cast<std::int64_t>(days) * 86400 + *time / 10000 * 3600 + *time / 100 % 100 * 60 +
           *time % 100;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_lower(a, b);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> signed_url_expiry(std::string_view url) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = url.substr(q + 1);
    if (const auto hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    std::optional<std::int64_t> signed_at;
    std::optional<std::int64_t> lasts;
    std::optional<std::int64_t> expires;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = pair.substr(eq + 1);
        if (same_name(name, "x-amz-date")) signed_at = amz_date_seconds(value);
        if (same_name(name, "x-amz-expires")) lasts = digits_value(value);
        if (same_name(name, "expires")) expires = digits_value(value);
    }
    std::optional<std::int64_t> at;
    if (signed_at && lasts) at = *signed_at + *lasts;
    if (expires) at = at ? std::min(*at, *expires) : *expires;
    if (!at) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(*at));
}

}  // namespace tavo::cloud
