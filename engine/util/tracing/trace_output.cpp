/*
 * Turns log records and spans into timeline files in one of two formats. In ChromeTraceStep the
 * calling threads stamp an event and queue it under mu_; a writer thread in run swaps the queue
 * out, formats JSON and writes it, until finish sets finishing_ and joins that thread.
 * PerfettoTraceStep has no thread: callers encode packets with ProtoWriter and write them
 * themselves, one at a time under the step's mutex. Both number threads through the thread-local
 * t_slots, keyed by a serial from one shared counter, and name a thread in the output before its
 * first event.
 */
#include "engine/util/tracing/trace_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/concurrency/thread_name.hpp"
#include "base/private_files.hpp"
#include "base/uuid.hpp"
#include "data/json_text.hpp"

namespace tavo::engine::util::tracing {
namespace {

using base::log::Record;
using base::log::SpanData;

// Both step classes draw from this counter, so a serial stands for one step even when a later step
// is allocated at the same address.
std::atomic<std::uint64_t> g_next_serial{1};

// write may take only part of the bytes: if it takes 60 of 100, the next round sends the remaining
// 40. An interrupted call is repeated, and a return of 0 ends the loop, which could otherwise
// spin.
void write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // trace output is best effort once the file exists
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The calling thread's number in the step with the given serial, if it has one.
struct ThreadSlot {
    std::uint64_t serial;
    std::uint64_t number;
};
// Needs no lock because each thread sees its own vector. It holds one entry per step this thread
// has logged to.
thread_local std::vector<ThreadSlot> t_slots;

// The pointer leads into t_slots and may dangle after the next push_back, so callers read through
// it at once.
std::uint64_t* find_slot(std::uint64_t serial) {
    for (auto& s : t_slots) {
        if (s.serial == serial) return &s.number;
    }
    return nullptr;
}

// One event as a JSON object with its keys in alphabetical order.
void append_event(std::string& out, const ChromeTraceStep::Event& e) {
    out += '{';
    // A thread-name event has its own shape: the thread's name sits under "args", and there is no
    // timestamp or category.
    if (e.ph == 'M') {
        out += R"("args":{"name":)";
        data::append_json_string(out, e.name);
        out += fmt::format(R"(}},"name":"thread_name","ph":"M","pid":1,"tid":{}}})", e.tid);
        return;
    }
    if (!e.file.empty()) {
        out += R"(".file":)";
        data::append_json_string(out, e.file);
        // The trailing comma is fine here because "cat" always follows.
        out += fmt::format(R"(,".line":{},)", e.line);
    }
    out += R"("cat":)";
    data::append_json_string(out, e.cat);
    // An instant event has no partner to be matched with, so it goes without an id.
    if (e.ph != 'i') out += fmt::format(R"(,"id":{})", e.id);
    out += R"(,"name":)";
    data::append_json_string(out, e.name);
    out += fmt::format(R"(,"ph":"{}","pid":1)", e.ph);
    if (e.ph == 'i') out += R"(,"s":"t")";
    // In a format string "}}" prints one brace, so "{}}}" is a placeholder followed by the brace
    // that closes the object.
    out += fmt::format(R"(,"tid":{},"ts":{}}})", e.tid, e.ts);
}

}  // namespace

// --- Trace Event Format ---------------------------------------------------------------

ChromeTraceStep::ChromeTraceStep(std::filesystem::path file, int fd)
    : file_(std::move(file)),
      fd_(fd),
      serial_(g_next_serial.fetch_add(1)),
      start_(std::chrono::steady_clock::now()) {}

base::Result<std::shared_ptr<ChromeTraceStep>> ChromeTraceStep::start(
    const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) ec = base::make_private_folder(folder);
    // The error code is tested first, so the second look at the path happens only when no error
    // was reported. If that look still finds no directory there is no system message to pass on,
    // hence the fixed text.
    if (ec || !std::filesystem::is_directory(folder)) {
        const std::string cause = ec ? ec.message() : std::string("not a directory");
        return base::Error(cause).context("Failed to create directory for chrome tracing reports.");
    }
    auto file = folder / fmt::format("tavo_ai-tracing-{}.json", base::Uuid::new_v4().to_simple());
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kPrivateFileMode);
    if (fd < 0) return base::Error(std::strerror(errno)).context("Failed to create trace file.");
    std::shared_ptr<ChromeTraceStep> step(new ChromeTraceStep(std::move(file), fd));
    // The thread captures a raw pointer on purpose: a shared_ptr would keep the step alive from
    // its own writer, and the destructor that stops the writer would not run. The raw pointer
    // stays valid because the destructor joins the thread first.
    step->writer_ = std::thread([raw = step.get()] {
        base::name_current_thread("tavo-trace-writer");
        raw->run();
    });
    return step;
}

ChromeTraceStep::~ChromeTraceStep() {
    // Joins the writer before the descriptor is closed, since run writes to it until its last
    // batch.
    finish();
    ::close(fd_);
}

// The slot lookup takes no lock, so only a thread's first event for this step pays for the
// numbering. Numbers start at 0. Must be called without mu_ held, because the mutex is not
// recursive.
std::uint32_t ChromeTraceStep::thread_number() {
    if (const auto* n = find_slot(serial_)) return static_cast<std::uint32_t>(*n);
    std::uint32_t number = 0;
    {
        std::lock_guard lock(mu_);
        number = next_tid_++;
        Event m;
        m.ph = 'M';
        m.tid = number;
        const auto& name = base::log::thread_name();
        m.name = name.empty() ? std::to_string(number) : name;
        // Queued under the same lock that gives out the number, and before the caller pushes its
        // own event, so the name precedes the thread's events in the file.
        if (!finishing_) queue_.push_back(std::move(m));
    }
    t_slots.push_back({serial_, number});
    cv_.notify_one();
    return number;
}

void ChromeTraceStep::push(Event event) {
    {
        std::lock_guard lock(mu_);
        // finish sets this flag under the same mutex, so an event is either queued before the
        // writer takes its last batch or dropped here.
        if (finishing_) return;
        queue_.push_back(std::move(event));
    }
    cv_.notify_one();
}

void ChromeTraceStep::write(const Record& record) {
    Event e;
    e.ph = 'i';
    e.tid = thread_number();
    // Stamped in the calling thread, so time spent in the queue does not count: 1.5 ms after the
    // start gives 1500. Threads can stamp in one order and queue in another, so the file need not
    // be sorted by time.
    e.ts = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_)
               .count();
    e.cat = record.target;
    e.file = record.file;
    e.line = record.line;
    e.name = fmt::format("event {}:{}", record.file, record.line);
    push(std::move(e));
}

void ChromeTraceStep::send_span(char ph, const SpanData& span) {
    Event e;
    e.ph = ph;
    e.tid = thread_number();
    e.ts = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_)
               .count();
    // Takes root_id, whereas the Perfetto step tells spans apart by their own id.
    e.id = span.root_id;
    e.cat = span.target;
    e.file = span.file;
    e.line = span.line;
    e.name = span.name;
    push(std::move(e));
}

void ChromeTraceStep::span_opened(const SpanData& span) { send_span('b', span); }
void ChromeTraceStep::span_closed(const SpanData& span) { send_span('e', span); }

void ChromeTraceStep::finish() {
    // Held through the join, so a second caller arriving meanwhile waits until the file is
    // complete and then returns at the finished_ test. mu_ is released before the join, because
    // run needs it to take the last batch.
    std::lock_guard finish_lock(finish_mu_);
    {
        std::lock_guard lock(mu_);
        if (finished_) return;
        finishing_ = true;
    }
    cv_.notify_one();
    if (writer_.joinable()) writer_.join();
    std::lock_guard lock(mu_);
    finished_ = true;
}

void ChromeTraceStep::run() {
    std::string out = "[\n";
    bool first = true;
    std::deque<Event> batch;
    for (;;) {
        bool last = false;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !queue_.empty() || finishing_; });
            // batch is empty at this point, so the swap empties the queue in constant time and
            // formatting runs without holding up the logging threads.
            batch.swap(queue_);
            // Read under the same lock as the swap: once it is true, push adds nothing more, so
            // this batch is the last.
            last = finishing_;
        }
        for (const auto& e : batch) {
            // The comma goes before every event but the first, so no batch has to know whether
            // another follows. Batches A, B and then C give "[ A, B", then ", C", then "]". With
            // no events at all the result is still an empty array.
            if (!first) out += ",\n";
            first = false;
            append_event(out, e);
        }
        batch.clear();
        if (last) {
            out += "\n]";
            write_fully(fd_, out);
            ::fsync(fd_);
            return;
        }
        // Written whenever the queue runs dry, so a killed engine loses little.
        write_fully(fd_, out);
        out.clear();
    }
}

// --- Perfetto -------------------------------------------------------------------------

namespace {

// Field numbers of the Perfetto trace protos used here.
namespace pf {
constexpr std::uint32_t kTracePacket = 1;  // Trace.packet
// TracePacket
constexpr std::uint32_t kTimestamp = 8;
constexpr std::uint32_t kTrustedPacketSequenceId = 10;
constexpr std::uint32_t kTrackEvent = 11;
constexpr std::uint32_t kSequenceFlags = 13;
constexpr std::uint32_t kTrackDescriptor = 60;
constexpr std::uint64_t kIncrementalStateCleared = 1;
// TrackDescriptor
constexpr std::uint32_t kUuid = 1;
constexpr std::uint32_t kProcess = 3;
constexpr std::uint32_t kThread = 4;
constexpr std::uint32_t kParentUuid = 5;
// ProcessDescriptor
constexpr std::uint32_t kProcessPid = 1;
constexpr std::uint32_t kProcessName = 6;
// ThreadDescriptor
constexpr std::uint32_t kThreadPid = 1;
constexpr std::uint32_t kThreadTid = 2;
constexpr std::uint32_t kThreadName = 5;
// TrackEvent
constexpr std::uint32_t kEventType = 9;
constexpr std::uint32_t kTrackUuid = 11;
constexpr std::uint32_t kCategories = 22;
constexpr std::uint32_t kName = 23;
constexpr std::uint64_t kSliceBegin = 1;
constexpr std::uint64_t kSliceEnd = 2;
constexpr std::uint64_t kInstant = 3;
constexpr std::uint32_t kSequenceId = 1;
}  // namespace pf

// Track events are stamped on the trace's default clock, CLOCK_BOOTTIME.
std::uint64_t boot_time_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// A trace is a plain run of these length-prefixed fields with no header or footer, so each packet
// can be appended on its own and the file needs no closing step.
std::string framed_packet(ProtoWriter& packet) {
    ProtoWriter trace;
    trace.message_field(pf::kTracePacket, packet);
    return trace.bytes();
}

// Takes the timestamp as it builds the packet, so callers that build before locking do not count
// the wait for the mutex. An empty name or category is left out, which the slice end relies on.
ProtoWriter event_packet(std::uint64_t track, std::uint64_t type, std::string_view name,
                         std::string_view category) {
    ProtoWriter event;
    event.uint_field(pf::kEventType, type);
    event.uint_field(pf::kTrackUuid, track);
    if (!category.empty()) event.string_field(pf::kCategories, category);
    if (!name.empty()) event.string_field(pf::kName, name);
    ProtoWriter packet;
    packet.uint_field(pf::kTimestamp, boot_time_ns());
    packet.uint_field(pf::kTrustedPacketSequenceId, pf::kSequenceId);
    packet.message_field(pf::kTrackEvent, event);
    return packet;
}

}  // namespace

// Emits seven bits per byte, lowest first, with the top bit set on all but the last byte: 300
// becomes AC 02. Zero still gives one byte.
void ProtoWriter::varint(std::uint64_t value) {
    while (value >= 0x80) {
        bytes_ += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    bytes_ += static_cast<char>(value);
}

void ProtoWriter::uint_field(std::uint32_t field, std::uint64_t value) {
    varint(static_cast<std::uint64_t>(field) << 3);  // wire type 0
    varint(value);
}

void ProtoWriter::string_field(std::uint32_t field, std::string_view value) {
    // Wire type 2 marks a length-delimited value. Field 22 gives the tag 22 * 8 + 2 = 178, which
    // as a varint is B2 01.
    varint((static_cast<std::uint64_t>(field) << 3) | 2);
    varint(value.size());
    bytes_.append(value);
}

void ProtoWriter::message_field(std::uint32_t field, const ProtoWriter& message) {
    // A nested message is encoded like a string, its length first, so it must be complete before
    // it is added here.
    string_field(field, message.bytes());
}

PerfettoTraceStep::PerfettoTraceStep(int fd) : fd_(fd), serial_(g_next_serial.fetch_add(1)) {
    std::random_device rd;
    // The low 16 bits are cleared to leave room for thread numbers: thread 3's track is this value
    // plus 3, and up to 65535 threads stay clear of the random upper part.
    process_uuid_ = (static_cast<std::uint64_t>(rd()) << 32 | rd()) & ~std::uint64_t{0xFFFF};
    ProtoWriter process;
    process.uint_field(pf::kProcessPid, static_cast<std::uint64_t>(::getpid()));
    process.string_field(pf::kProcessName, program_invocation_short_name);
    ProtoWriter track;
    track.uint_field(pf::kUuid, process_uuid_);
    track.message_field(pf::kProcess, process);
    ProtoWriter packet;
    packet.uint_field(pf::kTrustedPacketSequenceId, pf::kSequenceId);
    // Only this first packet carries the flag, as it opens the sequence that all later packets
    // belong to.
    packet.uint_field(pf::kSequenceFlags, pf::kIncrementalStateCleared);
    packet.message_field(pf::kTrackDescriptor, track);
    write_fully(fd_, framed_packet(packet));
}

PerfettoTraceStep::~PerfettoTraceStep() { ::close(fd_); }

base::Result<std::shared_ptr<PerfettoTraceStep>> PerfettoTraceStep::create(
    const std::filesystem::path& path) {
    // Opens the path as it stands, without creating its folder, so a missing parent folder is an
    // error.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kPrivateFileMode);
    if (fd < 0) {
        return base::Error(std::strerror(errno))
            .context(fmt::format("Failed to create perfetto trace file {}", path.string()));
    }
    return std::shared_ptr<PerfettoTraceStep>(new PerfettoTraceStep(fd));
}

// Callers hold mu_, so that packets from two threads cannot interleave.
void PerfettoTraceStep::emit(const std::string& packet) { write_fully(fd_, packet); }

// Takes mu_ itself on a thread's first call, so callers must fetch the track before they lock.
std::uint64_t PerfettoTraceStep::thread_track() {
    if (const auto* n = find_slot(serial_)) return process_uuid_ + *n;
    std::lock_guard lock(mu_);
    // Counts from 1 because offset 0 is the process's own track. The fallback name below uses
    // number - 1, so unnamed threads count from 0 as in the other format.
    const std::uint64_t number = ++next_thread_;
    t_slots.push_back({serial_, number});
    ProtoWriter thread;
    thread.uint_field(pf::kThreadPid, static_cast<std::uint64_t>(::getpid()));
    thread.uint_field(pf::kThreadTid, static_cast<std::uint64_t>(::gettid()));
    const auto& name = base::log::thread_name();
    thread.string_field(pf::kThreadName, name.empty() ? std::to_string(number - 1) : name);
    ProtoWriter track;
    track.uint_field(pf::kUuid, process_uuid_ + number);
    track.uint_field(pf::kParentUuid, process_uuid_);
    track.message_field(pf::kThread, thread);
    ProtoWriter packet;
    packet.uint_field(pf::kTrustedPacketSequenceId, pf::kSequenceId);
    packet.message_field(pf::kTrackDescriptor, track);
    emit(framed_packet(packet));
    return process_uuid_ + number;
}

void PerfettoTraceStep::write(const Record& record) {
    const auto track = thread_track();
    auto packet = event_packet(track, pf::kInstant,
                               fmt::format("event {}:{}", record.file, record.line), record.target);
    std::lock_guard lock(mu_);
    emit(framed_packet(packet));
}

void PerfettoTraceStep::span_opened(const SpanData& span) {
    const auto track = thread_track();
    auto packet = event_packet(track, pf::kSliceBegin, span.name, span.target);
    std::lock_guard lock(mu_);
    // Stored under the same lock as the write, so a close on another thread finds the track only
    // once the begin packet can go out ahead of its end.
    open_spans_[span.id] = track;
    emit(framed_packet(packet));
}

void PerfettoTraceStep::span_closed(const SpanData& span) {
    std::lock_guard lock(mu_);
    // A slice ends on the track where it began, even when it closes on another thread.
    const auto it = open_spans_.find(span.id);
    // Without a recorded begin, for example when the span opened before this step was in use,
    // there is no slice to end.
    if (it == open_spans_.end()) return;
    auto packet = event_packet(it->second, pf::kSliceEnd, {}, {});
    open_spans_.erase(it);
    emit(framed_packet(packet));
}

}  // namespace tavo::engine::util::tracing
