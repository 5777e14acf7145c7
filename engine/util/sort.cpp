/*
 * Orders assets and asset groups by a chosen field and direction. A sort picks one ascending
 * comparator from a table by field number and swaps its operands for descending order. Each
 * comparator first weighs its own key, with a fixed place for missing values, then falls back to
 * the file name. File names and serials go through natural_compare, which walks two UTF-8 texts in
 * step with a pair of cursors.
 */
#include "engine/util/sort.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"

namespace tavo::engine::util {

namespace {

constexpr const char* kTarget = "tavo_revera_engin::util::sort";

// One character of a UTF-8 text. A byte that does not start a valid sequence stands for
// itself above the Unicode range, so that every text still has a total order.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    [[nodiscard]] bool done() const { return pos >= text.size(); }

    // The code point at the cursor and its length in bytes.
    [[nodiscard]] std::pair<char32_t, std::size_t> peek() const {
        // Unsigned, because plain char may be signed and a byte from 0x80 up would then turn
        // negative and pass the ASCII test.
        auto b0 = static_cast<unsigned char>(text[pos]);
        if (b0 < 0x80) return {b0, 1};
        std::size_t len = 0;
        char32_t cp = 0;
        // The smallest code point that needs this length. The bytes C0 AF decode to 0x2F, below
        // 0x80, so this overlong form is rejected further down.
        char32_t min = 0;
        if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            // Only this one byte is consumed, so the bytes after it are decoded afresh. A lone
            // 0xFF becomes 0x1100FF.
            return {0x110000 + b0, 1};
        }
        // A sequence cut off by the end of the text counts as invalid, which also keeps the loop
        // below from reading past the end.
        if (pos + len > text.size()) return {0x110000 + b0, 1};
        for (std::size_t i = 1; i < len; ++i) {
            auto b = static_cast<unsigned char>(text[pos + i]);
            if ((b & 0xC0) != 0x80) return {0x110000 + b0, 1};
            // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 * 64 + 0x29 gives
            // 0xE9.
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0x110000 + b0, 1};
        return {cp, len};
    }
    [[nodiscard]] char32_t current() const { return peek().first; }
    void advance() { pos += peek().second; }
    // Testing the raw byte is enough: in valid UTF-8 no byte of a longer sequence falls in the
    // ASCII range.
    [[nodiscard]] bool at_digit() const { return !done() && text[pos] >= '0' && text[pos] <= '9'; }
};

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

void skip_white_space(Cursor& c) {
    while (!c.done() && is_white_space(c.current())) c.advance();
}

std::weak_ordering weak(std::strong_ordering o) {
    if (o < 0) return std::weak_ordering::less;
    if (o > 0) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

using Comparator = std::weak_ordering (*)(const data::Asset&, const data::Asset&);

// Indexed by the numeric value of SortField, so the entries must keep the order of that enum.
constexpr std::array<Comparator, 5> kComparators = {compare_by_filename, compare_by_capture_time,
                                                    compare_by_color, compare_by_rating,
                                                    compare_by_serial};

// A missing key orders before every present key when `missing_first`, else after.
template <typename T, typename Compare>
std::weak_ordering compare_optional(const std::optional<T>& a, const std::optional<T>& b,
                                    bool missing_first, Compare compare) {
    if (a && b) return compare(*a, *b);
    if (!a && !b) return std::weak_ordering::equivalent;
    // Exactly one key is present here. With missing_first false and only a present, a_first is
    // true and the result is less.
    bool a_first = a ? !missing_first : missing_first;
    return a_first ? std::weak_ordering::less : std::weak_ordering::greater;
}

std::weak_ordering then_by_filename(std::weak_ordering first, const data::Asset& a,
                                    const data::Asset& b) {
    return first != 0 ? first : compare_by_filename(a, b);
}

}  // namespace

std::string_view to_string(SortField field) {
    switch (field) {
        case SortField::Filename:
            return "Filename";
        case SortField::CaptureTime:
            return "CaptureTime";
        case SortField::Color:
            return "Color";
        case SortField::Rating:
            return "Rating";
        case SortField::Serial:
            return "Serial";
    }
    // Reached only by a value cast from outside the enum.
    return "Unknown";
}

std::string_view to_string(SortOrder order) {
    return order == SortOrder::Descending ? "Descending" : "Ascending";
}

std::optional<SortSetting> parse_sort_param(std::string_view key) {
    SortSetting setting;
    if (!key.empty() && key.front() == '-') {
        // Only one "-" is removed: "-rating" sorts descending, while "--rating" and a lone "-"
        // match no key and give nothing.
        setting.order = SortOrder::Descending;
        key.remove_prefix(1);
    }
    if (key == "filename") {
        setting.field = SortField::Filename;
    } else if (key == "capture_time") {
        setting.field = SortField::CaptureTime;
    } else if (key == "color") {
        setting.field = SortField::Color;
    } else if (key == "rating") {
        setting.field = SortField::Rating;
    } else if (key == "camera_serial") {
        setting.field = SortField::Serial;
    } else {
        return std::nullopt;
    }
    return setting;
}

// Equivalent does not mean identical: "IMG 2" and "IMG2" compare as equal. Each round that does
// not return moves both cursors forward, so the loop ends.
std::weak_ordering natural_compare(std::string_view x_text, std::string_view y_text) {
    Cursor x{x_text};
    Cursor y{y_text};
    for (;;) {
        skip_white_space(x);
        skip_white_space(y);
        if (x.done() && y.done()) return std::weak_ordering::equivalent;
        if (x.done()) return std::weak_ordering::less;
        if (y.done()) return std::weak_ordering::greater;

        if (x.at_digit() && y.at_digit()) {
            // One leading zero on either side is enough for this branch: "05" sorts before "1"
            // because 0 is less than 1, whatever the values of the runs.
            if (x.text[x.pos] == '0' || y.text[y.pos] == '0') {
                // Left-aligned: the first differing digit decides.
                while (x.at_digit() && y.at_digit()) {
                    auto d = x.text[x.pos] <=> y.text[y.pos];
                    if (d != 0) return weak(d);
                    ++x.pos, ++y.pos;
                }
                // All shared digits matched, so the longer run is greater: "010" comes after "01".
                if (x.at_digit()) return std::weak_ordering::greater;
                if (y.at_digit()) return std::weak_ordering::less;
                continue;
            }
            // By value: the longer run is larger, else the first differing digit.
            std::strong_ordering pending = std::strong_ordering::equal;
            while (x.at_digit() && y.at_digit()) {
                // Only the first difference is kept, since length outranks it: for 123 against 45
                // it says less, yet x has a digit left over and is greater. No number is ever
                // built, so runs of any length compare without overflow.
                if (pending == 0) pending = x.text[x.pos] <=> y.text[y.pos];
                ++x.pos, ++y.pos;
            }
            if (x.at_digit()) return std::weak_ordering::greater;
            if (y.at_digit()) return std::weak_ordering::less;
            if (pending != 0) return weak(pending);
            continue;
        }

        // A digit facing a non-digit also lands here and compares by code point, so "1" comes
        // before "a".
        auto cx = x.current();
        auto cy = y.current();
        if (cx != cy) return weak(cx <=> cy);
        x.advance();
        y.advance();
    }
}

// The result is a view into path and is valid only as long as that text is. "a/b/./" gives "b".
std::string_view file_name_of(std::string_view path) {
    std::string_view last;
    bool any = false;
    std::size_t start = 0;
    // start may equal the size, as after a trailing slash or for an empty path; substr then yields
    // an empty part, which is skipped.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        // Empty parts (repeated or trailing slashes) and "." after the first part are
        // not components.
        if (!part.empty() && !(part == "." && any)) {
            last = part;
            any = true;
        }
        start = end + 1;
    }
    // "." can be the last component only when it was the first one, as in "./".
    if (last == "." || last == "..") return {};
    return last;
}

std::optional<int> color_label_rank(std::string_view label) {
    static constexpr std::array<std::string_view, 5> kNames = {"purple", "blue", "green", "yellow",
                                                               "red"};
    for (std::size_t rank = 0; rank < kNames.size(); ++rank) {
        const auto& name = kNames[rank];
        // std::equal gets no end for the name, so the lengths must match before it runs.
        if (label.size() != name.size()) continue;
        bool same = std::equal(label.begin(), label.end(), name.begin(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
        if (same) return static_cast<int>(rank);
    }
    return std::nullopt;
}

std::weak_ordering compare_by_filename(const data::Asset& a, const data::Asset& b) {
    return natural_compare(file_name_of(a.path), file_name_of(b.path));
}

std::weak_ordering compare_by_capture_time(const data::Asset& a, const data::Asset& b) {
    auto first = compare_optional(a.capture_time, b.capture_time, true,
                                  [](const auto& x, const auto& y) { return weak(x <=> y); });
    return then_by_filename(first, a, b);
}

std::weak_ordering compare_by_color(const data::Asset& a, const data::Asset& b) {
    auto rank = [](const data::Asset& asset) -> std::optional<int> {
        if (!asset.color) return std::nullopt;
        return color_label_rank(*asset.color);
    };
    // A higher rank comes first; no rank comes last.
    auto first =
        compare_optional(rank(a), rank(b), false, [](int x, int y) { return weak(y <=> x); });
    return then_by_filename(first, a, b);
}

std::weak_ordering compare_by_rating(const data::Asset& a, const data::Asset& b) {
    auto first = compare_optional(a.rating, b.rating, true,
                                  [](std::int32_t x, std::int32_t y) { return weak(x <=> y); });
    return then_by_filename(first, a, b);
}

std::weak_ordering compare_by_serial(const data::Asset& a, const data::Asset& b) {
    // Serials compare naturally, so 99 comes before 100.
    auto first = compare_optional(a.serial, b.serial, true, [](const auto& x, const auto& y) {
        return natural_compare(x, y);
    });
    return then_by_filename(first, a, b);
}

std::weak_ordering compare_assets(const data::Asset& a, const data::Asset& b, SortField field,
                                  SortOrder order) {
    // The modulo keeps the index inside the table: a field value of 5 would fall back to the file
    // name.
    auto compare = kComparators[static_cast<std::size_t>(field) % kComparators.size()];
    // Swapping the operands reverses the file-name tie-break and the place of missing keys along
    // with the main key.
    return order == SortOrder::Descending ? compare(b, a) : compare(a, b);
}

void sort_assets(std::span<data::Asset> assets, SortField field, SortOrder order) {
    base::log::Span span("sort_assets");
    TAVO_DEBUG(kTarget, "Changing assets sort order for project scan to {}, {}", to_string(field),
               to_string(order));
    if (assets.size() < 2) return;
    auto compare = kComparators[static_cast<std::size_t>(field) % kComparators.size()];
    if (order == SortOrder::Descending) {
        std::sort(assets.begin(), assets.end(),
                  [compare](const auto& a, const auto& b) { return compare(b, a) < 0; });
    } else {
        std::sort(assets.begin(), assets.end(),
                  [compare](const auto& a, const auto& b) { return compare(a, b) < 0; });
    }
}

void sort_assets_groups(std::span<data::AssetGroup> groups, SortField field, SortOrder order) {
    base::log::Span span("sort_assets_groups");
    TAVO_DEBUG(kTarget, "Changing asset groups sort order for project scan to {}, {}",
               to_string(field), to_string(order));
    if (groups.size() < 2) return;
    auto compare = kComparators[static_cast<std::size_t>(field) % kComparators.size()];
    if (order == SortOrder::Descending) {
        std::sort(groups.begin(), groups.end(), [compare](const auto& a, const auto& b) {
            // Only the representative assets are compared; the groups move whole, and their other
            // contents play no part in the order.
            return compare(b.asset, a.asset) < 0;
        });
    } else {
        std::sort(groups.begin(), groups.end(), [compare](const auto& a, const auto& b) {
            return compare(a.asset, b.asset) < 0;
        });
    }
}

}  // namespace tavo::engine::util
