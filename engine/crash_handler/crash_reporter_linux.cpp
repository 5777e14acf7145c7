// The crash reporter on Linux: a socketpair of sequenced packets between the engine and
// its child (each message arrives whole, so scope changes sent from many threads and the
// crash request never interleave), fatal-signal handlers on an alternate stack in the
// engine, and the child's dump writing from the engine's memory map.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

#include "base/json_reader.hpp"
#include "base/private_files.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/crash_handler/crash_pipe.hpp"
#include "engine/crash_handler/crash_reporter.hpp"
#include "engine/crash_handler/http_transport.hpp"

namespace tavo::engine::crash_handler {
namespace {

// The first byte of each packet tells its kind. C, S and K go from the engine to the child; R, F
// and A come back. C and S carry JSON, F an error text, K a whole CrashRecord, and R and A nothing
// more.
constexpr char kConfigMessage = 'C';
constexpr char kReadyMessage = 'R';
constexpr char kFailedMessage = 'F';
constexpr char kScopeMessage = 'S';
constexpr char kCrashMessage = 'K';
constexpr char kAckMessage = 'A';

// Includes the tag byte. send_message refuses anything longer and receive_message reads into a
// buffer of this size, so a packet is not cut off on arrival.
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr std::size_t kMaxFrames = 128;
// Used at both ends: by the engine waiting for the answer and by the child waiting for its
// settings.
constexpr int kStartTimeoutMs = 10000;
// How long the crashing engine waits for the child to take its dump.
constexpr int kDumpTimeoutMs = 10000;
// How long the child tries to send a dump.
constexpr std::chrono::milliseconds kDumpSendTimeout{30000};

// The same list serves to install and to restore the handlers, so g_previous is filled for each
// signal that is later restored from it. A signal added here also needs its name in signal_name.
constexpr std::array<int, 7> kFatalSignals = {SIGSEGV, SIGBUS,  SIGFPE, SIGILL,
                                              SIGABRT, SIGTRAP, SIGSYS};

// Written by the signal handler: plain data only.
struct CrashRecord {
    // Must stay the first member, because the receiver takes byte 0 as the message kind. The
    // record travels as raw memory between two processes of the same executable, so it must stay
    // trivially copyable and hold no pointers that the child would follow.
    char tag = kCrashMessage;
    std::int32_t signal = 0;
    std::int32_t code = 0;
    std::uint64_t address = 0;
    std::int32_t pid = 0;
    std::int32_t tid = 0;
    std::uint32_t frame_count = 0;
    std::array<const void*, kMaxFrames> frames{};
};

// ---- engine side ------------------------------------------------------------------------

// What the signal handler reads. Set before the handlers go in, cleared after they left.
std::atomic<int> g_socket{-1};
// The exchange in the handler lets one thread through to report; threads arriving later find 1.
std::atomic<int> g_handling{0};
struct sigaction g_previous[NSIG];

// Collects the crash in a record on the stack, sends it to the child and waits for the
// acknowledgement before dying. It can interrupt any code, even the allocator, so nothing here may
// allocate or take a lock.
void crash_signal_handler(int signal, siginfo_t* info, void*) {
    const int fd = g_socket.load();
    if (fd >= 0 && g_handling.exchange(1) == 0) {
        CrashRecord record;
        record.signal = signal;
        record.code = info != nullptr ? info->si_code : 0;
        // A fault address exists only for faults the kernel raised; for a signal sent by a
        // process the same field holds its sender.
        const bool fault =
            signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
        // A SIGSEGV sent with kill, for example, has si_code 0, so the address stays 0.
        if (info != nullptr && fault && info->si_code > 0) {
            record.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        }
        record.pid = static_cast<std::int32_t>(::getpid());
        record.tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
        // The stack starts at the faulting function: this handler and the signal
        // trampoline below it are left out.
        constexpr std::size_t kHandlerFrames = 2;
        const std::size_t depth = boost::stacktrace::safe_dump_to(
            kHandlerFrames, record.frames.data(), sizeof(record.frames));
        // The returned depth counts the terminating null frame: 6 means 5 real frames. 0 means
        // that nothing was collected and must not wrap around.
        record.frame_count = static_cast<std::uint32_t>(depth > 0 ? depth - 1 : 0);
        if (::send(fd, &record, sizeof(record), MSG_NOSIGNAL) == sizeof(record)) {
            // The child reads this process's map from /proc, which vanishes with the process, so
            // the engine stays alive until the answer comes or the time-out passes.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kDumpTimeoutMs) > 0) {
                char ack = 0;
                (void)::recv(fd, &ack, 1, 0);
            }
        }
    } else if (fd >= 0) {
        // Another thread is already being reported; it ends the process.
        for (;;) ::pause();
    }
    // Die of the same signal, as if no handler had been there.
    struct sigaction fallback{};
    // The signal is blocked while its own handler runs, so the raise stays pending and ends the
    // process with the default action once the handler returns. The parent then sees the true
    // signal as the cause of death.
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

// Tag and body go out in a single send, which makes them one packet; two sends could be separated
// by another thread's message. A body that is too long returns false with nothing sent.
bool send_message(int fd, char tag, std::string_view body) {
    std::string message;
    message.reserve(body.size() + 1);
    message += tag;
    message += body;
    if (message.size() > kMaxMessage) return false;
    for (;;) {
        // With MSG_NOSIGNAL, a peer that has gone shows as an error instead of raising SIGPIPE in
        // the engine.
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(message.size());
    }
}

// One message, or nullopt on the end of the stream or a failure. `timeout_ms` < 0 waits.
std::optional<std::string> receive_message(int fd, int timeout_ms) {
    // A negative time-out skips the poll, and recv then blocks until a message or the end of the
    // stream.
    if (timeout_ms >= 0) {
        pollfd p{fd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return std::nullopt;
    }
    std::string buffer(kMaxMessage, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // Each message carries at least its tag, so a length of 0 means that the other end is
        // closed.
        if (n <= 0) return std::nullopt;
        // Cut down to the packet's real length, which the server compares with
        // sizeof(CrashRecord).
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

class LinuxCrashReporterHandle final : public CrashReporterHandle {
  public:
    // Takes over the socket and the child process: the destructor closes the one and waits for the
    // other.
    LinuxCrashReporterHandle(int fd, pid_t pid, std::shared_ptr<Client> client, void* alt_stack,
                             std::size_t alt_stack_size)
        : fd_(fd),
          pid_(pid),
          client_(std::move(client)),
          alt_stack_(alt_stack),
          alt_stack_size_(alt_stack_size) {}

    ~LinuxCrashReporterHandle() override {
        // The earlier handlers return first, while the socket is still open, and the observer goes
        // before the descriptor is closed. Closing has to come before waitpid: the child leaves
        // its loop at the end of the stream, so waiting first would never finish.
        for (const int signal : kFatalSignals) ::sigaction(signal, &g_previous[signal], nullptr);
        client_->set_scope_observer(nullptr);
        g_socket.store(-1);
        // The child sees the end of the stream and exits; it is waited for so that it
        // leaves no zombie behind.
        ::close(fd_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // The alternate stack stays mapped: another thread may still be running on it.
        (void)alt_stack_;
        (void)alt_stack_size_;
    }

    [[nodiscard]] int child_pid() const override { return static_cast<int>(pid_); }

  private:
    int fd_;
    pid_t pid_;
    std::shared_ptr<Client> client_;
    void* alt_stack_;
    std::size_t alt_stack_size_;
};

// Reads errno, so it must be called before any clean-up that could change it.
base::Error errno_error(std::string_view what) {
    return base::Error(std::strerror(errno)).context(std::string(what));
}

// ---- child side -------------------------------------------------------------------------

const char* signal_name(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "signal";
    }
}

std::string read_text_file(const std::string& path) {
    // A file that cannot be opened gives an empty text. For a map this means no mappings, and the
    // frames then keep just their addresses. The stream is read to its end because files in /proc
    // do not report their size.
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The engine runs the same executable and libraries, so a frame can be named by finding
// the same file offset in this process's own map.
nlohmann::json describe_frame(std::uintptr_t address, const std::vector<Mapping>& engine_maps,
                              const std::vector<Mapping>& own_maps) {
    // The address is kept in any case; the other members are added as far as the lookups succeed.
    nlohmann::json frame{{"instruction_addr", fmt::format("{:#x}", address)}};
    for (const auto& m : engine_maps) {
        // The end address is exclusive, as in the map itself.
        if (address < m.start || address >= m.end) continue;
        // The two processes may load a file at different addresses, but the offset in the file is
        // the same. With a mapping at 0x1000 to 0x3000 and offset 0x2000, address 0x1500 gives
        // 0x2500. If this process has that part at 0x5000, the local address is 0x5000 + (0x2500 -
        // 0x2000) = 0x5500.
        const std::uintptr_t file_offset = address - m.start + m.offset;
        frame["package"] = m.path;
        frame["module_offset"] = fmt::format("{:#x}", file_offset);
        for (const auto& own : own_maps) {
            // A library usually has several mappings under one path, so the one that covers this
            // offset has to be found.
            if (own.path != m.path || file_offset < own.offset ||
                file_offset >= own.offset + (own.end - own.start)) {
                continue;
            }
            // Boost resolves addresses of the running process, hence the translation before the
            // name is asked for.
            const boost::stacktrace::frame local(
                reinterpret_cast<const void*>(own.start + (file_offset - own.offset)));
            if (auto name = local.name(); !name.empty()) frame["function"] = name;
            if (auto file = local.source_file(); !file.empty()) {
                frame["filename"] = file;
                frame["lineno"] = local.source_line();
            }
            break;
        }
        break;
    }
    return frame;
}

// Writes `bytes` to `path` through a temporary file in the same folder.
base::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         const std::string& bytes) {
    const auto temp = path.string() + ".tmp";
    // Readable and writable by the owner alone. O_TRUNC takes over a temporary file left by an
    // interrupted attempt.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno_error("creating the crash dump");
    std::size_t done = 0;
    // write may accept less than it was given: if 4096 of 10000 bytes went out, the next round
    // starts at byte 4096.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The error is taken before close and unlink, which may overwrite errno.
            auto error = errno_error("writing the crash dump");
            ::close(fd);
            ::unlink(temp.c_str());
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        auto error = errno_error("syncing the crash dump");
        ::unlink(temp.c_str());
        return error;
    }
    // The rename follows the flush, so the final name does not stand for a half-written dump.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto error = errno_error("renaming the crash dump");
        ::unlink(temp.c_str());
        return error;
    }
    return base::ok();
}

// Works in two phases around the acknowledgement. Before it, the engine is held in its signal
// handler and its map can still be read; after it, just the copies in this process are used,
// because the engine may be gone.
void handle_crash(int fd, const CrashRecord& record, Client& client,
                  const std::filesystem::path& dump_dir) {
    const auto engine_maps_text = read_text_file(fmt::format("/proc/{}/maps", record.pid));
    const auto engine_maps = parse_maps(engine_maps_text);
    const auto own_maps = parse_maps(read_text_file("/proc/self/maps"));

    auto frames = nlohmann::json::array();
    // The count comes from a crashing process, so it is limited to the array's size.
    const auto count = std::min<std::size_t>(record.frame_count, kMaxFrames);
    for (std::size_t i = 0; i < count; ++i) {
        frames.push_back(describe_frame(reinterpret_cast<std::uintptr_t>(record.frames[i]),
                                        engine_maps, own_maps));
    }
    // One id serves the dump, its file name and the event, so that a file left in the folder can
    // be matched with its report.
    const auto event_id = base::Uuid::new_v4().to_simple();
    const nlohmann::json dump{{"event_id", event_id},
                              {"signal", record.signal},
                              {"signal_name", signal_name(record.signal)},
                              {"code", record.code},
                              {"address", fmt::format("{:#x}", record.address)},
                              {"pid", record.pid},
                              {"tid", record.tid},
                              {"frames", frames},
                              {"maps", engine_maps_text}};
    const auto dump_text = dump.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)base::make_private_folder(dump_dir);
    const auto dump_path = dump_dir / (event_id + ".crash.json");
    // A failed write does not stop the report, since the dump text is also attached from memory.
    // It just rules out the removal at the end.
    const bool written = write_file_atomically(dump_path, dump_text).ok();
    // The engine may die now: everything needed is in this process.
    (void)send_message(fd, kAckMessage, {});

    nlohmann::json stack_frames = nlohmann::json::array();
    // The record starts with the crashed function, but the event wants the oldest frame first:
    // crash, caller, main becomes main, caller, crash.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) stack_frames.push_back(*it);
    // Built here and not through capture_fatal, which would describe the child's own stack under a
    // new id. capture_event still adds the scope that was followed from the engine.
    nlohmann::json event{{"event_id", event_id},
                         {"timestamp", base::format_rfc3339(base::now_utc(), true)},
                         {"platform", "native"},
                         {"level", "fatal"},
                         {"release", client.options().release},
                         {"environment", client.options().environment},
                         {"exception",
                          {{"values",
                            {{{"type", signal_name(record.signal)},
                              {"value", fmt::format("{} at address {:#x}",
                                                    ::strsignal(record.signal), record.address)},
                              {"thread_id", record.tid},
                              {"mechanism",
                               {{"type", "signalhandler"},
                                {"handled", false},
                                {"meta",
                                 {{"signal",
                                   {{"number", record.signal},
                                    {"code", record.code},
                                    {"name", signal_name(record.signal)}}}}}}},
                              {"stacktrace", {{"frames", stack_frames}}}}}}}}};
    client.capture_event(std::move(event),
                         Attachment{dump_path.filename().string(), "application/json", dump_text});
    // A dump leaves its folder only once the service has it.
    if (client.enabled() && client.close() && written) {
        // Reached when the report was delivered and the file exists. close() is also true for a
        // client without a transport, so enabled() is asked first; otherwise an unsent dump would
        // be deleted. The error code keeps a failed removal from throwing.
        std::error_code ec;
        std::filesystem::remove(dump_path, ec);
    }
}

}  // namespace

bool is_crash_reporter_child(int argc, const char* const* argv) {
    // Starts at 1 because argv[0] is the program's name. The test is for a prefix, since the real
    // argument goes on with "=" and the descriptor number.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]).starts_with(kServerArgument))
            return true;
    }
    return false;
}

// Starts the child, sends the settings and waits for its answer; the scope observer and the signal
// handlers go in only after a good answer. A failure before that point therefore has no handlers
// to take back.
base::Result<std::shared_ptr<CrashReporterHandle>> start_minidump_reporting(
    const std::shared_ptr<Client>& client, const std::filesystem::path& dump_dir) {
    // The socket doubles as the running flag, which allows one reporter per process.
    if (g_socket.load() >= 0) return base::Error("crash reporting is already running");

    std::array<char, 4096> exe{};
    // The link names the running executable whatever argv[0] or the working directory is. readlink
    // writes no terminator, so the returned length is used.
    const ssize_t exe_len = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (exe_len <= 0) return errno_error("finding the engine executable");
    const std::string exe_path(exe.data(), static_cast<std::size_t>(exe_len));

    int fds[2];
    // Both ends start as close-on-exec. If an unrelated child process inherited the engine's end,
    // the reporter would not see the end of the stream when the engine dies.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return errno_error("creating the crash reporter channel");
    }
    const int engine_fd = fds[0];
    const int child_fd = fds[1];
    // Built before the fork, because formatting allocates and the forked child must not.
    // Descriptor 7 gives "--crash-reporter-server=7".
    const std::string argument = fmt::format("{}={}", kServerArgument, child_fd);
    const char* child_argv[] = {exe_path.c_str(), argument.c_str(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        auto error = errno_error("starting the crash reporter");
        ::close(engine_fd);
        ::close(child_fd);
        return error;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec: this process has one thread left.
        const int flags = ::fcntl(child_fd, F_GETFD);
        // Just the child's end survives the exec; the copy of the engine's end closes there, so
        // the reporter does not hold its own stream open.
        if (flags < 0 || ::fcntl(child_fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) ::_exit(127);
        ::execv(exe_path.c_str(), const_cast<char* const*>(child_argv));
        ::_exit(127);
    }
    ::close(child_fd);

    // The error is already built when this runs, so the calls here cannot disturb the errno it was
    // made from. The child is killed and then waited for, which leaves no zombie.
    const auto fail = [&](base::Error error) -> base::Error {
        ::close(engine_fd);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return error;
    };

    const auto& o = client->options();
    // The names must match parse_reporter_settings, which requires each of them; a missing proxy
    // is therefore sent as null and not left out.
    const nlohmann::json config{
        {"endpoint", o.endpoint},
        {"release", o.release},
        {"environment", o.environment},
        {"http_proxy", o.http_proxy ? nlohmann::json(*o.http_proxy) : nlohmann::json()},
        {"https_proxy", o.https_proxy ? nlohmann::json(*o.https_proxy) : nlohmann::json()},
        {"verify_tls", o.verify_tls},
        {"max_breadcrumbs", o.max_breadcrumbs},
        {"dump_dir", dump_dir.string()}};
    if (!send_message(engine_fd, kConfigMessage, config.dump())) {
        return fail(errno_error("sending the crash reporter its settings"));
    }
    // The parent has closed its copy of the child's end, so a child that dies early ends this wait
    // at once instead of after the full time-out.
    const auto answer = receive_message(engine_fd, kStartTimeoutMs);
    if (!answer || answer->empty()) return fail(base::Error("the crash reporter did not start"));
    // The child puts the reason after the tag, and it becomes the error returned here.
    if ((*answer)[0] == kFailedMessage) return fail(base::Error(answer->substr(1)));
    if ((*answer)[0] != kReadyMessage) return fail(base::Error("the crash reporter did not start"));

    // The handlers run on an alternate stack, so that a stack overflow can be reported.
    const std::size_t alt_size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
    // At least 65536 bytes. The handler's CrashRecord lies on this stack, and its frame array
    // alone takes 1024 bytes with 8-byte pointers.
    void* alt =
        ::mmap(nullptr, alt_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (alt == MAP_FAILED) return fail(errno_error("mapping the signal stack"));
    stack_t stack{};
    stack.ss_sp = alt;
    stack.ss_size = alt_size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(alt, alt_size);
        return fail(errno_error("installing the signal stack"));
    }

    // Runs on the thread that makes the change. Replacing invalid UTF-8 keeps the dump from
    // throwing into a setter's caller, and a change that cannot be sent is missing just in the
    // child.
    client->set_scope_observer([engine_fd](const ScopeChange& change) {
        (void)send_message(engine_fd, kScopeMessage,
                           change.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    // Both are set before the first handler goes in: a handler that found no socket would end the
    // process without a report.
    g_handling.store(0);
    g_socket.store(engine_fd);
    for (const int signal : kFatalSignals) {
        struct sigaction action{};
        action.sa_sigaction = crash_signal_handler;
        // SA_SIGINFO selects the three-argument handler that receives the signal's details;
        // SA_ONSTACK makes it use the stack registered above.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, &g_previous[signal]);
    }
    return std::shared_ptr<CrashReporterHandle>(
        std::make_shared<LinuxCrashReporterHandle>(engine_fd, pid, client, alt, alt_size));
}

// Checks the inherited channel, reads the settings, reports ready and then serves messages until
// the engine closes its end. The settings must be the first message; scope changes and crash
// records are accepted only after that.
base::Result<void> run_crash_reporter_server(int argc, const char* const* argv) {
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (!arg.starts_with(kServerArgument)) continue;
        auto value = arg.substr(kServerArgument.size());
        if (!value.starts_with('=')) return base::Error("no channel named in " + std::string(arg));
        value.remove_prefix(1);
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
        // The whole value must be a number that is not negative: "7x" leaves text over, and "-3"
        // parses but is refused.
        if (ec != std::errc() || end != value.data() + value.size() || fd < 0) {
            return base::Error(fmt::format("invalid channel '{}'", value));
        }
    }
    if (fd < 0) return base::Error("no channel given");
    int type = 0;
    socklen_t type_len = sizeof(type);
    // Tells the engine's channel from some other descriptor that happens to have this number, for
    // instance when the argument was typed by hand.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_SEQPACKET) {
        return base::Error(fmt::format("channel {} is not the engine's socket", fd));
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The engine blocks its interrupts before it starts the reporter, and the mask lives on
    // through exec: the reporter takes them back. Interrupts meant for the engine (Ctrl+C in
    // a terminal reaches the whole group) must not end the reporter before the engine.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);

    const auto first = receive_message(fd, kStartTimeoutMs);
    if (!first || first->empty() || (*first)[0] != kConfigMessage) {
        return base::Error("no settings from the engine");
    }
    auto settings = parse_reporter_settings(std::string_view(*first).substr(1));
    if (!settings.ok()) return std::move(settings).error().context("bad settings from the engine");
    ClientOptions options = std::move(settings->options);
    // The engine's own time-out is not part of the message; the child has longer, because nobody
    // is waiting for it by then.
    options.shutdown_timeout = kDumpSendTimeout;
    const std::filesystem::path dump_dir = std::move(settings->dump_dir);
    auto transport = make_transport(options);
    // The cause goes to the engine as well, where start_minidump_reporting returns it as its own
    // error.
    if (!transport.ok()) {
        (void)send_message(fd, kFailedMessage, transport.error().chain());
        return std::move(transport).error();
    }
    Client client(options, std::move(*transport));
    // Sent only once the client exists, since the engine installs its handlers on this answer and
    // a crash may follow at once.
    if (!send_message(fd, kReadyMessage, {})) return errno_error("answering the engine");

    for (;;) {
        const auto message = receive_message(fd, -1);
        if (!message) return base::ok();  // the engine is gone
        if (message->empty()) continue;
        if ((*message)[0] == kScopeMessage) {
            try {
                // The limit is the message's own size, one byte more than the text after the tag.
                auto change =
                    base::json::read(std::string_view(*message).substr(1), {message->size()});
                // Scope::apply throws on a change that lacks its op, key or value, and the catch
                // below keeps one such message from ending the reporter.
                if (change.ok()) client.apply_scope_change(std::move(change).value());
            } catch (const std::exception&) {
                // A change that does not parse is skipped; the rest of the scope stays.
            }
        } else if ((*message)[0] == kCrashMessage && message->size() == sizeof(CrashRecord)) {
            CrashRecord record;
            // Copied out because the string's buffer need not be aligned for a CrashRecord; the
            // size was checked above, so the copy stays within the message.
            std::memcpy(&record, message->data(), sizeof(record));
            // Returns after the report was sent or timed out. The loop then goes on, and ends when
            // the dead engine's socket reads as closed.
            handle_crash(fd, record, client, dump_dir);
        }
    }
}

}  // namespace tavo::engine::crash_handler
