#pragma once
// Logging facade: records carry a target (the module path, e.g. "tavo_ai_db::backup"),
// a level, a message, named fields, their call site and the open spans of the calling
// thread. A level filter made of directives decides which records and spans exist at all;
// what passes goes to the process-wide pipeline (installed once by the engine's logging
// set-up) and to any extra sinks (tests).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::base::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
Result<Level> parse_level(std::string_view text);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Secrets never reach a sink: values of fields whose name is (or ends in) "token" or
// "authorization" are replaced by this text when the record or span is made.
inline constexpr std::string_view kRedacted = "[redacted]";
bool is_secret_field(std::string_view name);

// A source file as records carry it: relative to the repository root when the file lies
// below it, otherwise as the compiler named it.
std::string_view relative_source_file(std::string_view file);

// One open span. Spans that the filter rejects are never made.
struct SpanData {
    std::uint64_t id = 0;       // unique in the process, from 1
    std::uint64_t root_id = 0;  // id of the outermost span open on the thread at creation
    std::string name;
    std::string target;
    Level level = Level::Info;
    std::string file;
    std::uint32_t line = 0;
    Fields fields;
};

// The origin of a record that came in through the plain facade (`write_plain`).
struct PlainOrigin {
    std::string target;       // log.target
    std::string module_path;  // log.module_path
    std::string file;         // log.file
    std::uint32_t line = 0;   // log.line
};

struct Record {
    Timestamp time;
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::string span_path;  // "outer>inner", empty outside spans
    std::string thread_name;
    Fields fields;
    std::string file;  // call site
    std::uint32_t line = 0;
    std::optional<PlainOrigin> plain;
    std::vector<std::shared_ptr<const SpanData>> spans;  // open spans, outermost first
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    virtual void span_opened(const SpanData& /*span*/) {}
    virtual void span_closed(const SpanData& /*span*/) {}
    virtual void flush() {}
};

// Extra sinks (tests, tools). They see every record and span that passes the filter.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
// The plain stderr writer that serves until a pipeline is installed.
void set_stderr_enabled(bool enabled);
void flush();

// The process-wide pipeline. It can be installed once; a second call fails and leaves
// the first in place. Installing it turns the stderr writer off.
Result<void> install_pipeline(std::shared_ptr<Sink> pipeline);

// Level filter. Directives are separated by commas (commas inside [...] belong to the
// directive):
//   level                      the default for every target
//   target=level               the target and every target below it ("a::b" is below "a")
//   target                     everything for the target
//   target[span{f=v}]=level    inside an open span named `span` (with the field f = v);
//                              target, span name and fields are each optional
// Levels: trace, debug, info, warn, error, off (any letter case). A record passes when
// the most specific matching directive allows its level: a directive with a span wins
// over one without, then the longer target, then more fields. No matching directive: the
// record does not pass.
struct Directive {
    std::string target;
    std::optional<std::string> span;
    Fields span_fields;
    Level level = Level::Trace;
};
// Fails on the first piece that does not parse, naming every piece that does not.
Result<std::vector<Directive>> parse_directives(std::string_view text);
void set_directives(std::vector<Directive> directives);
std::vector<Directive> directives();
// Parses and applies `text`. If any piece fails to parse, the whole text is discarded,
// the filter becomes "warn" and the error names the bad pieces.
Result<void> set_filter(std::string_view text);
// The default filter is "warn".
void reset_filter();
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string message, Fields fields = {},
           std::source_location where = std::source_location::current());

// The plain facade, for code that reports its own origin (library callbacks): the record
// keeps the origin as log.target, log.module_path, log.file and log.line, and is counted
// per origin. It is filtered like any other record.
void write_plain(Level level, std::string_view target, std::string message,
                 std::string_view module_path, std::string_view file, std::uint32_t line);

// The name records show for the calling thread (pools set it for their workers).
void set_thread_name(std::string name);
const std::string& thread_name();

// A span is open from its construction to its destruction. Instrumented functions open
// one named after the function. A span the filter rejects does nothing.
class Span {
  public:
    // An info span with no target: it passes when the default directive allows info.
    explicit Span(std::string name, std::source_location where = std::source_location::current());
    Span(Level level, std::string_view target, std::string name, Fields fields = {},
         std::source_location where = std::source_location::current());
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    [[nodiscard]] bool active() const { return data_ != nullptr; }

  private:
    std::shared_ptr<const SpanData> data_;
};
// The names of the calling thread's open spans, outermost first, joined by ">".
std::string current_span_path();

// Record counts per (level, log.file, log.line), drained by the analytics session.
// Records without a plain origin count under (level, "", 0).
struct LogCount {
    std::string level;  // "TRACE" ... "ERROR"
    std::string file;
    std::uint32_t line = 0;
    std::uint64_t count = 0;
};
// Creates the table once per process; later calls keep the existing table.
void init_log_counts();
// Adds the record to the table, if the table exists.
void count_record(const Record& record);
// Copies and empties the table: "Log counts not initialized" before `init_log_counts`,
// "Failed to acquire log counts lock" once an update failed half-way.
Result<std::vector<LogCount>> drain_log_counts();

// A sink that keeps records in memory, for tests.
class CaptureSink : public Sink {
  public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    bool contains(std::string_view text) const;  // any message containing text
    bool contains(Level level, std::string_view text) const;
    std::size_t count(Level level) const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

// Installs a CaptureSink for the lifetime of the object and sets the filter to `level`
// so that the records under test are not filtered out; the previous filter comes back
// afterwards.
class ScopedCapture {
  public:
    explicit ScopedCapture(Level level = Level::Trace);
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& sink() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

  private:
    std::shared_ptr<CaptureSink> sink_;
    std::vector<Directive> previous_;
};

}  // namespace tavo::base::log

#define TAVO_LOG(level, target, ...)                                                \
    do {                                                                            \
        if (::tavo::base::log::enabled(level, target))                              \
            ::tavo::base::log::write(level, target, ::fmt::format(__VA_ARGS__), {}, \
                                     ::std::source_location::current());            \
    } while (0)
#define TAVO_TRACE(target, ...) TAVO_LOG(::tavo::base::log::Level::Trace, target, __VA_ARGS__)
#define TAVO_DEBUG(target, ...) TAVO_LOG(::tavo::base::log::Level::Debug, target, __VA_ARGS__)
#define TAVO_INFO(target, ...) TAVO_LOG(::tavo::base::log::Level::Info, target, __VA_ARGS__)
#define TAVO_WARN(target, ...) TAVO_LOG(::tavo::base::log::Level::Warn, target, __VA_ARGS__)
#define TAVO_ERROR(target, ...) TAVO_LOG(::tavo::base::log::Level::Error, target, __VA_ARGS__)
