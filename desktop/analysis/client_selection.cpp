/*
 * Splits the text into tokens, collects those shaped like a file stem or a frame number, then
 * settles which of them name photos. The first pass looks at a token and the words directly beside
 * it. The second needs the finished candidate list, because a bare number is kept or dropped by
 * how many others there are and whether a code stands near it. Positions index the full token
 * list, so ordinary words still count as distance between two codes.
 */
#include "desktop/analysis/client_selection.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <set>

#include "base/utf8.hpp"
#include "desktop/core/unicode.hpp"

namespace tavo::desktop {
namespace {

// Dots, hyphens, underscores, '#', '&' and slashes do not separate: "IMG_12.jpg" must stay one
// token, and "12/5" must stay whole so that its slash disqualifies it later.
bool is_separator(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case 0x0B:
        case 0x0C:
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case U'!':
        case U'"':
        case U'\'':
        case U'(':
        case U')':
        case U',':
        case U':':
        case U';':
        case U'?':
        case U'[':
        case U']':
        case 0x201C:
        case 0x201D:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// Pieces keep their dots, since an extension is still to be read from them, but a piece of dots
// alone is dropped. Otherwise "12 ... 15" would count three tokens and no longer look like a pure
// list.
std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    std::string piece;
    const auto flush = [&] {
        if (!trim_dots(piece).empty()) tokens.push_back(piece);
        piece.clear();
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = base::next_utf8_char(text, i);
        if (is_separator(c)) {
            flush();
        } else {
            piece.append(text.substr(start, i - start));
        }
    }
    flush();
    return tokens;
}

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view word) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

// A bare number before one of these is a quantity, not a frame: "20 tấm". The entries of the word
// tables must be lower case and NFC, because that is the form in which words are compared with
// them.
constexpr std::array<std::string_view, 13> kCountNouns = {"tấm",    "tam",  "ảnh",  "bức",  "buc",
                                                          "hình",   "hinh", "pic",  "pics", "photo",
                                                          "photos", "file", "files"};
constexpr std::array<std::string_view, 11> kTimeWords = {
    "năm", "nam", "ngày", "ngay", "tháng", "thang", "year", "lúc", "luc", "giờ", "gio"};
constexpr std::array<std::string_view, 17> kPhotoNouns = {
    "ảnh", "anh",   "tấm",    "tam", "hình", "hinh", "bức",   "buc", "mã",
    "ma",  "photo", "photos", "pic", "pics", "file", "files", "img"};
constexpr std::array<std::string_view, 9> kConjunctions = {"và",   "va",   "and", "với", "voi",
                                                           "hoặc", "hoac", "or",  "&"};
constexpr std::array<std::string_view, 15> kPhotoExtensions = {
    ".arw", ".cr3",  ".cr2", ".nef",  ".raf",  ".dng",  ".orf", ".rw2",
    ".jpg", ".jpeg", ".png", ".webp", ".heic", ".tiff", ".tif"};

constexpr int kSelectionFirstYear = 2015;
constexpr int kSelectionLastYear = 2035;

// `position` is the token's index in the text. `marked` means something beside the digits says it
// is a photo: a leading '#', a photo extension or a photo noun just before it.
struct Candidate {
    std::ptrdiff_t position = 0;
    std::string stem;
    bool numeric = false;
    bool marked = false;
};

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> parse_client_selection_text(std::string_view text) {
    const std::vector<std::string> tokens = tokenize(text);
    const auto count = static_cast<std::ptrdiff_t>(tokens.size());
    // An index outside the text gives an empty word, which is in none of the tables, so callers
    // may ask for neighbours at either end without a check.
    const auto word = [&](std::ptrdiff_t i) -> std::string {
        if (i < 0 || i >= count) return {};
        return unicode_lowercase(to_nfc_string(trim_dots(tokens[static_cast<std::size_t>(i)])));
    };

    std::vector<Candidate> candidates;
    for (std::ptrdiff_t p = 0; p < count; ++p) {
        const std::string& token = tokens[static_cast<std::size_t>(p)];
        const bool hash = !token.empty() && token.front() == '#';
        std::string_view rest = token;
        while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
        const std::string base = ascii_lowercase(trim_dots(rest));

        bool has_extension = false;
        std::string stem = base;
        for (const std::string_view ext : kPhotoExtensions) {
            if (base.size() >= ext.size() &&
                std::string_view(base).substr(base.size() - ext.size()) == ext) {
                stem = base.substr(0, base.size() - ext.size());
                has_extension = true;
                break;
            }
        }
        if (stem.empty()) continue;
        bool bad = false;
        bool digit = false;
        bool joiner = false;
        // Bytes outside a-z, digits and the two joiners disqualify the stem, which covers accented
        // letters and inner dots such as "12.5". Plain words fall out below for having neither a
        // digit nor a joiner.
        for (const char c : stem) {
            if (c >= '0' && c <= '9') {
                digit = true;
            } else if (c == '-' || c == '_') {
                joiner = true;
            } else if (c < 'a' || c > 'z') {
                bad = true;
            }
        }
        if (bad || (!digit && !joiner)) continue;

        Candidate candidate{p, stem, all_digits(stem), hash || has_extension};
        if (candidate.numeric && !candidate.marked) {
            // Tested before the photo nouns, so "ảnh 20 tấm" is read as a count although a photo
            // noun precedes it. A number with '#' or an extension never gets here and is kept.
            if (in_set(kCountNouns, word(p + 1)) || in_set(kTimeWords, word(p - 1))) continue;
            if (in_set(kPhotoNouns, word(p - 1))) candidate.marked = true;
        }
        candidates.push_back(std::move(candidate));
    }

    const auto loose_numbers =
        std::count_if(candidates.begin(), candidates.end(),
                      [](const Candidate& c) { return c.numeric && !c.marked; });
    // Two loose numbers, or a text made of nothing but candidates, read as a list. A message of
    // just "7" therefore gives "0007".
    const bool list_context =
        loose_numbers >= 2 ||
        (count > 0 && static_cast<std::ptrdiff_t>(candidates.size()) == count);
    std::set<std::ptrdiff_t> positions;
    for (const Candidate& c : candidates) positions.insert(c.position);
    const auto is_code_at = [&](std::ptrdiff_t i) { return i >= 0 && positions.contains(i); };
    // True when a code stands directly beside, or one conjunction away. In "chọn IMG_0012 và 7"
    // the 7 has "và" before it and a code before that, so it is accepted.
    const auto linked = [&](std::ptrdiff_t first, std::ptrdiff_t second) {
        if (first < 0) return false;
        return is_code_at(first) || (in_set(kConjunctions, word(first)) && is_code_at(second));
    };

    std::vector<std::string> codes;
    for (const Candidate& c : candidates) {
        std::string code;
        // At most four digits, so the conversion cannot overflow. Longer numbers skip the doubt
        // below and are kept as written.
        if (c.numeric && c.stem.size() <= 4) {
            const int n = std::stoi(c.stem);
            const bool year =
                c.stem.size() == 4 && n >= kSelectionFirstYear && n <= kSelectionLastYear;
            const bool neighbour =
                linked(c.position - 1, c.position - 2) || linked(c.position + 1, c.position + 2);
            // Without any support a number needs at least three digits and must not look like a
            // year: "thanks 12" and "thanks 2024" give nothing, "thanks 125" gives "0125" and
            // "#2024" is kept.
            if (!c.marked && !list_context && !neighbour && (c.stem.size() < 3 || year)) continue;
            code = std::string(4 - c.stem.size(), '0') + c.stem;
        } else {
            code = c.stem;
        }
        // Compared after the zero fill, so "12" and "0012" count as one photo.
        if (std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(std::move(code));
    }
    return codes;
}

}  // namespace tavo::desktop
