/*
 * Parses a raw query string into JSON:API parameters in one pass. Each piece between ampersands is
 * cut at its first equals sign, decoded, split into family and member, checked against the known
 * names and then stored. Cutting before decoding lets an escaped & or = stand inside a name or
 * value, while commas are split after decoding. The first error ends the parse and discards what
 * was gathered.
 */
#include "engine/http/jsonapi_query.hpp"

#include <charconv>
#include <set>

#include "base/utf8.hpp"

namespace tavo::engine::http {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding that refuses a "%" not followed by two hex digits and bytes that are not
// UTF-8 once decoded.
base::Result<std::string> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2 and fails with i = 0, while
            // "%41" has size 3 and passes.
            if (i + 2 >= text.size()) {
                return base::Error::format("incomplete escape at byte {}", i);
            }
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return base::Error::format("invalid escape at byte {}", i);
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    // Checked on the finished text because one character can span several escapes, as in "%C3%A9".
    if (!base::is_valid_utf8(out)) return base::Error("query text is not UTF-8");
    return out;
}

base::Result<std::uint64_t> parse_unsigned(std::string_view key, std::string_view value) {
    std::uint64_t out = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    // from_chars stops at the first character that is not a digit, so "12x" is caught by the end
    // pointer, while "-1" and values beyond 64 bits are caught by ec.
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
        return base::Error::format("invalid value `{}` for `{}`: expected an unsigned number",
                                   value, key);
    }
    return out;
}

// "family[member]" → (family, member); a key without brackets → (key, none).
struct Key {
    std::string family;
    std::optional<std::string> member;
};

base::Result<Key> split_key(const std::string& key) {
    const auto open = key.find('[');
    if (open == std::string::npos) return Key{key, std::nullopt};
    if (key.back() != ']' || key.find('[', open + 1) != std::string::npos ||
        key.find(']') != key.size() - 1) {
        return base::Error::format("malformed parameter name `{}`", key);
    }
    // For "fields[a]", open is 6 and the size 9, so one character is taken from position 7.
    auto member = key.substr(open + 1, key.size() - open - 2);
    if (member.empty()) return base::Error::format("parameter `{}` names nothing", key);
    return Key{key.substr(0, open), std::move(member)};
}

}  // namespace

// The result is never empty: "" gives one empty name and "a,,b" gives three, the middle one empty.
std::vector<std::string> split_at_commas(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

base::Result<JsonApiQuery> JsonApiQuery::parse(std::string_view text) {
    JsonApiQuery query;
    std::set<std::string, std::less<>> seen;
    std::size_t start = 0;
    // At the last piece start becomes size + 1, which ends the loop. A trailing & leaves start
    // equal to size, giving one empty piece that is skipped.
    while (start <= text.size()) {
        auto amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        const auto item = text.substr(start, amp - start);
        start = amp + 1;
        if (item.empty()) continue;
        const auto eq = item.find('=');
        TAVO_TRY(std::string raw_key, decode(item.substr(0, eq)));
        TAVO_TRY(std::string value,
                 decode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1)));
        TAVO_TRY(Key key, split_key(raw_key));
        const bool known =
            key.member
                ? (key.family == "fields" || key.family == "filter" ||
                   (key.family == "page" && (*key.member == "number" || *key.member == "size")))
                : (key.family == "include" || key.family == "sort");
        // Unknown names are ignored only after decoding and splitting, so a broken escape or
        // malformed brackets in them still fail the query.
        if (!known) continue;
        // The decoded name is compared, so "fields%5Ba%5D" and "fields[a]" count as the same
        // parameter. This also means the emplace calls below never meet an existing key.
        if (!seen.insert(raw_key).second) {
            return base::Error::format("parameter `{}` given twice", raw_key);
        }
        if (!key.member) {
            auto& slot = key.family == "include" ? query.include : query.sort;
            slot = split_at_commas(value);
        } else if (key.family == "fields") {
            query.fields.emplace(*key.member, split_at_commas(value));
        } else if (key.family == "filter") {
            query.filter.emplace(*key.member, split_at_commas(value));
        } else {
            TAVO_TRY(const std::uint64_t n, parse_unsigned(raw_key, value));
            (*key.member == "number" ? query.page_number : query.page_size) = n;
        }
    }
    return query;
}

JsonApiQuery JsonApiQuery::parse_or_empty(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed.ok()) return JsonApiQuery{};
    return std::move(*parsed);
}

}  // namespace tavo::engine::http
