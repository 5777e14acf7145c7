/*
 * Checks the text form of log lines by comparing timestamps, values, keys and whole lines with
 * exact strings. The tests call the formatting functions directly, so neither the logger nor a
 * file takes part. Small builders below assemble timestamps, records and spans, and the whole-line
 * tests hand these to format_line together with an explicit time.
 */
#include "engine/util/tracing/line_format.hpp"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

namespace tavo::engine::util::tracing {
namespace {

using namespace std::chrono;
using base::log::Fields;
using base::log::Level;
using base::log::Record;
using base::log::SpanData;

// Adding the days to the nanoseconds yields a nanosecond count, so a fraction as small as 1 ns
// survives into the formatted text.
base::Timestamp at(sys_days day, nanoseconds since_midnight) {
    return base::Timestamp(day.time_since_epoch() + since_midnight);
}

TEST(LineFormatTest, TimestampsDropTrailingZerosOfTheFraction) {
    const auto day = sys_days{2025y / March / 4};
    const auto base_time = hours(10) + minutes(11) + seconds(12);
    struct Case {
        nanoseconds fraction;
        const char* text;
    };
    // Only zeros at the end of the fraction go: 40'500 microseconds is .040500000, which keeps its
    // leading zero and becomes .0405. A zero fraction loses the decimal point as well.
    for (const auto& c : {Case{microseconds(40'500), "2025-03-04T10:11:12.0405Z"},
                          Case{nanoseconds(0), "2025-03-04T10:11:12Z"},
                          Case{milliseconds(500), "2025-03-04T10:11:12.5Z"},
                          Case{nanoseconds(1), "2025-03-04T10:11:12.000000001Z"},
                          Case{nanoseconds(123'456'789), "2025-03-04T10:11:12.123456789Z"}}) {
        EXPECT_EQ(format_timestamp(at(day, base_time + c.fraction)), c.text);
    }
    EXPECT_EQ(format_timestamp(
                  at(sys_days{1999y / December / 31}, hours(23) + minutes(59) + seconds(59))),
              "1999-12-31T23:59:59Z");
}

TEST(LineFormatTest, ValuesAreQuotedOnlyWhenTheyMustBe) {
    struct Case {
        std::string value;
        std::string written;
    };
    // A space, an equals sign, a double quote or a control character forces quotes, while plain
    // letters such as é do not. Escapes apply only inside quotes, so the apostrophe in "it's here"
    // gets a backslash and the one in "it's" stays bare. The NUL case passes its length because a
    // plain C string would end at the zero byte.
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"it's", "it's"},  // a single quote alone needs no quotes
        {"a=b", R"("a=b")"},
        {"two words", R"("two words")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"it's here", R"("it\'s here")"},
        {"back\\slash x", R"("back\\slash x")"},
        {"line\nbreak", R"("line\nbreak")"},
        {"cr\rtab\t", R"("cr\rtab\t")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"del\x7f and more", R"("del\u{7f} and more")"},
        {"zero\u200bwidth space", R"("zero\u{200b}width space")"},
        {"caf\u00e9 au lait", "\"caf\u00e9 au lait\""},
        {"caf\u00e9", "caf\u00e9"},
        {"bad \xff byte", "\"bad \uFFFD byte\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_value(out, c.value);
        EXPECT_EQ(out, c.written) << c.value;
    }
}

TEST(LineFormatTest, KeysLoseCharactersThatWouldBreakThePair) {
    std::string out;
    // Offending characters are removed, not escaped or replaced: the space, quote, equals sign,
    // newline and DEL vanish, while the dot stays.
    append_key(out, "re q\"u=est\n.id\x7f");
    EXPECT_EQ(out, "request.id");
}

Record record(Level level, std::string target, std::string message) {
    Record r;
    r.level = level;
    r.target = std::move(target);
    r.message = std::move(message);
    return r;
}

std::shared_ptr<const SpanData> span(std::string name, Fields fields = {}) {
    auto s = std::make_shared<SpanData>();
    s->name = std::move(name);
    s->fields = std::move(fields);
    return s;
}

TEST(LineFormatTest, LinesCarryPairsInTheirFixedOrder) {
    const auto now = at(sys_days{2025y / March / 4},
                        hours(10) + minutes(11) + seconds(12) + microseconds(40'500));
    const std::string ts = "ts=2025-03-04T10:11:12.0405Z";

    auto setup =
        record(Level::Info, "tavo_revera_engin::util::tracing", "Initialized log count tracking");
    setup.file = "engine/util/tracing/tracing.cpp";  // the call site is not written
    setup.line = 12;
    setup.thread_name = "main";
    // A record without spans has no span or span_path pair, and the thread name set above is left
    // out too.
    EXPECT_EQ(format_line(setup, now, false),
              ts + " level=info target=tavo_revera_engin::util::tracing "
                   "message=\"Initialized log count tracking\"\n");

    auto scan = record(Level::Debug, "tavo_revera_engin::scan", "opened");
    scan.fields = {{"path", "/photos/a b.CR3"}, {"count", "3"}};
    // Spans run from outermost to innermost: the last one gives span=, and all of them joined by >
    // give span_path=. The record's own fields come first, then the span fields, outer span before
    // inner.
    scan.spans = {span("scan_project", {{"project", "p1"}}), span("open_file", {{"asset", "x=y"}})};
    EXPECT_EQ(
        format_line(scan, now, false),
        ts + " level=debug target=tavo_revera_engin::scan span=open_file "
             "span_path=scan_project>open_file message=opened path=\"/photos/a b.CR3\" count=3 "
             "project=p1 asset=\"x=y\"\n");

    for (const auto& [level, text] :
         {std::pair{Level::Trace, "trace"}, std::pair{Level::Warn, "warn"},
          std::pair{Level::Error, "error"}}) {
        EXPECT_EQ(format_line(record(level, "t", "m"), now, false),
                  ts + " level=" + text + " target=t message=m\n");
    }
}

TEST(LineFormatTest, ColourOnlyDecoratesTheSameLine) {
    auto r = record(Level::Warn, "tavo_revera_engin::scan", "disk almost full");
    r.spans = {span("scan_project")};
    // The current time will do here, since both renderings get the same value and are compared
    // only with each other.
    const auto now = base::now_utc();
    const auto plain = format_line(r, now, false);
    const auto coloured = format_line(r, now, true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[33mwarn"), std::string::npos);
    // Removing the colour sequences must give back the plain line exactly, so colouring may not
    // alter spacing, quoting or order.
    EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
}

}  // namespace
}  // namespace tavo::engine::util::tracing
