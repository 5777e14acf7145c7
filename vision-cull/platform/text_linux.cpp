/*
 * Converts, composes, compares and trims UTF-8 text, mostly through ICU. The functions share no
 * state but a collator for each thread, built on that thread's first comparison. ICU failures do
 * not reach the caller: composing falls back to the unchanged text and comparing to byte order.
 * Lengths are handed to ICU as 32-bit integers, so texts must stay below 2 GiB.
 */
#include <memory>
#include <mutex>

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "vision-cull/platform/text.hpp"

namespace tavo::vision_cull {

std::string utf8_or_latin1(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    // Each byte from 0x80 up becomes two, so twice the size is the most that can be needed.
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // The top two bits go into the lead byte and the lower six into the next: 0xE9 becomes
            // 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string nfc(std::string_view text) {
    // Pure ASCII is already in composed form, so ICU is not needed for it.
    bool ascii = true;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii || !is_valid_utf8(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) return std::string(text);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    icu::UnicodeString composed = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

namespace {

// One collator per thread: ICU collators are not safe for concurrent use.
icu::Collator* thread_collator() {
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(
            icu::Collator::createInstance(icu::Locale::getRoot(), status));
        // A failure is kept as a null pointer for the life of the thread, and creation is not
        // tried again.
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return c;
    }();
    return collator.get();
}

}  // namespace

int localized_standard_compare(std::string_view a, std::string_view b) {
    icu::Collator* collator = thread_collator();
    if (collator == nullptr) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = collator->compareUTF8(
        icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

std::string trim_whitespace(std::string_view text) {
    // Unicode white space and line breaks at both ends, as the platform's trimming does.
    std::string s(text);
    // Reads the character that starts at `pos`, or going backward the one that ends there, and
    // stores its other edge in `next`. Ill-formed bytes give a negative `c`, which does not count
    // as space, so trimming stops at them.
    auto is_space_at = [&](std::int32_t pos, std::int32_t& next, bool forward) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        const auto n = static_cast<std::int32_t>(s.size());
        UChar32 c;
        std::int32_t i = pos;
        if (forward) {
            U8_NEXT(p, i, n, c);
        } else {
            U8_PREV(p, 0, i, c);
        }
        next = i;
        return c >= 0 && (u_isUWhiteSpace(c) || c == 0x85);
    };
    std::int32_t begin = 0;
    std::int32_t next = 0;
    while (begin < static_cast<std::int32_t>(s.size()) && is_space_at(begin, next, true))
        begin = next;
    // In a text of nothing but white space `begin` has already reached this end, so the backward
    // loop does not run and the result is empty.
    std::int32_t end = static_cast<std::int32_t>(s.size());
    while (end > begin && is_space_at(end, next, false)) end = next;
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace tavo::vision_cull
