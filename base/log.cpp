#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <shared_mutex>

namespace tavo::base::log {
namespace {

struct Directive {
    std::string target;  // empty: the default
    Level level;
};

struct State {
    std::shared_mutex mu;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<Directive> directives{{"", Level::Warn}};
    bool stderr_enabled = true;
    // The most verbose level any directive lets through: a fast negative check.
    std::atomic<int> min_level{static_cast<int>(Level::Warn)};
};

State& state() {
    static State* s = new State();  // never destroyed: logging works during static teardown
    return *s;
}

thread_local std::string t_thread_name;
thread_local std::vector<std::string> t_spans;

bool target_matches(std::string_view target, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

void write_stderr(const Record& r) {
    std::string line =
        fmt::format("{} {:5} {}", format_rfc3339(r.time, true), level_name(r.level), r.target);
    if (!r.span_path.empty()) line += fmt::format(" {{{}}}", r.span_path);
    line += ": ";
    line += r.message;
    for (const auto& [k, v] : r.fields) line += fmt::format(" {}={}", k, v);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Off:
            return "OFF";
    }
    return "?";
}

Result<Level> parse_level(std::string_view text) {
    std::string t(text);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == "trace") return Level::Trace;
    if (t == "debug") return Level::Debug;
    if (t == "info") return Level::Info;
    if (t == "warn" || t == "warning") return Level::Warn;
    if (t == "error") return Level::Error;
    if (t == "off") return Level::Off;
    return Error::format("unknown log level '{}'", text);
}

void add_sink(std::shared_ptr<Sink> sink) {
    std::unique_lock lock(state().mu);
    state().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    std::unique_lock lock(state().mu);
    auto& v = state().sinks;
    v.erase(std::remove(v.begin(), v.end(), sink), v.end());
}

void set_stderr_enabled(bool enabled) {
    std::unique_lock lock(state().mu);
    state().stderr_enabled = enabled;
}

void flush() {
    std::shared_lock lock(state().mu);
    for (const auto& s : state().sinks) s->flush();
    std::fflush(stderr);
}

Result<void> set_filter(std::string_view text) {
    std::vector<Directive> out;
    std::vector<std::string> bad;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = text.substr(start, end - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) {
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                if (auto lvl = parse_level(item)) {
                    out.push_back({"", *lvl});
                } else if (item.find_first_of(" \t") == std::string_view::npos) {
                    // A bare target turns everything on for it.
                    out.push_back({std::string(item), Level::Trace});
                } else {
                    bad.emplace_back(item);
                }
            } else {
                auto lvl = parse_level(item.substr(eq + 1));
                if (lvl) {
                    out.push_back({std::string(item.substr(0, eq)), *lvl});
                } else {
                    bad.emplace_back(item);
                }
            }
        }
        start = end + 1;
    }
    if (std::none_of(out.begin(), out.end(), [](const Directive& d) { return d.target.empty(); })) {
        out.insert(out.begin(), Directive{"", Level::Warn});
    }
    // Longest target first, so the most specific directive wins.
    std::stable_sort(out.begin(), out.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    int min_level = static_cast<int>(Level::Off);
    for (const auto& d : out) min_level = std::min(min_level, static_cast<int>(d.level));
    {
        std::unique_lock lock(state().mu);
        state().directives = std::move(out);
        state().min_level.store(min_level);
    }
    if (!bad.empty()) {
        std::string joined;
        for (const auto& b : bad) joined += (joined.empty() ? "" : ", ") + b;
        return Error::format("invalid log filter directive(s): {}", joined);
    }
    return {};
}

void reset_filter() { (void)set_filter("warn"); }

bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) < state().min_level.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(state().mu);
    for (const auto& d : state().directives) {
        if (target_matches(target, d.target)) return level >= d.level && level != Level::Off;
    }
    return false;
}

void write(Level level, std::string_view target, std::string message,
           std::vector<std::pair<std::string, std::string>> fields) {
    Record r;
    r.time = now_utc();
    r.level = level;
    r.target = std::string(target);
    r.message = std::move(message);
    r.span_path = current_span_path();
    r.thread_name = t_thread_name;
    r.fields = std::move(fields);
    std::shared_lock lock(state().mu);
    if (state().stderr_enabled) write_stderr(r);
    for (const auto& s : state().sinks) s->write(r);
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }
const std::string& thread_name() { return t_thread_name; }

Span::Span(std::string name) { t_spans.push_back(std::move(name)); }
Span::~Span() {
    if (!t_spans.empty()) t_spans.pop_back();
}

std::string current_span_path() {
    std::string out;
    for (const auto& s : t_spans) {
        if (!out.empty()) out += ':';
        out += s;
    }
    return out;
}

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(mu_);
    records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mu_);
    return records_;
}

bool CaptureSink::contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

bool CaptureSink::contains(Level level, std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
        return r.level == level && r.message.find(text) != std::string::npos;
    });
}

std::size_t CaptureSink::count(Level level) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        records_.begin(), records_.end(), [&](const Record& r) { return r.level == level; }));
}

void CaptureSink::clear() {
    std::lock_guard lock(mu_);
    records_.clear();
}

ScopedCapture::ScopedCapture(Level level) : sink_(std::make_shared<CaptureSink>()) {
    (void)set_filter(std::string(level_name(level)));
    add_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
    remove_sink(sink_);
    reset_filter();
}

}  // namespace tavo::base::log
