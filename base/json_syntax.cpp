#include "base/json_syntax.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include <locale.h>

#include <fmt/format.h>

namespace tavo::base::json {

NumberValue number_value(std::string_view text, bool integer) {
    NumberValue out;
    const char* const first = text.data();
    const char* const last = first + text.size();
    if (integer) {
        if (text.front() == '-') {
            const auto [end, ec] = std::from_chars(first, last, out.i);
            if (ec == std::errc() && end == last) {
                out.kind = NumberValue::Kind::Signed;
                return out;
            }
        } else {
            const auto [end, ec] = std::from_chars(first, last, out.u);
            if (ec == std::errc() && end == last) {
                out.kind = NumberValue::Kind::Unsigned;
                return out;
            }
        }
    }
    // An integer past 64 bits reads as the nearest double, as every JSON reader here has.
    const auto [end, ec] = std::from_chars(first, last, out.d);
    if (ec == std::errc() && end == last) {
        out.kind = NumberValue::Kind::Float;
        return out;
    }
    // Out of range one way or the other: strtod says which. Below the least double a
    // number reads as the zero or least double it rounds to; beyond the largest it has no
    // value. The C locale reads the '.' whatever locale the program set.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string terminated(text);
    out.d = strtod_l(terminated.c_str(), nullptr, c_locale);
    out.kind = std::isfinite(out.d) ? NumberValue::Kind::Float : NumberValue::Kind::OutOfRange;
    return out;
}

Error too_large(std::size_t size, std::size_t max_bytes) {
    return Error(fmt::format("JSON text too large: {} bytes, more than the {} allowed", size,
                             max_bytes))
        .with_kind(ReadFailure{Fault::TooLarge, {}});
}

}  // namespace tavo::base::json
