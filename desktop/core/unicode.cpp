/*
 * Checks, lowers and composes text for keys and names, leaving to ICU what goes beyond ASCII. The
 * two functions that use ICU deal with plain ASCII first, then return their input whenever a check
 * or an ICU call fails, so a caller cannot tell a failure from text that needed no change. The
 * ASCII helpers alter only A to Z and pass the bytes of other letters through.
 */
#include "desktop/core/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/utf8.hpp"

namespace tavo::desktop {

bool is_ascii(std::string_view text) {
    // Eight bytes at a time: this check runs on every path key and every photo request.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    const char* p = text.data();
    std::size_t n = text.size();
    while (n >= 8) {
        std::uint64_t word;
        // Copied rather than read through a cast pointer, because the text may start at any
        // address.
        std::memcpy(&word, p, 8);
        // One test covers the top bit of all eight bytes, whatever the machine's byte order.
        if ((word & kHighBits) != 0) return false;
        p += 8;
        n -= 8;
    }
    // The remaining bytes, at most seven: a text of 19 takes two words and then three single
    // bytes.
    for (; n > 0; --n, ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    }
    return true;
}

std::string to_nfc_string(std::string_view text) {
    if (is_ascii(text)) return std::string(text);
    if (text.find('\0') != std::string_view::npos) return std::string(text);
    if (!base::is_valid_utf8(text)) return std::string(text);
    // ICU takes lengths as int32_t; the bound keeps the casts below, and the extra unit, in range.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::string(text);

    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it is not closed here.
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status) || nfc == nullptr) return std::string(text);

    // UTF-8 to UTF-16: never more code units than bytes.
    std::vector<UChar> source(text.size() + 1);
    std::int32_t source_len = 0;
    u_strFromUTF8(source.data(), static_cast<std::int32_t>(source.size()), &source_len, text.data(),
                  static_cast<std::int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    if (unorm2_isNormalized(nfc, source.data(), source_len, &status) && U_SUCCESS(status)) {
        return std::string(text);
    }
    // ICU functions do nothing when handed a failed status, so it is cleared before each new step.
    status = U_ZERO_ERROR;

    // Composition can grow a text (singleton decompositions); ask again when it does.
    std::vector<UChar> composed(static_cast<std::size_t>(source_len) + 16);
    std::int32_t composed_len =
        unorm2_normalize(nfc, source.data(), source_len, composed.data(),
                         static_cast<std::int32_t>(composed.size()), &status);
    // On overflow ICU returns the full length needed, so the second call has room.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        composed.resize(static_cast<std::size_t>(composed_len) + 1);
        composed_len = unorm2_normalize(nfc, source.data(), source_len, composed.data(),
                                        static_cast<std::int32_t>(composed.size()), &status);
    }
    if (U_FAILURE(status) || composed_len < 0) return std::string(text);

    std::int32_t out_len = 0;
    status = U_ZERO_ERROR;
    // A call with no buffer only measures, and reports overflow as its normal outcome. For "A"
    // with a combining acute, 3 bytes become 2 units, then 1 composed unit, and the length here is
    // 2.
    u_strToUTF8(nullptr, 0, &out_len, composed.data(), composed_len, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
    if (out_len < 1) return std::string(text);
    std::string out(static_cast<std::size_t>(out_len), '\0');
    status = U_ZERO_ERROR;
    // The buffer holds exactly the text, with no room for a terminator; ICU gives a warning for
    // that, not a failure.
    u_strToUTF8(out.data(), out_len, &out_len, composed.data(), composed_len, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string(text);
    if (!base::is_valid_utf8(out)) return std::string(text);
    return out;
}

std::string unicode_lowercase(std::string_view text) {
    if (is_ascii(text)) return ascii_lowercase(text);
    if (!base::is_valid_utf8(text) || text.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) return std::string(text);
    // Lower-casing can lengthen UTF-8: U+0130 takes 2 bytes and its lower-case form 3. The 16
    // spare bytes absorb a few of these, and the retry handles the rest.
    std::string out(text.size() + 16, '\0');
    const auto len = static_cast<int32_t>(text.size());
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     len, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(n), '\0');
        n = ucasemap_utf8ToLower(map, out.data(), n, text.data(), len, &status);
    }
    // Closed before the status is looked at, so the failing path releases it too.
    ucasemap_close(map);
    if (U_FAILURE(status)) return std::string(text);
    // Cuts off the unused padding.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool starts_with_ascii_icase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equals_ascii_icase(text.substr(0, prefix.size()), prefix);
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // In UTF-8 these byte values never occur inside a longer character, so valid text stays
        // valid.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ascii_icase(std::string_view a, std::string_view b) {
    // The loop indexes both texts by the length of `a`, so the lengths must agree first.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace tavo::desktop
