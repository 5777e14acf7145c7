// The strict readers over the same generated texts: a listing document of resources (the
// shape of request bodies and service replies), a text of numbers, a text of long strings
// with escapes and UTF-8, and a wide object; and the syntax reader under them alone. The peer is
// the JSON library's own parse of the same text, which checks neither bounds nor repeated members.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_syntax.hpp"
#include "base/json_tree.hpp"

namespace {

using namespace tavo::base;

// Every field derives from the index, so each run measures the same text.
std::string listing(std::size_t resources) {
    std::string s = R"({"data":[)";
    for (std::size_t i = 0; i < resources; ++i) {
        if (i > 0) s += ',';
        // Doubled braces are fmt's escape for one literal brace. The day is 1 + i % 9, so it stays
        // a single digit behind the literal 0; exposure runs from -12.5 (i = 0) to 14.5 (i = 999),
        // which brings in negative fractions.
        s += fmt::format(
            R"({{"type":"asset","id":"{:032x}","attributes":{{"file_name":"IMG_{:05}.CR3",)"
            R"("rating":{},"picked":{},"captured_at":"2026-06-0{}T14:{:02}:{:02}Z",)"
            R"("exposure":{:.4f},"tags":["wedding","ceremony","guest {}"],"note":null}},)"
            R"("relationships":{{"project":{{"data":{{"type":"project","id":"p1"}}}}}}}})",
            i * 2654435761u, i, i % 6, i % 2 == 0 ? "true" : "false", 1 + i % 9, i % 60, i % 59,
            static_cast<double>(i % 1000) / 37.0 - 12.5, i % 40);
    }
    // Plain concatenation, not fmt, so these two braces are literal: one closes meta, the other
    // the document.
    s += R"(],"meta":{"total":)" + std::to_string(resources) + "}}";
    return s;
}

std::string numbers(std::size_t count) {
    std::string s = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) s += ',';
        // Cycles through three spellings of a number: 0, -1, 2.000246e+00 for the first three
        // elements.
        if (i % 3 == 0) {
            s += std::to_string(i * 7919);
        } else if (i % 3 == 1) {
            s += "-" + std::to_string(i);
        } else {
            s += fmt::format("{:.6e}", static_cast<double>(i) * 1.000123);
        }
    }
    return s + "]";
}

std::string strings(std::size_t count) {
    std::string s = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) s += ',';
        s += R"("Lễ cưới ở Đà Lạt, ảnh số )" + std::to_string(i) +
             R"( \"chọn\"\n\tvà \u00e9\u4e2d\ud83d\ude00 – a longer plain run of text here")";
    }
    return s + "]";
}

// One object with many members; the index in each key keeps the keys distinct, so a reader that
// refuses repeated members accepts it.
std::string wide(std::size_t members) {
    std::string s = "{";
    for (std::size_t i = 0; i < members; ++i) {
        if (i > 0) s += ',';
        s += fmt::format(R"("photo_{}":{{"stars":{},"label":"x"}})", i, i % 6);
    }
    return s + "}";
}

// The first call builds all four texts, whichever is asked for, and they then live until the
// program ends, so the returned reference stays valid. `which` must be 0 to 3; it is not checked.
const std::string& input(int which) {
    static const std::string texts[] = {listing(4000), numbers(100000), strings(20000),
                                        wide(20000)};
    return texts[which];
}

// In the same order as the texts in input(), since one index picks from both.
const char* const kNames[] = {"listing", "numbers", "strings", "wide"};

// The first limit follows the length of the text being read, so inputs of different sizes need no
// settings of their own.
constexpr json::ReadLimits limits_for(std::size_t size) { return {size, 256}; }

// Called after the timed loop, when iterations() is the full count: 10 passes over a text of
// 1,000,000 bytes report 10,000,000 bytes.
void finish(benchmark::State& state, int which) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input(which).size()));
    state.SetLabel(kNames[which]);
}

// The text is fetched before the loop, so generating it is not timed. The result is local to the
// loop body, so destroying it is timed along with reading.
void BM_Read(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& text = input(which);
    for (auto _ : state) {
        auto value = json::read(text, limits_for(text.size()));
        // Marks the run as failed, so that a refusal is not taken for a quick read.
        if (!value.ok()) state.SkipWithError(value.error().message().c_str());
        benchmark::DoNotOptimize(value);
    }
    finish(state, which);
}

// The loop matches BM_Read's apart from the reader called, so the two times can be compared
// directly.
void BM_ReadOrdered(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& text = input(which);
    for (auto _ : state) {
        auto value = json::read_ordered(text, limits_for(text.size()));
        if (!value.ok()) state.SkipWithError(value.error().message().c_str());
        benchmark::DoNotOptimize(value);
    }
    finish(state, which);
}

// Again the same texts and limits, here with read_tree's result built and destroyed in each pass.
void BM_ReadTree(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& text = input(which);
    for (auto _ : state) {
        auto tree = json::read_tree(text, limits_for(text.size()));
        if (!tree.ok()) state.SkipWithError(tree.error().message().c_str());
        benchmark::DoNotOptimize(tree);
    }
    finish(state, which);
}

// The syntax alone, every event dropped: what each form pays before it builds anything.
struct Discard {
    bool on_null(std::size_t) { return true; }
    bool on_bool(bool, std::size_t) { return true; }
    // Passing the pointer to DoNotOptimize makes the text count as used, so the compiler cannot
    // drop the work of producing it; strings and keys are treated alike.
    bool on_number(std::string_view text, bool, std::size_t) {
        benchmark::DoNotOptimize(text.data());
        return true;
    }
    bool on_string(std::string& text, std::size_t) {
        benchmark::DoNotOptimize(text.data());
        return true;
    }
    bool on_begin_object(std::size_t) { return true; }
    bool on_end_object(std::size_t) { return true; }
    bool on_begin_array(std::size_t) { return true; }
    bool on_end_array(std::size_t) { return true; }
    bool on_key(std::string& key, std::size_t) {
        benchmark::DoNotOptimize(key.data());
        return true;
    }
    bool on_colon(std::size_t) { return true; }
};

void BM_SyntaxOnly(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& text = input(which);
    for (auto _ : state) {
        // Each pass starts from fresh state. Both objects are declared before the reader that is
        // given them, so they outlive it.
        json::Lines lines;
        Discard discard;
        json::SyntaxReader<Discard> reader(text, {}, discard, lines);
        if (reader.run() != json::SyntaxOutcome::Read) state.SkipWithError("refused");
    }
    finish(state, which);
}

// The listing's resources handed out one at a time, as a request body is read.
void BM_ReadStreaming(benchmark::State& state) {
    const std::string& text = input(0);
    // Names the listing's top-level array, which is why this benchmark is fixed to input 0: the
    // other texts have no "data" member.
    const std::vector<std::string_view> streamed{"data"};
    std::size_t handed = 0;
    for (auto _ : state) {
        auto value = json::read_streaming(
            text, limits_for(text.size()), streamed,
            [&](std::string_view, std::optional<std::size_t>, nlohmann::json&& element) {
                // The element is neither moved from nor stored, so nothing piles up from one
                // element to the next.
                benchmark::DoNotOptimize(element);
                ++handed;
                return Result<void>();
            });
        if (!value.ok()) state.SkipWithError(value.error().message().c_str());
        benchmark::DoNotOptimize(value);
    }
    benchmark::DoNotOptimize(handed);
    finish(state, 0);
}

// There is no error branch because parse() throws on malformed text by default.
void BM_LibraryParse(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& text = input(which);
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    finish(state, which);
}

// DenseRange includes both ends, so this runs once for each of 0, 1, 2 and 3, the indexes of
// input() and kNames; a further text needs the upper bound raised in each registration.
BENCHMARK(BM_Read)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOrdered)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTree)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntaxOnly)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
// Takes no range, as the function never reads state.range(0).
BENCHMARK(BM_ReadStreaming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryParse)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
