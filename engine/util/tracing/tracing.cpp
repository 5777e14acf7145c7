/*
 * Builds the logging pipeline and passes each record and span through it. init_logging reads the
 * filter, picks the line output, starts the optional trace and installs a Pipeline, setting the
 * filter only once that has worked. Two process-wide slots, each with its own mutex, sit beside
 * the pipeline: one holds the crash-report step, looked up again for each record, the other a
 * handle whose destruction finishes the JSON trace file. Messages about problems met before
 * installation go straight to standard error.
 */
#include "engine/util/tracing/tracing.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "engine/util/tracing/line_format.hpp"
#include "engine/util/tracing/rolling_file.hpp"
#include "engine/util/tracing/trace_output.hpp"

#ifndef TAVO_BUILD_REVISION
// Used when the build defines no revision; it keeps the seven-digit form.
#define TAVO_BUILD_REVISION "0000000"
#endif

namespace tavo::engine::util::tracing {
namespace {

using base::log::Level;

void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Gives up silently: a failure to write log output has nowhere else to be reported.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct CrashSlot {
    std::mutex mu;
    std::shared_ptr<CrashReportStep> step;
};

CrashSlot& crash_slot() {
    // Never destroyed, so records logged while static objects are torn down at exit still find a
    // live mutex.
    static auto* slot = new CrashSlot();
    return *slot;
}

// Returns a copy of the pointer, so the caller uses the step without holding the mutex, and the
// step stays alive even if another thread replaces it meanwhile.
std::shared_ptr<CrashReportStep> crash_step() {
    std::lock_guard lock(crash_slot().mu);
    return crash_slot().step;
}

class StdoutOutput final : public LineOutput {
  public:
    // Asks about the terminal once; the answer holds for the life of the object.
    StdoutOutput() : colour_(::isatty(STDOUT_FILENO) == 1) {}
    void write_line(std::string_view line) override { write_fd(STDOUT_FILENO, line); }
    [[nodiscard]] bool colour() const override { return colour_; }

  private:
    bool colour_;
};

class FileOutput final : public LineOutput {
  public:
    explicit FileOutput(std::shared_ptr<RollingFile> file) : file_(std::move(file)) {}
    void write_line(std::string_view line) override { (void)file_->write_all(line); }
    [[nodiscard]] bool colour() const override { return false; }

  private:
    std::shared_ptr<RollingFile> file_;
};

// Dropping the handle finishes the trace file and waits for its writer.
class TraceFlushHandle {
  public:
    explicit TraceFlushHandle(std::shared_ptr<ChromeTraceStep> step) : step_(std::move(step)) {}
    // Calls finish explicitly because the pipeline shares ownership of the step, so dropping this
    // pointer alone need not run the step's destructor. step_ must not be null.
    ~TraceFlushHandle() { step_->finish(); }
    // Not copyable, as the end of one copy would finish the file while another was still held.
    TraceFlushHandle(const TraceFlushHandle&) = delete;
    TraceFlushHandle& operator=(const TraceFlushHandle&) = delete;

  private:
    std::shared_ptr<ChromeTraceStep> step_;
};

struct TraceFlushGuard {
    std::mutex mu;
    bool poisoned = false;  // an exception escaped while the slot was held
    std::unique_ptr<TraceFlushHandle> handle;
};

TraceFlushGuard& flush_guard() {
    static auto* guard = new TraceFlushGuard();  // created on first use, never destroyed
    return *guard;
}

// Writes to the descriptor directly instead of logging, then aborts, so callers need no path for
// its return.
[[noreturn]] void fatal(std::string_view message) {
    write_fd(STDERR_FILENO, fmt::format("{}\n", message));
    std::abort();
}

// Runs `change` on the slot's handle under its mutex.
template <typename F>
void with_flush_guard(F&& change) {
    constexpr std::string_view kMessage = "Acquiring a flush guard mutex should always succeed.";
    auto& guard = flush_guard();
    // Declared outside the try block so that the mutex stays held while `change` runs and while
    // poisoned is read or set. `change` must therefore not call flush_trace_output, which would
    // lock the same mutex again.
    std::unique_lock<std::mutex> lock;
    try {
        lock = std::unique_lock(guard.mu);
    } catch (const std::system_error&) {
        fatal(kMessage);
    }
    if (guard.poisoned) fatal(kMessage);
    try {
        change(guard.handle);
    } catch (...) {
        // The exception still reaches the caller, but the next use of the slot ends the process,
        // since the handle may have been left half changed.
        guard.poisoned = true;
        throw;
    }
}

}  // namespace

std::string_view build_revision() { return TAVO_BUILD_REVISION; }

void set_crash_report_step(std::shared_ptr<CrashReportStep> step) {
    std::lock_guard lock(crash_slot().mu);
    // If the slot held the last reference, the old step is destroyed here with the mutex held, so
    // its destructor must not come back to this slot. A null pointer switches the hand-over off.
    crash_slot().step = std::move(step);
}

std::shared_ptr<LineOutput> stdout_output() { return std::make_shared<StdoutOutput>(); }

FilterChoice build_filter(const std::optional<std::string>& value) {
    FilterChoice choice;
    const std::vector<base::log::Directive> warn{{"", std::nullopt, {}, Level::Warn}};
    if (!value) {
        choice.directives = warn;
    } else if (!base::is_valid_utf8(*value)) {
        choice.directives = warn;
        choice.problem = "the value is not valid UTF-8";
    } else if (auto parsed = base::log::parse_directives(*value); !parsed) {
        choice.directives = warn;
        choice.problem = parsed.error().message();
    } else {
        choice.directives = std::move(*parsed);
    }
    auto& ds = choice.directives;
    // Removes the plain directives for exactly this target before the fixed one is added, so the
    // two cannot compete. Directives of info for everything and trace for this target end up as
    // info for everything and warn for this target.
    std::erase_if(ds, [](const base::log::Directive& d) {
        return d.target == kHttpLibraryTarget && !d.span && d.span_fields.empty();
    });
    ds.push_back({kHttpLibraryTarget, std::nullopt, {}, Level::Warn});
    return choice;
}

std::shared_ptr<LineOutput> choose_log_output(
    const std::optional<std::filesystem::path>& log_folder) {
    if (!log_folder) return stdout_output();
    std::error_code ec;
    if (!std::filesystem::is_directory(*log_folder, ec)) {
        ec = base::make_private_folder(*log_folder);
        // Checked again after creation, since only a real directory can hold the log file.
        if (ec || !std::filesystem::is_directory(*log_folder, ec)) return stdout_output();
    }
    auto file = RollingFile::create(*log_folder / kLogFileName);
    if (!file) {
        write_fd(STDERR_FILENO,
                 fmt::format("Couldn't initialize a rolling file appender at path {}: {}, falling "
                             "back to stdout\n",
                             log_folder->string(), file.error().message()));
        return stdout_output();
    }
    return std::make_shared<FileOutput>(std::move(*file));
}

base::Result<std::shared_ptr<base::log::Sink>> start_trace_output(
    const std::filesystem::path& trace_path) {
    // The comparison is case-sensitive and looks at the last component only: "run.pftrace" is a
    // Perfetto file, while "run.pftrace/" has an empty last component and counts as a folder. So
    // does a bare ".pftrace", because a leading dot does not start an extension.
    if (trace_path.filename().extension() == ".pftrace") {
        TAVO_TRY(auto step, PerfettoTraceStep::create(trace_path));
        // No flush handle is needed here, as each packet is already written when its call returns.
        return std::shared_ptr<base::log::Sink>(std::move(step));
    }
    // Started before the slot is touched, so if this fails an earlier trace carries on
    // undisturbed.
    TAVO_TRY(auto step, ChromeTraceStep::start(trace_path));
    with_flush_guard([&](std::unique_ptr<TraceFlushHandle>& handle) {
        handle.reset();  // finishes the file of an earlier set-up
        handle = std::make_unique<TraceFlushHandle>(step);
    });
    return std::shared_ptr<base::log::Sink>(std::move(step));
}

Pipeline::Pipeline(std::shared_ptr<LineOutput> output, std::shared_ptr<base::log::Sink> trace)
    : output_(std::move(output)), trace_(std::move(trace)) {}

void Pipeline::write(const base::log::Record& record) {
    base::log::count_record(record);
    output_->write_line(format_line(record, base::now_utc(), output_->colour()));
    // Looked up for each record, so a crash-report step installed after the pipeline is picked up
    // too.
    if (auto crash = crash_step()) crash->add_breadcrumb(record);
    if (trace_) trace_->write(record);
}

void Pipeline::span_opened(const base::log::SpanData& span) {
    // The same test stands in span_closed and the two must agree, or the crash-report step would
    // see an opening without its close. The trace gets spans of every level that arrives here.
    if (span.level >= Level::Info) {
        if (auto crash = crash_step()) crash->span_opened(span);
    }
    if (trace_) trace_->span_opened(span);
}

void Pipeline::span_closed(const base::log::SpanData& span) {
    if (span.level >= Level::Info) {
        if (auto crash = crash_step()) crash->span_closed(span);
    }
    if (trace_) trace_->span_closed(span);
}

base::Result<void> init_logging(const std::optional<std::filesystem::path>& log_folder,
                                const std::optional<std::filesystem::path>& trace_path) {
    // Comes before the pipeline is installed, because Pipeline::write counts each record.
    base::log::init_log_counts();
    TAVO_INFO(kTarget, "Initialized log count tracking");

    const char* raw = std::getenv(kFilterVariable);
    // The null test matters: getenv returns null for an unset variable, and a std::string cannot
    // be built from that.
    auto filter = build_filter(raw != nullptr ? std::optional<std::string>(raw) : std::nullopt);
    if (filter.problem) {
        write_fd(STDERR_FILENO, fmt::format("Ignoring {}: {}; logging at level warn\n",
                                            kFilterVariable, *filter.problem));
    }

    auto output = choose_log_output(log_folder);
    std::shared_ptr<base::log::Sink> trace;
    if (trace_path) {
        // A failure returns from here before anything is installed.
        TAVO_TRY(trace, start_trace_output(*trace_path));
    }

    auto installed = base::log::install_pipeline(std::make_shared<Pipeline>(output, trace));
    if (installed) {
        // Set only after a successful install, so a failed repeat call leaves the active filter
        // alone.
        base::log::set_directives(std::move(filter.directives));
    } else {
        const auto error = std::move(installed).error().context("Failed to init tracing");
        TAVO_ERROR(kTarget, "Couldn't initialize logging/tracing, probably already initialized: {}",
                   error.long_form());
        if (auto crash = crash_step()) crash->capture_error(error);
    }
    TAVO_INFO(kTarget, "Initialized logging & tracing for TavoAI_ version {} {}", kEngineVersion,
              build_revision());
    return {};
}

void flush_trace_output() {
    // Resetting an empty handle does nothing, which makes repeat calls harmless. The first call
    // blocks until the writer thread has ended.
    with_flush_guard([](std::unique_ptr<TraceFlushHandle>& handle) { handle.reset(); });
}

}  // namespace tavo::engine::util::tracing
