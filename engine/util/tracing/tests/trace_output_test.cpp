/*
 * Checks the two trace outputs: JSON files in a folder for Chrome tracing, and a single binary
 * file for Perfetto. Some tests attach a step to the logger through TraceSink, so that spans and
 * records from real threads reach it; others write a record to the step directly. The result is
 * then read back from disk, with JSON parsed by the library and the Perfetto packets by a small
 * protobuf reader in the second half. start_trace_output and flush_trace_output share one current
 * output, so a new start finishes the previous Chrome file.
 */
#include "engine/util/tracing/trace_output.hpp"

#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/util/tracing/tests/test_util.hpp"
#include "engine/util/tracing/tracing.hpp"

namespace tavo::engine::util::tracing {
namespace {

using base::log::Level;
using base::log::ScopedCapture;
using base::log::Span;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Compared with the call site stored in the events, so it must change if this source is moved or
// renamed.
constexpr const char* kThisFile = "engine/util/tracing/tests/trace_output_test.cpp";

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path());
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// Parses a trace file; every event line must also keep its keys in alphabetical order.
json parse_trace(const std::filesystem::path& file) {
    const std::string text = read_file(file);
    // These checks are EXPECT because the ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(text.starts_with("[\n")) << text;
    EXPECT_TRUE(text.ends_with("\n]")) << text;
    // Drops the two bytes at each end, "[\n" and "\n]". An empty trace, "[\n\n]", leaves an empty
    // body and skips the loop.
    std::string body = text.substr(2, text.size() - 4);
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find(",\n", start);
        // The last event has no comma after it, so it runs to the end of the body; start then
        // lands past the end and the loop stops.
        if (end == std::string::npos) end = body.size();
        // ordered_json keeps the keys as written. The plain json type sorts them, which would make
        // the check below pass for any order.
        const auto event = nlohmann::ordered_json::parse(body.substr(start, end - start));
        std::vector<std::string> keys;
        for (const auto& [k, v] : event.items()) keys.push_back(k);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << event.dump();
        start = end + 2;
    }
    // Parsing the whole text as well proves that the lines form one valid array, for instance
    // without a trailing comma.
    return json::parse(text);
}

// The scoped capture sets the filter; the step receives what passes it.
class TraceSink {
  public:
    // capture_ is declared first, so the filter is in place before the sink is added.
    TraceSink(std::shared_ptr<base::log::Sink> sink, Level level)
        : capture_(level), sink_(std::move(sink)) {
        base::log::add_sink(sink_);
    }
    // Runs before the members are destroyed, so the sink is detached while the filter still holds.
    ~TraceSink() { base::log::remove_sink(sink_); }

  private:
    ScopedCapture capture_;
    std::shared_ptr<base::log::Sink> sink_;
};

TEST(ChromeTraceTest, WritesACompleteArrayOfThreadSpanAndRecordEvents) {
    TempDir dir;
    // Neither of the two folder levels exists yet; start has to create both.
    const auto folder = dir / "traces/nested";
    auto step = ChromeTraceStep::start(folder);
    ASSERT_TRUE(step.ok()) << step.error().chain();
    ASSERT_EQ(files_in(folder).size(), 1u);
    EXPECT_TRUE(std::regex_match((*step)->file().filename().string(),
                                 std::regex("tavo_ai-tracing-[0-9a-f]{32}\\.json")));
    std::uint32_t record_line = 0;
    std::uint32_t outer_line = 0;
    {
        TraceSink sink(*step, Level::Info);
        std::thread named([&] {
            base::log::set_thread_name("request-pool-0");
            // The span must stay on the very next line. Anything put between, even a comment,
            // makes the expected line number wrong; the same goes for record_line below.
            outer_line = __LINE__ + 1;
            Span outer(Level::Info, "tavo_revera_engin::lib", "build_routes", {{"k", "v"}});
            {
                Span inner(Level::Info, "tavo_ai_db", "open_db");
                record_line = __LINE__ + 1;
                TAVO_INFO("tavo_ai_db", "opened {}", "data.db");
            }
            TAVO_DEBUG("tavo_ai_db", "below the filter");
        });
        // Joining each thread before the next one starts fixes the order of events. Threads are
        // numbered by their first event, so this one is 0, the unnamed one 1 and the test's own
        // thread 2.
        named.join();
        std::thread unnamed([] { TAVO_WARN("tavo_revera_engin::scan", "warned"); });
        unnamed.join();
        // Held by pointer so that the span can be closed at a chosen moment, after the trace is
        // finished.
        auto left_open = std::make_unique<Span>(Level::Info, "tavo_revera_engin::lib", "serve");
        (*step)->finish();
        left_open.reset();  // after finishing: dropped
    }
    const json events = parse_trace((*step)->file());
    // Six events come from the named thread (its name, two begins, one record, two ends), two from
    // the unnamed one and two from this thread. The debug record and the late span end add none.
    ASSERT_EQ(events.size(), 10u) << events.dump(1);

    EXPECT_EQ(events[0], json::parse(R"({"args":{"name":"request-pool-0"},"name":"thread_name",
                                          "ph":"M","pid":1,"tid":0})"));
    const auto& b_outer = events[1];
    EXPECT_EQ(b_outer["ph"], "b");
    EXPECT_EQ(b_outer["name"], "build_routes");
    EXPECT_EQ(b_outer["cat"], "tavo_revera_engin::lib");
    EXPECT_EQ(b_outer[".file"], kThisFile);
    EXPECT_EQ(b_outer[".line"], outer_line);
    EXPECT_EQ(b_outer["tid"], 0);
    EXPECT_EQ(b_outer["pid"], 1);
    EXPECT_FALSE(b_outer.contains("args"));  // field values are not written
    // Nested spans carry the id of their outermost span, which ties the begin and end events of
    // one tree together. The unrelated "serve" span at the end must have another id.
    const auto tree = b_outer["id"];
    EXPECT_EQ(events[2]["ph"], "b");
    EXPECT_EQ(events[2]["name"], "open_db");
    EXPECT_EQ(events[2]["id"], tree);
    const auto& record = events[3];
    // Comparing the whole object also catches unexpected extra keys. The time cannot be known
    // beforehand, so it is copied from the event itself.
    EXPECT_EQ(record, json({{".file", kThisFile},
                            {".line", record_line},
                            {"cat", "tavo_ai_db"},
                            {"name", fmt::format("event {}:{}", kThisFile, record_line)},
                            {"ph", "i"},
                            {"pid", 1},
                            {"s", "t"},
                            {"tid", 0},
                            {"ts", record["ts"]}}));
    EXPECT_EQ(events[4]["ph"], "e");
    EXPECT_EQ(events[4]["name"], "open_db");
    EXPECT_EQ(events[4]["id"], tree);
    EXPECT_EQ(events[5]["ph"], "e");
    EXPECT_EQ(events[5]["name"], "build_routes");
    EXPECT_GE(events[5]["ts"].get<double>(), b_outer["ts"].get<double>());
    EXPECT_GE(b_outer["ts"].get<double>(), 0.0);

    // An unnamed thread is named by its number.
    EXPECT_EQ(events[6]["ph"], "M");
    EXPECT_EQ(events[6]["args"]["name"], "1");
    EXPECT_EQ(events[7]["ph"], "i");
    EXPECT_EQ(events[7]["tid"], 1);
    EXPECT_EQ(events[7]["cat"], "tavo_revera_engin::scan");

    // A span still open at the end has its "b" event only.
    EXPECT_EQ(events[8]["ph"], "M");
    EXPECT_EQ(events[8]["tid"], 2);
    EXPECT_EQ(events[9]["ph"], "b");
    EXPECT_EQ(events[9]["name"], "serve");
    EXPECT_NE(events[9]["id"], tree);
}

TEST(ChromeTraceTest, TheFilterDecidesWhatIsTraced) {
    TempDir dir;
    auto step = ChromeTraceStep::start(dir.path());
    ASSERT_TRUE(step.ok());
    {
        TraceSink sink(*step, Level::Warn);
        Span info_span(Level::Info, "tavo_revera_engin::scan", "scan_project");
        TAVO_INFO("tavo_revera_engin::scan", "info record");
        TAVO_WARN("tavo_revera_engin::scan", "warn record");
    }
    (*step)->finish();
    const json events = parse_trace((*step)->file());
    // The info span and info record are below the filter, which leaves the thread's name event and
    // the warning.
    ASSERT_EQ(events.size(), 2u) << events.dump(1);
    EXPECT_EQ(events[0]["ph"], "M");
    EXPECT_EQ(events[1]["ph"], "i");
}

TEST(ChromeTraceTest, EveryStartAddsAFileToTheFolder) {
    TempDir dir;
    const auto folder = dir / "run.json";  // a folder, whatever its name looks like
    for (int i = 0; i < 2; ++i) {
        auto step = ChromeTraceStep::start(folder);
        ASSERT_TRUE(step.ok());
        (*step)->finish();
        (*step)->finish();  // a second finish changes nothing
    }
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    const auto files = files_in(folder);
    // Both runs keep their own file, so a later start must not overwrite an earlier trace.
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) EXPECT_EQ(read_file(f), "[\n\n]");
    EXPECT_TRUE(json::parse(read_file(files[0])).empty());
}

TEST(ChromeTraceTest, FoldersAndFilesThatCannotBeCreatedStopStartUp) {
    TempDir dir;
    // A regular file in the place of a parent folder makes creating the folder fail.
    write_file(dir / "plain-file", "x");
    auto no_folder = ChromeTraceStep::start(dir / "plain-file/traces");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error().message(),
              "Failed to create directory for chrome tracing reports.");
    // The folder already exists here, so that step passes and creating the file is what fails.
    auto no_file = ChromeTraceStep::start("/proc");  // a folder nobody can create files in
    ASSERT_FALSE(no_file.ok());
    EXPECT_EQ(no_file.error().message(), "Failed to create trace file.");
}

TEST(ChromeTraceTest, FlushTraceOutputFinishesTheFileOnce) {
    TempDir dir;
    auto first = start_trace_output(dir / "first");
    ASSERT_TRUE(first.ok());
    // This record goes straight to the steps, without the logger or its filter.
    base::log::Record r;
    r.target = "tavo_revera_engin";
    r.file = "engine/lib/run.cpp";
    r.line = 9;
    (*first)->write(r);
    // A second set-up finishes the file of the first.
    auto second = start_trace_output(dir / "second");
    ASSERT_TRUE(second.ok());
    const auto first_file = files_in(dir / "first").at(0);
    // Nothing has finished the first output explicitly, so a complete array here shows that the
    // second start did it.
    const json first_events = parse_trace(first_file);
    ASSERT_EQ(first_events.size(), 2u);
    EXPECT_EQ(first_events[1]["name"], "event engine/lib/run.cpp:9");

    (*second)->write(r);
    flush_trace_output();
    const json second_events = parse_trace(files_in(dir / "second").at(0));
    EXPECT_EQ(second_events.size(), 2u);
    (*second)->write(r);  // after the flush: dropped
    // With the output already finished, another flush must leave the file as it is: one name event
    // and one record.
    flush_trace_output();
    EXPECT_EQ(parse_trace(files_in(dir / "second").at(0)).size(), 2u);
}

// --- Perfetto -----------------------------------------------------------------------------

struct ProtoField {
    // One decoded protobuf field. Depending on the wire type either value or bytes is filled, and
    // the other keeps its default.
    std::uint32_t number = 0;
    std::uint64_t value = 0;  // varint fields
    std::string bytes;        // length-delimited fields
};

// Reads a base-128 number and moves the caller's view past it. Each byte adds seven bits, lowest
// group first, and a set high bit means more follow: AC 02 gives 44 + (2 << 7) = 300. Input that
// ends before the last byte throws.
std::uint64_t read_varint(std::string_view& in) {
    std::uint64_t v = 0;
    for (int shift = 0; !in.empty(); shift += 7) {
        const auto b = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return v;
    }
    throw std::runtime_error("truncated varint");
}

// Splits one message level into its fields. Nested messages and strings look the same on the wire,
// so they stay as raw bytes and the caller decodes those it knows to be messages. A multimap keeps
// equal keys in insertion order, so repeated packets stay in file order.
std::multimap<std::uint32_t, ProtoField> decode(std::string_view in) {
    std::multimap<std::uint32_t, ProtoField> out;
    while (!in.empty()) {
        const auto key = read_varint(in);
        ProtoField f;
        // The low three bits of the key are the wire type and the rest is the field number: 0x0A
        // is field 1, length-delimited.
        f.number = static_cast<std::uint32_t>(key >> 3);
        if ((key & 7) == 0) {
            f.value = read_varint(in);
        } else if ((key & 7) == 2) {
            const auto len = read_varint(in);
            // Needed because substr would silently shorten the field instead of reporting the
            // missing bytes.
            if (len > in.size()) throw std::runtime_error("truncated field");
            f.bytes = std::string(in.substr(0, len));
            in.remove_prefix(len);
        } else {
            throw std::runtime_error("unexpected wire type");
        }
        out.emplace(f.number, f);
    }
    return out;
}

TEST(PerfettoTraceTest, WritesTrackDescriptorsAndBalancedSlices) {
    TempDir dir;
    const auto path = dir / "engine.pftrace";
    // Old content that the new trace must replace; the last check looks for its remains.
    write_file(path, "left over from the last run");
    auto step = start_trace_output(path);
    ASSERT_TRUE(step.ok()) << step.error().chain();
    {
        TraceSink sink(*step, Level::Info);
        std::thread worker([] {
            base::log::set_thread_name("ml-pool-0");
            Span outer(Level::Info, "tavo_revera_engin::scan", "scan_project");
            Span inner(Level::Info, "tavo_revera_engin::scan", "assess");
            TAVO_WARN("tavo_revera_engin::scan", "slow");
        });
        worker.join();
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(path));

    // Read while step is still alive and without a call to flush_trace_output, so the packets must
    // already be in the file.
    const auto trace = decode(read_file(path));
    ASSERT_FALSE(trace.empty());
    std::map<std::uint64_t, std::string> thread_names;  // track uuid -> name
    std::uint64_t process_track = 0;
    std::vector<std::pair<std::uint64_t, std::string>> events;  // (type, name)
    std::map<std::uint64_t, int> depth;
    for (const auto& [number, packet_field] : trace) {
        ASSERT_EQ(number, 1u);  // Trace.packet
        const auto packet = decode(packet_field.bytes);
        if (auto d = packet.find(60); d != packet.end()) {
            const auto track = decode(d->second.bytes);
            const auto uuid = track.find(1)->second.value;
            // Only the process track has field 3. It must come before the thread tracks, since
            // their parent is compared with the value found so far.
            if (track.count(3)) process_track = uuid;
            if (auto t = track.find(4); t != track.end()) {
                EXPECT_EQ(track.find(5)->second.value, process_track);
                thread_names[uuid] = decode(t->second.bytes).find(5)->second.bytes;
            }
        }
        if (auto e = packet.find(11); e != packet.end()) {
            ASSERT_TRUE(packet.count(8));  // timestamp
            const auto event = decode(e->second.bytes);
            const auto type = event.find(9)->second.value;
            const auto track = event.find(11)->second.value;
            // Packets are visited in file order, so this fails if an event precedes the
            // description of its track.
            ASSERT_TRUE(thread_names.count(track)) << "event before its track";
            const auto name = event.count(23) ? event.find(23)->second.bytes : std::string();
            events.emplace_back(type, name);
            // Type 1 opens a slice and type 2 closes one. The depth here goes 1, 2, 1, 0; a value
            // below zero would mean an end without a begin.
            if (type == 1) ++depth[track];
            if (type == 2) {
                ASSERT_GE(--depth[track], 0);
            }
            // End events are exempt from the category check; they close the innermost open slice
            // of their track.
            if (type != 2) {
                EXPECT_EQ(event.find(22)->second.bytes, "tavo_revera_engin::scan");
            }
        }
    }
    EXPECT_NE(process_track, 0u);
    ASSERT_EQ(thread_names.size(), 1u);
    EXPECT_EQ(thread_names.begin()->second, "ml-pool-0");
    // Two begins, the record, then two ends. The test's own thread logs nothing, so the worker's
    // is the only thread track.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], std::make_pair(std::uint64_t{1}, std::string("scan_project")));
    EXPECT_EQ(events[1], std::make_pair(std::uint64_t{1}, std::string("assess")));
    EXPECT_EQ(events[2].first, 3u);
    EXPECT_TRUE(events[2].second.starts_with("event " + std::string(kThisFile) + ":"));
    EXPECT_EQ(events[3].first, 2u);
    EXPECT_EQ(events[4].first, 2u);
    for (const auto& [track, d] : depth) EXPECT_EQ(d, 0);
    EXPECT_EQ(read_file(path).find("left over"), std::string::npos);
}

TEST(PerfettoTraceTest, AFileThatCannotBeCreatedIsAnError) {
    TempDir dir;
    // Unlike the folder for Chrome traces, a missing parent folder is not created for a Perfetto
    // file.
    EXPECT_FALSE(start_trace_output(dir / "missing/engine.pftrace").ok());
}

}  // namespace
}  // namespace tavo::engine::util::tracing
