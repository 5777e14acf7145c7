#pragma once
// The engine's logging pipeline: the level filter from TAVO_AI_LOG, record counts, lines
// in the rotating log file (or on the standard output), breadcrumbs for the crash-report
// client and, when asked, trace output. Set up once per process by `init_logging`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

namespace tavo::engine::util::tracing {

inline constexpr const char* kTarget = "tavo_revera_engin::util::tracing";
inline constexpr const char* kLogFileName = "tavo-revera-engin.log";
inline constexpr const char* kFilterVariable = "TAVO_AI_LOG";
// The HTTP server library's own records are capped at warn whatever TAVO_AI_LOG says.
inline constexpr const char* kHttpLibraryTarget = "tavo_revera_engin::http";
inline constexpr const char* kEngineVersion = "7.228.0";

// The build's short source revision (seven hexadecimal digits), fixed at build time.
std::string_view build_revision();

// The crash-report client's share of the pipeline. The crash-report set-up installs it;
// without one, nothing is handed on.
class CrashReportStep {
  public:
    virtual ~CrashReportStep() = default;
    // Every record that passes the filter, as a breadcrumb (never as a report).
    virtual void add_breadcrumb(const base::log::Record& record) = 0;
    // Spans of level info and above.
    virtual void span_opened(const base::log::SpanData& /*span*/) {}
    virtual void span_closed(const base::log::SpanData& /*span*/) {}
    // A failure of the logging set-up itself.
    virtual void capture_error(const base::Error& error) = 0;
};
void set_crash_report_step(std::shared_ptr<CrashReportStep> step);

// Where formatted lines go.
class LineOutput {
  public:
    virtual ~LineOutput() = default;
    virtual void write_line(std::string_view line) = 0;  // errors drop the line
    [[nodiscard]] virtual bool colour() const = 0;
};
// The standard output; colour only when it is a terminal.
std::shared_ptr<LineOutput> stdout_output();

// The level filter from the value of TAVO_AI_LOG (nullopt: unset), with the HTTP library
// cap added. A value that is not UTF-8 or holds a piece that does not parse is discarded
// as a whole and the filter is "warn"; `problem` then says why, for one stderr line.
struct FilterChoice {
    std::vector<base::log::Directive> directives;
    std::optional<std::string> problem;
};
FilterChoice build_filter(const std::optional<std::string>& value);

// The log output for a log folder: no folder, or one that is not a directory and cannot
// be created, gives the standard output. A log file that cannot be opened gives the
// standard output after one line on the standard error stream.
std::shared_ptr<LineOutput> choose_log_output(
    const std::optional<std::filesystem::path>& log_folder);

// The trace step for a trace path: a path whose last component ends in ".pftrace" is a
// Perfetto file; any other path is a folder that gets a new Trace Event Format file, whose
// flush handle goes into the process-wide flush slot (finishing an earlier one first).
base::Result<std::shared_ptr<base::log::Sink>> start_trace_output(
    const std::filesystem::path& trace_path);

// Count, line, breadcrumb, trace event: the steps every passing record goes through.
class Pipeline final : public base::log::Sink {
  public:
    Pipeline(std::shared_ptr<LineOutput> output, std::shared_ptr<base::log::Sink> trace);
    void write(const base::log::Record& record) override;
    void span_opened(const base::log::SpanData& span) override;
    void span_closed(const base::log::SpanData& span) override;

  private:
    std::shared_ptr<LineOutput> output_;
    std::shared_ptr<base::log::Sink> trace_;
};

// Builds the pipeline and installs it as the process-wide one. Its own failures are
// reported and start-up goes on; only trace output that cannot be created fails (then
// start-up must stop with the error). The caller runs it once per process.
base::Result<void> init_logging(const std::optional<std::filesystem::path>& log_folder,
                                const std::optional<std::filesystem::path>& trace_path);

// Finishes the Trace Event Format file, if there is one: writes the closing bracket and
// waits for its writer. Later calls do nothing.
void flush_trace_output();

}  // namespace tavo::engine::util::tracing
