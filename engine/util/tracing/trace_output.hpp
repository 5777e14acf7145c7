#pragma once
// Trace output: a timeline of the spans and records that pass the level filter, either
// as a Trace Event Format file (a JSON array that trace viewers open) or as a Perfetto
// trace (a stream of protocol-buffer trace packets).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/error.hpp"
#include "base/log.hpp"

namespace tavo::engine::util::tracing {

// Trace Event Format, one file per start: "tavo_ai-tracing-<32 hex>.json" in the folder.
// Engine threads only stamp the time and queue a message; one writer thread formats and
// writes every event. The file is a complete JSON array once `finish` has run.
class ChromeTraceStep final : public base::log::Sink {
  public:
    // Creates the folder (with its parents) and the file, and starts the writer thread.
    static base::Result<std::shared_ptr<ChromeTraceStep>> start(
        const std::filesystem::path& folder);
    ~ChromeTraceStep() override;

    void write(const base::log::Record& record) override;
    void span_opened(const base::log::SpanData& span) override;
    void span_closed(const base::log::SpanData& span) override;

    // Writes what is queued and the closing bracket, and waits for the writer thread.
    // Events that arrive later are dropped. Safe to call more than once.
    void finish();

    const std::filesystem::path& file() const { return file_; }

    struct Event {
        char ph = 'i';  // 'b', 'e', 'i' or 'M'
        std::uint32_t tid = 0;
        double ts = 0;  // microseconds since the step started
        std::uint64_t id = 0;
        std::string name;
        std::string cat;
        std::string file;
        std::uint32_t line = 0;
    };

  private:
    ChromeTraceStep(std::filesystem::path file, int fd);
    void send_span(char ph, const base::log::SpanData& span);
    // The calling thread's number; queues its "M" event the first time.
    std::uint32_t thread_number();
    void push(Event event);
    void run();

    std::filesystem::path file_;
    int fd_;
    std::uint64_t serial_;
    std::chrono::steady_clock::time_point start_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> queue_;
    bool finishing_ = false;
    bool finished_ = false;
    std::uint32_t next_tid_ = 0;
    std::thread writer_;
    std::mutex finish_mu_;
};

// The Perfetto format, written at the path itself (truncated at every start). Each
// packet goes to the file as soon as it is made, under a mutex.
class PerfettoTraceStep final : public base::log::Sink {
  public:
    static base::Result<std::shared_ptr<PerfettoTraceStep>> create(
        const std::filesystem::path& path);
    ~PerfettoTraceStep() override;

    void write(const base::log::Record& record) override;
    void span_opened(const base::log::SpanData& span) override;
    void span_closed(const base::log::SpanData& span) override;

  private:
    explicit PerfettoTraceStep(int fd);
    // The calling thread's track, announced with a descriptor the first time.
    std::uint64_t thread_track();
    void emit(const std::string& packet);

    int fd_;
    std::uint64_t serial_;
    std::uint64_t process_uuid_;
    std::mutex mu_;
    std::uint32_t next_thread_ = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> open_spans_;  // span id -> track
};

// Minimal protocol-buffer encoding: varints and length-delimited fields.
class ProtoWriter {
  public:
    void uint_field(std::uint32_t field, std::uint64_t value);
    void string_field(std::uint32_t field, std::string_view value);
    void message_field(std::uint32_t field, const ProtoWriter& message);
    const std::string& bytes() const { return bytes_; }

  private:
    void varint(std::uint64_t value);
    std::string bytes_;
};

}  // namespace tavo::engine::util::tracing
