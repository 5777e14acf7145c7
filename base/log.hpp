#pragma once
// Logging facade: records carry a target (the module path, e.g. "tavo_ai_db::backup"),
// a level, a message and the span path of the calling thread. Sinks receive whole
// records; the level filter works per target, as in "warn,tavo_ai_db=debug".

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"

namespace tavo::base::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
Result<Level> parse_level(std::string_view text);

struct Record {
    Timestamp time;
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::string span_path;  // "outer:inner", empty outside spans
    std::string thread_name;
    std::vector<std::pair<std::string, std::string>> fields;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    virtual void flush() {}
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
// Replaces the default stderr sink (e.g. once the log file is set up).
void set_stderr_enabled(bool enabled);
void flush();

// Sets the per-target filter. Directives are comma-separated: a bare level is the
// default, "target=level" sets a target and every target below it ("a::b" is below "a").
// An unreadable directive is reported in the returned error and the rest still apply.
Result<void> set_filter(std::string_view directives);
// The default filter is "warn".
void reset_filter();
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string message,
           std::vector<std::pair<std::string, std::string>> fields = {});

// The name records show for the calling thread (pools set it for their workers).
void set_thread_name(std::string name);
const std::string& thread_name();

// A span is open from its construction to its destruction on the calling thread.
class Span {
  public:
    explicit Span(std::string name);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
};
std::string current_span_path();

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

// Installs a CaptureSink for the lifetime of the object and lowers the filter to
// `level` so that the records under test are not filtered out.
class ScopedCapture {
  public:
    explicit ScopedCapture(Level level = Level::Trace);
    ~ScopedCapture();
    CaptureSink& sink() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

  private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace tavo::base::log

#define TAVO_LOG(level, target, ...)                                             \
    do {                                                                         \
        if (::tavo::base::log::enabled(level, target))                           \
            ::tavo::base::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
    } while (0)
#define TAVO_TRACE(target, ...) TAVO_LOG(::tavo::base::log::Level::Trace, target, __VA_ARGS__)
#define TAVO_DEBUG(target, ...) TAVO_LOG(::tavo::base::log::Level::Debug, target, __VA_ARGS__)
#define TAVO_INFO(target, ...) TAVO_LOG(::tavo::base::log::Level::Info, target, __VA_ARGS__)
#define TAVO_WARN(target, ...) TAVO_LOG(::tavo::base::log::Level::Warn, target, __VA_ARGS__)
#define TAVO_ERROR(target, ...) TAVO_LOG(::tavo::base::log::Level::Error, target, __VA_ARGS__)
