/*
 * Turns what the catalog stores for one image into typed edit parameters.
 * edit_parameters_for_image fetches the settings through the caller's connection, evaluates their
 * text as Lua, then converts the times and the orientation code. A failed fetch or evaluation ends
 * the call, while a time or orientation that cannot be converted only leaves its field absent or
 * at its default. Capture times are read in one forward pass by a small cursor that checks shape
 * alone; parse_capture_time checks the ranges and the calendar afterwards.
 */
#include "rurerizivo/edit_parameters.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "rurerizivo/cf_absolute_time.hpp"
#include "rurerizivo/lrcat_query/develop_text.hpp"
#include "rurerizivo/lua_table.hpp"

namespace tavo::rurerizivo {
namespace {

constexpr const char* kTarget = "rurerizivo::edit_parameters";

// The position carries the meaning: index plus one is the EXIF number, so "CB" at index 4 gives 5.
// Reordering the entries would change every result.
constexpr std::array<std::string_view, 8> kOrientationCodes = {"AB", "BA", "CD", "DC",
                                                               "CB", "BC", "AD", "DA"};

// A cursor over the capture-time text.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                text_[pos_] == '\r' || text_[pos_] == '\f' || text_[pos_] == '\v')) {
            ++pos_;
        }
    }
    // Consumes the character only when it matches, but white space before it is skipped either
    // way. A mismatch is therefore not a full rewind, which suffices because parse_capture_time
    // gives up at the first failure.
    bool literal(char c) {
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // An unsigned number of min_digits to max_digits digits.
    std::optional<std::int64_t> number(std::size_t min_digits, std::size_t max_digits) {
        skip_space();
        std::size_t digits = 0;
        std::int64_t value = 0;
        // Stops at max_digits and leaves further digits unread. In "2024-123-01" the month reads
        // as 12, and the '-' expected next meets the 3 and fails.
        while (pos_ < text_.size() && digits < max_digits && text_[pos_] >= '0' &&
               text_[pos_] <= '9') {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++digits;
        }
        if (digits < min_digits) return std::nullopt;
        return value;
    }
    std::optional<std::int64_t> year() {
        skip_space();
        bool negative = false;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            negative = text_[pos_] == '-';
            ++pos_;
        }
        // Nine digits at most keep the value within an int, so the caller can range-check it
        // before narrowing.
        auto value = number(1, 9);
        if (!value) return std::nullopt;
        return negative ? -*value : *value;
    }
    // "." and one or more digits, as nanoseconds; 0 when there is no fraction.
    std::optional<std::int64_t> fraction() {
        // White space is not skipped here, so in "12:30:05 .5" no fraction is seen and at_end()
        // then refuses the leftover text.
        if (pos_ >= text_.size() || text_[pos_] != '.') return 0;
        ++pos_;
        std::int64_t nanos = 0;
        std::size_t digits = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            // Digits past the ninth are consumed but dropped, so the fraction is truncated, not
            // rounded, and cannot overflow.
            if (digits < 9) nanos = nanos * 10 + (text_[pos_] - '0');
            ++pos_;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        // Scales short fractions up: ".25" holds 25 after two digits, and seven multiplications
        // give 250'000'000.
        for (std::size_t d = digits; d < 9; ++d) nanos *= 10;
        return nanos;
    }
    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }

  private:
    // A view, not a copy: the text must outlive the scanner.
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

base::Result<std::uint8_t> orientation_from_lrcat(std::string_view code) {
    for (std::size_t i = 0; i < kOrientationCodes.size(); ++i) {
        if (kOrientationCodes[i] == code) return static_cast<std::uint8_t>(i + 1);
    }
    return base::Error::format("Unrecognized orientation: '{}'", code);
}

std::optional<LocalDateTime> parse_capture_time(std::string_view text) {
    Scanner scan(text);
    const auto year = scan.year();
    if (!year || !scan.literal('-')) return std::nullopt;
    const auto month = scan.number(1, 2);
    if (!month || !scan.literal('-')) return std::nullopt;
    const auto day = scan.number(1, 2);
    if (!day || !scan.literal('T')) return std::nullopt;
    const auto hour = scan.number(1, 2);
    if (!hour || !scan.literal(':')) return std::nullopt;
    const auto minute = scan.number(1, 2);
    if (!minute || !scan.literal(':')) return std::nullopt;
    const auto second = scan.number(1, 2);
    if (!second) return std::nullopt;
    const auto nanos = scan.fraction();
    // Text left after the seconds or fraction, such as "Z" or "+02:00", is refused here.
    if (!nanos || !scan.at_end()) return std::nullopt;
    // Only upper bounds are needed, as number() takes no sign. A leap second written as 60 is
    // refused.
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    // std::chrono::year holds just this range, so the test must come before the conversion.
    if (*year < -32767 || *year > 32767) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Catches month 0 or 13 and days such as 30 February, which the digit counts let through.
    if (!date.ok()) return std::nullopt;
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    // A valid calendar year can still lie too far from 1970 for 64-bit nanoseconds, hence the
    // checked arithmetic.
    const auto since_epoch = base::checked_nanoseconds(days, *hour, *minute, *second, *nanos);
    if (!since_epoch) return std::nullopt;
    return LocalDateTime(*since_epoch);
}

base::Result<LrcatEditParameters> edit_parameters_for_image(
    lrcat_query::LrcatConnection& connection, std::int64_t image_id) {
    auto settings = lrcat_query::develop_settings_for_image(connection, image_id);
    if (!settings.ok()) {
        return std::move(settings).error().context("Failed to fetch develop settings text");
    }
    auto develop = lua_table_to_json_value(settings->develop_settings_text, "s");
    if (!develop.ok()) {
        return std::move(develop).error().context(
            fmt::format("Failed to parse edit parameters: {}", settings->develop_settings_text));
    }
    // Should memory run out before the settings are handed on, they are freed without
    // allocating; they are moved into the result last, once nothing else can fail.
    const ReleaseAtScopeEnd release(develop);
    LrcatEditParameters parameters;
    // The field stays empty both when the catalog has no time and when to_date_time cannot
    // represent it.
    if (settings->last_developed) {
        parameters.last_developed = cf_absolute_time::to_date_time(*settings->last_developed);
    }
    if (settings->last_modified) {
        parameters.last_modified = cf_absolute_time::to_date_time(*settings->last_modified);
    }
    if (settings->capture_time)
        parameters.capture_time = parse_capture_time(*settings->capture_time);
    if (auto orientation = orientation_from_lrcat(settings->orientation); orientation.ok()) {
        parameters.orientation = *orientation;
    } else {
        TAVO_WARN(kTarget, "Failed to map .lrcat orientation to rotation: {}",
                  orientation.error().message());
    }
    parameters.develop_settings = std::move(develop).value();
    return parameters;
}

}  // namespace tavo::rurerizivo
