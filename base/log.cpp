/*
 * Filters log records and spans by directive, then hands what passes to the installed pipeline, or
 * to stderr until there is one, and to the extra sinks. The sinks and the filter are process-wide,
 * each behind its own lock, while open spans sit on a stack per thread. A record copies its
 * thread's open spans when it is made, and a span asks the filter once, when it opens. Sinks are
 * called with none of this file's locks held, on a snapshot of the sink set. A separate table,
 * which exists only after init_log_counts, counts records until it is drained.
 */
#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>

namespace tavo::base::log {
namespace {

// The sinks as one immutable snapshot: a record is handed to the snapshot taken when it
// was made, outside every lock, so a sink may log again without deadlocking.
struct SinkSet {
    std::shared_ptr<Sink> pipeline;
    std::vector<std::shared_ptr<Sink>> sinks;
    bool stderr_enabled = true;
};

// Kept sorted by set_directives, because decide stops at the first directive that matches.
struct FilterState {
    std::vector<Directive> directives{{"", std::nullopt, {}, Level::Warn}};  // most specific first
};

struct State {
    std::mutex sinks_mu;
    std::shared_ptr<const SinkSet> sinks = std::make_shared<SinkSet>();

    std::shared_mutex filter_mu;
    FilterState filter;
    // The most verbose level any directive lets through: a fast negative check.
    std::atomic<int> min_level{static_cast<int>(Level::Warn)};
};

State& state() {
    static State* s = new State();  // never destroyed: logging works during static teardown
    return *s;
}

// The lock covers only the copy of the pointer. The set behind it is never changed after it is
// published, so the caller can walk it without a lock, and the copy keeps its sinks alive
// meanwhile.
std::shared_ptr<const SinkSet> sink_snapshot() {
    std::lock_guard lock(state().sinks_mu);
    return state().sinks;
}

// Copy on write: `change` edits a private copy, which then replaces the shared one, so a dispatch
// under way keeps the set it started with. `change` runs under sinks_mu, which is not recursive,
// so it must not log or touch the sinks by any other route.
template <typename F>
void update_sinks(F&& change) {
    std::lock_guard lock(state().sinks_mu);
    auto next = std::make_shared<SinkSet>(*state().sinks);
    change(*next);
    state().sinks = std::move(next);
}

std::atomic<std::uint64_t> g_next_span_id{1};

thread_local std::string t_thread_name;
// The open spans of one thread. A span remembers the stack it was opened on, so that closing
// it on another thread (a coroutine resumed elsewhere, a handler finishing on a worker)
// still removes it there; the stack's own thread reads it under the same lock.
struct SpanStack {
    std::mutex mu;
    std::vector<std::shared_ptr<const SpanData>> spans;
};

// What a span holds beyond the public record: the stack it sits on.
struct OwnedSpanData : SpanData {
    // Weak for two reasons: the stack already owns the span, so a shared pointer back would be a
    // cycle, and an expired pointer tells ~Span that the opening thread and its stack are gone.
    std::weak_ptr<SpanStack> owner;
};

const std::shared_ptr<SpanStack>& own_stack() {
    thread_local const std::shared_ptr<SpanStack> stack = std::make_shared<SpanStack>();
    return stack;
}

// Returns a copy, since a span closed on another thread may be erased from this stack at any
// moment. The shared pointers keep the data valid after that.
std::vector<std::shared_ptr<const SpanData>> open_spans() {
    SpanStack& stack = *own_stack();
    std::lock_guard lock(stack.mu);
    return stack.spans;
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    // The prefix must end at a whole path segment: "a" matches "a" and "a::b", but not "ab" or
    // "a:b".
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Needs d.span to be set; decide checks that first. The span must have each listed field with
// exactly the same text, while further fields on the span do not matter. With no listed fields the
// name alone decides.
bool span_matches(const Directive& d, const SpanData& span) {
    if (span.name != *d.span) return false;
    for (const auto& [key, value] : d.span_fields) {
        const bool found = std::any_of(span.fields.begin(), span.fields.end(), [&](const auto& f) {
            return f.first == key && f.second == value;
        });
        if (!found) return false;
    }
    return true;
}

// `self` is a span being created: it counts as open for the span directives.
bool decide(const FilterState& f, Level level, std::string_view target, const SpanData* self) {
    if (level == Level::Off) return false;
    // The first directive that applies settles the answer, even when it refuses. With
    // "warn,a::b=off" the longer target is sorted first, so an error for "a::b::c" is dropped and
    // never reaches the default. A directive whose span is not open is passed over, and the search
    // goes on.
    for (const auto& d : f.directives) {
        if (!target_matches(target, d.target)) continue;
        if (d.span) {
            bool in_span = self != nullptr && span_matches(d, *self);
            // Takes the stack's lock while enabled_for holds filter_mu. Code that holds a stack's
            // lock must therefore not ask the filter, or the two locks could be taken in opposite
            // orders.
            for (const auto& s : open_spans()) {
                if (in_span) break;
                in_span = span_matches(d, *s);
            }
            if (!in_span) continue;
        }
        return d.level != Level::Off && level >= d.level;
    }
    return false;
}

bool enabled_for(Level level, std::string_view target, const SpanData* self) {
    // Refuses without a lock what no directive could let through. Passing here proves little:
    // under "warn,a=debug" the minimum is debug, so an info record for "b" gets past this line and
    // is refused by decide.
    if (static_cast<int>(level) < state().min_level.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(state().filter_mu);
    return decide(state().filter, level, target, self);
}

std::string span_path_of(const std::vector<std::shared_ptr<const SpanData>>& spans) {
    std::string out;
    for (const auto& s : spans) {
        if (!out.empty()) out += '>';
        out += s->name;
    }
    return out;
}

std::string span_path() { return span_path_of(open_spans()); }

void redact(Fields& fields) {
    for (auto& [key, value] : fields) {
        if (is_secret_field(key)) value = std::string(kRedacted);
    }
}

void write_stderr(const Record& r) {
    // The line is built whole and written with one call, so that lines from several threads do not
    // mix. With spans and fields it has the form "<time> WARN  a::b {outer>inner}: message
    // key=value".
    std::string line =
        fmt::format("{} {:5} {}", format_rfc3339(r.time, true), level_name(r.level), r.target);
    if (!r.span_path.empty()) line += fmt::format(" {{{}}}", r.span_path);
    line += ": ";
    line += r.message;
    for (const auto& [k, v] : r.fields) line += fmt::format(" {}={}", k, v);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// The pipeline takes the place of the stderr writer, while the extra sinks get the record in
// either case. One snapshot serves the whole call, so a sink added meanwhile first sees the next
// record.
void dispatch(const Record& r) {
    const auto sinks = sink_snapshot();
    if (sinks->pipeline) {
        sinks->pipeline->write(r);
    } else if (sinks->stderr_enabled) {
        write_stderr(r);
    }
    for (const auto& s : sinks->sinks) s->write(r);
}

// The stderr writer has no part in span events. The snapshot is taken at each event, so a sink
// added while a span is open is told of its closing without having seen it open.
template <typename F>
void dispatch_span(F&& call) {
    const auto sinks = sink_snapshot();
    if (sinks->pipeline) call(*sinks->pipeline);
    for (const auto& s : sinks->sinks) call(*s);
}

std::string lower(std::string_view text) {
    std::string t(text);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter for bytes above 127.
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t;
}

bool is_target_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "target[span{a=1,b=2}]=level" and its shorter forms.
std::optional<Directive> parse_directive(std::string_view piece) {
    Directive d;
    std::string_view head = piece;
    std::optional<std::string_view> level_text;
    const auto close = piece.rfind(']');
    // The search starts at the last "]", so that an "=" inside the span fields is not taken for
    // the one before the level. In "a[s{f=v}]=debug" the "]" is at 8 and the "=" found is at 9,
    // not the one at 5.
    const auto eq = piece.find('=', close == std::string_view::npos ? 0 : close);
    if (eq != std::string_view::npos) {
        head = piece.substr(0, eq);
        level_text = piece.substr(eq + 1);
    }
    const auto open = head.find('[');
    std::string_view target = head.substr(0, open);
    if (open != std::string_view::npos) {
        // Nothing may stand between "]" and the level: "a[s]x=info" leaves the head "a[s]x" and is
        // refused.
        if (head.back() != ']') return std::nullopt;
        // The 2 stands for the two brackets. For the head "a[s{f=v}]", of size 9 with "[" at 1,
        // the inner text is the 6 characters "s{f=v}". The field list below is cut out of its
        // braces in the same way, giving "f=v".
        std::string_view inner = head.substr(open + 1, head.size() - open - 2);
        const auto brace = inner.find('{');
        std::string_view name = inner.substr(0, brace);
        if (name.find_first_of("[]{}=,") != std::string_view::npos) return std::nullopt;
        d.span = std::string(name);
        if (brace != std::string_view::npos) {
            if (inner.back() != '}') return std::nullopt;
            std::string_view list = inner.substr(brace + 1, inner.size() - brace - 2);
            while (!list.empty()) {
                const auto comma = list.find(',');
                std::string_view item = list.substr(0, comma);
                const auto feq = item.find('=');
                // A field needs a name, but its value may be empty or hold another "=": "f=" gives
                // an empty value and "f=a=b" gives "a=b". An empty item between two commas is
                // refused, while one comma at the end of the list is accepted.
                if (feq == std::string_view::npos || feq == 0) return std::nullopt;
                d.span_fields.emplace_back(std::string(item.substr(0, feq)),
                                           std::string(item.substr(feq + 1)));
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        }
    }
    if (!std::all_of(target.begin(), target.end(), is_target_char)) return std::nullopt;
    d.target = std::string(target);
    if (level_text) {
        // The level text is not trimmed here, so "a= info" is refused. Without any level text a
        // directive keeps the default of Directive, Trace: "[s]" lets everything through inside
        // the span s.
        auto level = parse_level(*level_text);
        if (!level) return std::nullopt;
        d.level = *level;
    } else if (!d.span && !target.empty()) {
        // A bare level is the default; a bare target turns everything on for it.
        if (auto level = parse_level(target)) {
            d.target.clear();
            d.level = *level;
        }
    } else if (target.empty() && !d.span) {
        return std::nullopt;
    }
    return d;
}

// Commas inside [...] belong to the directive's span fields.
std::vector<std::string_view> split_pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    int depth = 0;
    // Runs one step past the last character, so that the final piece is pushed without a comma
    // after it. Empty text gives one empty piece, which parse_directives skips.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size()) {
            if (text[i] == '[') ++depth;
            if (text[i] == ']' && depth > 0) --depth;
            if (text[i] != ',' || depth > 0) continue;
        }
        out.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

// The level is kept as its name, so the table, and with it the drained list, is in alphabetical
// order of levels: DEBUG, ERROR, INFO, TRACE, WARN.
struct CountKey {
    std::string level;
    std::string file;
    std::uint32_t line;
    bool operator<(const CountKey& o) const {
        return std::tie(level, file, line) < std::tie(o.level, o.file, o.line);
    }
};

struct Counts {
    std::mutex mu;
    bool poisoned = false;  // an update failed half-way: the table can no longer be trusted
    std::map<CountKey, std::uint64_t> entries;
};

// Null until init_log_counts and never reset afterwards, so a pointer once loaded stays valid for
// the rest of the process.
std::atomic<Counts*> g_counts{nullptr};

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
    // Reached only by a value outside the enum, such as a number cast to Level.
    return "?";
}

Result<Level> parse_level(std::string_view text) {
    const std::string t = lower(text);
    if (t == "trace") return Level::Trace;
    if (t == "debug") return Level::Debug;
    if (t == "info") return Level::Info;
    if (t == "warn" || t == "warning") return Level::Warn;
    if (t == "error") return Level::Error;
    if (t == "off") return Level::Off;
    return Error::format("unknown log level '{}'", text);
}

// The word must be the whole name or follow a character that is neither a letter nor a digit, in
// any letter case: "token", "api_token" and "Proxy-Authorization" match, "mytoken" and "tokens" do
// not.
bool is_secret_field(std::string_view name) {
    const std::string n = lower(name);
    for (const std::string_view word :
         {std::string_view("token"), std::string_view("authorization")}) {
        if (n.size() < word.size() || n.compare(n.size() - word.size(), word.size(), word) != 0) {
            continue;
        }
        if (n.size() == word.size()) return true;
        const char before = n[n.size() - word.size() - 1];
        if (!std::isalnum(static_cast<unsigned char>(before))) return true;
    }
    return false;
}

std::string_view relative_source_file(std::string_view file) {
    // A unit compiled on its own through the compiler cache names its file relative to the
    // build folder, one compiled in a batch by its absolute path: the root is taken off in
    // either form. The build passes the absolute one; this file's own name gives the other.
    static const std::string_view own_root = [] {
        // Whatever precedes the file's own name is the root: "/src/x/base/log.cpp" gives
        // "/src/x/". A plain "base/log.cpp" gives an empty root, which the loop below skips.
        std::string_view self = __FILE__;
        constexpr std::string_view kSelf = "base/log.cpp";
        if (self.size() >= kSelf.size() && self.substr(self.size() - kSelf.size()) == kSelf) {
            return self.substr(0, self.size() - kSelf.size());
        }
        return std::string_view();
    }();
#ifdef TAVO_SOURCE_ROOT
    constexpr std::string_view kBuildRoot = TAVO_SOURCE_ROOT;
#else
    constexpr std::string_view kBuildRoot;
#endif
    for (const std::string_view root : {kBuildRoot, own_root}) {
        if (!root.empty() && file.starts_with(root)) {
            file.remove_prefix(root.size());
            return file;
        }
    }
    // Relative to the build folder, which lies somewhere below the repository root: the
    // steps up lead back to the root.
    while (file.starts_with("../")) file.remove_prefix(3);
    return file;
}

void add_sink(std::shared_ptr<Sink> sink) {
    update_sinks([&](SinkSet& s) { s.sinks.push_back(std::move(sink)); });
}

// A dispatch that took its snapshot earlier may still write to the sink after this returns. The
// snapshot's shared pointer keeps the sink alive until then.
void remove_sink(const std::shared_ptr<Sink>& sink) {
    update_sinks([&](SinkSet& s) {
        s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), sink), s.sinks.end());
    });
}

void set_stderr_enabled(bool enabled) {
    update_sinks([&](SinkSet& s) { s.stderr_enabled = enabled; });
}

void flush() {
    const auto sinks = sink_snapshot();
    if (sinks->pipeline) sinks->pipeline->flush();
    for (const auto& s : sinks->sinks) s->flush();
    std::fflush(stderr);
}

Result<void> install_pipeline(std::shared_ptr<Sink> pipeline) {
    if (!pipeline) return Error("no logging pipeline given");
    // The check and the replacement share one lock, so of two concurrent calls just one succeeds.
    // update_sinks cannot be used here, as it would lock the same mutex again.
    std::lock_guard lock(state().sinks_mu);
    if (state().sinks->pipeline) {
        return Error("a process-wide logging pipeline has already been installed");
    }
    auto next = std::make_shared<SinkSet>(*state().sinks);
    next->pipeline = std::move(pipeline);
    next->stderr_enabled = false;
    state().sinks = std::move(next);
    return {};
}

Result<std::vector<Directive>> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    std::vector<std::string> bad;
    for (auto piece : split_pieces(text)) {
        piece = trim(piece);
        if (piece.empty()) continue;
        // Bad pieces are collected rather than ending the loop, so that the error can name them
        // all. On failure the pieces that did parse are dropped with `out`.
        if (auto d = parse_directive(piece)) {
            out.push_back(std::move(*d));
        } else {
            bad.emplace_back(piece);
        }
    }
    if (!bad.empty()) {
        std::string joined;
        for (const auto& b : bad) joined += (joined.empty() ? "\"" : ", \"") + b + "\"";
        return Error::format("invalid log filter directive(s): {}", joined);
    }
    return out;
}

void set_directives(std::vector<Directive> ds) {
    // Most specific first: span qualifiers, then the longer target, then more fields.
    std::stable_sort(ds.begin(), ds.end(), [](const Directive& a, const Directive& b) {
        return std::make_tuple(a.span.has_value(), a.target.size(), a.span_fields.size()) >
               std::make_tuple(b.span.has_value(), b.target.size(), b.span_fields.size());
    });
    // Starts at Off and sinks to the most verbose level in use: "warn,a=debug" goes from 5 to 3 to
    // 1. With no directives, or with nothing but "off", it stays at 5 and the fast check refuses
    // every real level.
    int min_level = static_cast<int>(Level::Off);
    for (const auto& d : ds) {
        if (d.level != Level::Off) min_level = std::min(min_level, static_cast<int>(d.level));
    }
    std::unique_lock lock(state().filter_mu);
    state().filter.directives = std::move(ds);
    state().min_level.store(min_level);
}

std::vector<Directive> directives() {
    std::shared_lock lock(state().filter_mu);
    return state().filter.directives;
}

Result<void> set_filter(std::string_view text) {
    auto parsed = parse_directives(text);
    if (!parsed) {
        reset_filter();
        return parsed.error();
    }
    // Empty text parses to no directives at all, which lets nothing through; it does not bring
    // back the default.
    set_directives(std::move(*parsed));
    return {};
}

void reset_filter() { set_directives({Directive{"", std::nullopt, {}, Level::Warn}}); }

bool enabled(Level level, std::string_view target) { return enabled_for(level, target, nullptr); }

namespace {

// A record made now on this thread, inside the spans open on it.
Record record_here(Level level, std::string_view target, std::string message) {
    Record r;
    r.time = now_utc();
    r.level = level;
    r.target = std::string(target);
    r.message = std::move(message);
    // The path is built from this same copy and not from a second look at the stack, so the two
    // agree even if another thread closes a span in between.
    r.spans = open_spans();
    r.span_path = span_path_of(r.spans);
    r.thread_name = t_thread_name;
    return r;
}

}  // namespace

// Does not ask the filter: TAVO_LOG does so first, which also spares formatting a message that
// would be dropped. A direct call is dispatched whatever the filter says.
void write(Level level, std::string_view target, std::string message, Fields fields,
           std::source_location where) {
    Record r = record_here(level, target, std::move(message));
    r.fields = std::move(fields);
    redact(r.fields);
    r.file = std::string(relative_source_file(where.file_name()));
    r.line = where.line();
    dispatch(r);
}

// Unlike write, this asks the filter itself. The file is kept as given, without
// relative_source_file, and `plain` is what makes count_record use the file and line as the key.
void write_plain(Level level, std::string_view target, std::string message,
                 std::string_view module_path, std::string_view file, std::uint32_t line) {
    if (!enabled(level, target)) return;
    Record r = record_here(level, target, std::move(message));
    r.file = std::string(file);
    r.line = line;
    r.plain = PlainOrigin{std::string(target), std::string(module_path), std::string(file), line};
    dispatch(r);
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }
const std::string& thread_name() { return t_thread_name; }

// Passes `where` on, so that the span shows its creator's call site and not this line. With an
// empty target, only directives that have no target can match it.
Span::Span(std::string name, std::source_location where)
    : Span(Level::Info, "", std::move(name), {}, where) {}

Span::Span(Level level, std::string_view target, std::string name, Fields fields,
           std::source_location where) {
    // Saves building the span's data when no directive could let it through.
    if (static_cast<int>(level) < state().min_level.load(std::memory_order_relaxed)) return;
    auto data = std::make_shared<OwnedSpanData>();
    data->name = std::move(name);
    data->target = std::string(target);
    data->level = level;
    data->file = std::string(relative_source_file(where.file_name()));
    data->line = where.line();
    data->fields = std::move(fields);
    // Comes before the filter looks at the span, so a directive on a secret field is compared with
    // the replacement text and not with the real value.
    redact(data->fields);
    // The span is not on the stack yet, so it is passed along: "[sync]=info" can then admit the
    // span "sync" itself. Returning here leaves data_ null, which makes active() false and the
    // destructor do nothing.
    if (!enabled_for(level, target, data.get())) return;
    data->id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
    const auto& stack = own_stack();
    data->owner = stack;
    {
        std::lock_guard lock(stack->mu);
        // An outermost span is its own root, and the others inherit: spans 7 and 8 opened one
        // inside the other both get root 7. Reading the front's root_id instead of its id keeps
        // the root at 7 for a later span even if 7 was closed before 8.
        data->root_id = stack->spans.empty() ? data->id : stack->spans.front()->root_id;
        stack->spans.push_back(data);
    }
    data_ = std::move(data);
    // Called once the stack's lock is released, as a sink that logs here reads the same stack.
    // Such a record already lists the new span.
    dispatch_span([&](Sink& s) { s.span_opened(*data_); });
}

Span::~Span() {
    if (!data_) return;
    // Removed from the stack it was opened on, whichever thread closes it; a thread that has
    // ended took its stack with it.
    const auto& owned = static_cast<const OwnedSpanData&>(*data_);
    if (auto stack = owned.owner.lock()) {
        std::lock_guard lock(stack->mu);
        auto& spans = stack->spans;
        // Searched from the newest, which is the one that closes first when spans are nested. The
        // entry need not be last if spans close out of order or on another thread.
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
            if (*it == data_) {
                // A reverse iterator's base() is one place past its element, so the next one's
                // base() is the forward iterator to the element itself.
                spans.erase(std::next(it).base());
                break;
            }
        }
    }
    // By now the span is off its stack, so a record that a sink makes here does not list it.
    dispatch_span([&](Sink& s) { s.span_closed(*data_); });
}

std::string current_span_path() { return span_path(); }

void init_log_counts() {
    static std::once_flag once;
    std::call_once(once, [] { g_counts.store(new Counts()); });
}

void count_record(const Record& record) {
    Counts* counts = g_counts.load();
    if (counts == nullptr) return;
    std::lock_guard lock(counts->mu);
    if (counts->poisoned) return;
    // A failure, such as running out of memory for a new entry, is kept from the code that logs.
    // It marks the table instead, and from then on records are ignored and each drain fails.
    try {
        CountKey key{std::string(level_name(record.level)),
                     record.plain ? record.plain->file : std::string(),
                     record.plain ? record.plain->line : 0};
        ++counts->entries[std::move(key)];
    } catch (...) {
        counts->poisoned = true;
    }
}

Result<std::vector<LogCount>> drain_log_counts() {
    Counts* counts = g_counts.load();
    if (counts == nullptr) return Error("Log counts not initialized");
    std::lock_guard lock(counts->mu);
    if (counts->poisoned) return Error("Failed to acquire log counts lock");
    std::vector<LogCount> out;
    out.reserve(counts->entries.size());
    for (const auto& [key, count] : counts->entries) {
        out.push_back(LogCount{key.level, key.file, key.line, count});
    }
    // Cleared under the lock that covered the copying, so no count falls between the two. If
    // building the list throws, this is not reached and the counts remain.
    counts->entries.clear();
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

// Matches a substring of the message alone, not of the target or the fields. Empty text is found
// in any record, so the result then tells whether there are records at all.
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

// previous_ is filled before the body replaces the filter, so it holds the one to restore. The
// filter is process-wide: while the object lives, other threads and the other sinks are under
// `level` too.
ScopedCapture::ScopedCapture(Level level)
    : sink_(std::make_shared<CaptureSink>()), previous_(directives()) {
    set_directives({Directive{"", std::nullopt, {}, level}});
    add_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
    remove_sink(sink_);
    // Puts back the filter seen at construction, dropping changes made since. Captures must
    // therefore end in the reverse order of their creation, or an outer one's level would remain
    // in force.
    set_directives(std::move(previous_));
}

}  // namespace tavo::base::log
