#include "rurerizivo/catalog_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "db/sqlite.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo {
namespace {

constexpr const char* kTarget = "rurerizivo::catalog_child";
constexpr const char* kStopping = "the engine is stopping";
// What the child reads of its request: paths and filters, never a catalog's contents.
constexpr std::size_t kRequestBytes = 16U << 20;
// How often the engine looks at a child's resident size, its deadline and its stop.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);
// Inside the child, SQLite's own heap stops short of the child's bound, so that a read that
// grows fails as an error of that read while the child can still answer.
constexpr std::uint64_t kSqliteShareDivisor = 2;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceBoundable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
constexpr bool kAddressSpaceBoundable = false;
#else
constexpr bool kAddressSpaceBoundable = true;
#endif
#else
constexpr bool kAddressSpaceBoundable = true;
#endif

std::map<std::string, StreamingCatalogJob>& jobs() {
    static auto* table = new std::map<std::string, StreamingCatalogJob>();
    return *table;
}

struct Children {
    std::mutex mu;
    std::set<pid_t> running;
    bool ended = false;
    std::string program;
};

Children& children() {
    // Never destroyed: a lane thread may still end a child while the process exits.
    static auto* all = new Children();
    return *all;
}

// The reader built and installed beside the engine's program.
std::string reader_beside_engine() {
    std::array<char, 4096> exe{};
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0) return {};
    const std::filesystem::path engine(std::string(exe.data(), static_cast<std::size_t>(n)));
    return (engine.parent_path() / kCatalogReaderProgram).native();
}

base::Error errno_error(const char* what) {
    return base::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// The resident size of a process, from the kernel's own count; 0 when it is gone.
std::uint64_t resident_bytes(pid_t pid) {
    const std::string name = fmt::format("/proc/{}/statm", pid);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::array<char, 128> text{};
    const ssize_t n = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (n <= 0) return 0;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(text.data(), "%llu %llu", &size, &resident) != 2) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// `slack` above the soft limit for the hard one: the processor's soft limit sends SIGXCPU, the
// hard one SIGKILL, and only the first says why.
void set_limit(int resource, std::uint64_t value, std::uint64_t slack = 0) {
    if (value == 0) return;
    rlimit limit{};
    limit.rlim_cur = static_cast<rlim_t>(value);
    limit.rlim_max = static_cast<rlim_t>(value + slack);
    (void)::setrlimit(resource, &limit);
}

// The child's bounds, set by the child on itself before it reads anything: the arguments
// after the job's name are its SQLite heap, address space, file size and processor seconds.
void bound_this_process(int argc, const char* const* argv) {
    auto number = [&](int at) -> std::uint64_t {
        return argc > at ? std::strtoull(argv[at], nullptr, 10) : 0;
    };
    if (kAddressSpaceBoundable) set_limit(RLIMIT_AS, number(4));
    set_limit(RLIMIT_FSIZE, std::max<std::uint64_t>(number(5), 1));
    set_limit(RLIMIT_CPU, number(6), 1);
    set_limit(RLIMIT_CORE, 1);
    // Ends with the engine's thread that started it, should the engine die first.
    const pid_t parent = ::getppid();
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    if (const auto heap = number(3); heap > 0)
        db::bound_sqlite_heap(static_cast<std::int64_t>(heap));
    // Every connection of a job is its own and reads only.
    lrcat_query::read_editor_files_through_descriptors();
}

// Writes what is left of the request without waiting; false once the child stopped reading.
bool feed(int fd, const std::string& text, std::size_t& written) {
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

base::Error error_from_messages(const nlohmann::json& messages) {
    std::vector<std::string> texts;
    if (messages.is_array()) {
        for (const auto& message : messages) {
            if (message.is_string()) texts.push_back(message.get<std::string>());
        }
    }
    if (texts.empty()) return base::Error("the catalog reader failed without saying why");
    base::Error error(texts.back());
    for (std::size_t i = texts.size() - 1; i-- > 0;) error = std::move(error).context(texts[i]);
    return error;
}

// Why a child that left no reply ended.
base::Error ending_of(int status) {
    if (WIFSIGNALED(status)) {
        switch (WTERMSIG(status)) {
            case SIGXCPU:
                return base::Error(
                    "the catalog read needed more processor time than a catalog's reads take");
            case SIGXFSZ:
                return base::Error("the catalog read wrote a larger file than it may");
            default:
                // Where the address space ran out, an allocation that cannot fail did.
                return base::Error(
                    fmt::format("the catalog reader ended by signal {}", WTERMSIG(status)));
        }
    }
    return base::Error(fmt::format("the catalog reader ended without a reply (status {})",
                                   WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

class ChildProcess {
  public:
    ChildProcess(pid_t pid) : pid_(pid) {}  // NOLINT(google-explicit-constructor)
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            (void)reap();
        }
        auto& all = children();
        const std::lock_guard lock(all.mu);
        all.running.erase(pid_);
    }
    void kill() const { ::kill(pid_, SIGKILL); }
    // Waits for the child's end; its status.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }
    // Its status when it has ended, without waiting.
    std::optional<int> ended() {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done != pid_) return std::nullopt;
        reaped_ = true;
        return status;
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Hands every whole line at the front of `received` to `on_line` and drops it, leaving what
// follows the last newline: a line not yet whole, or the reply.
base::Result<void> take_lines(std::string& received, std::size_t line_bytes,
                              const CatalogJobLine& on_line) {
    std::size_t start = 0;
    for (std::size_t end = received.find('\n'); end != std::string::npos;
         end = received.find('\n', start)) {
        const std::string_view text(received.data() + start, end - start);
        start = end + 1;
        auto document = base::json::read(text, {line_bytes});
        if (!document.ok()) {
            received.erase(0, start);
            return std::move(document).error().context(
                "the catalog reader's line could not be read");
        }
        const auto line = document->find("line");
        if (!document->is_object() || line == document->end() || !on_line) {
            received.erase(0, start);
            return base::Error("the catalog reader sent a line it should not have");
        }
        if (auto taken = on_line(std::move(*line)); !taken.ok()) {
            received.erase(0, start);
            return taken;
        }
    }
    received.erase(0, start);
    return {};
}

}  // namespace

CatalogChildLimits catalog_read_limits() {
    CatalogChildLimits limits;
    limits.memory_bytes = 56ULL << 20;
    limits.address_space_bytes = 1ULL << 30;
    // SQLite's shared-memory file beside a catalog read while its editor has it open in WAL
    // mode: 32 KiB for every 4,096 frames of its log; a read writes nothing else.
    limits.file_bytes = 16ULL << 20;
    limits.cpu = std::chrono::seconds(8);
    limits.wall = std::chrono::seconds(8);
    limits.reply_bytes = 8U << 20;
    return limits;
}

void add_catalog_job(std::string name, CatalogJob job) {
    jobs().insert_or_assign(std::move(name),
                            [job = std::move(job)](const nlohmann::json& request,
                                                   const CatalogJobEmit&) { return job(request); });
}

void add_streaming_catalog_job(std::string name, StreamingCatalogJob job) {
    jobs().insert_or_assign(std::move(name), std::move(job));
}

bool is_catalog_child(int argc, const char* const* argv) {
    return argc >= 3 && argv[1] != nullptr && std::string_view(argv[1]) == kCatalogJobArgument;
}

namespace {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

base::Result<nlohmann::json> serve(int argc, const char* const* argv) {
    if (!is_catalog_child(argc, argv)) return base::Error("no catalog job was named");
    const auto job = jobs().find(argv[2]);
    if (job == jobs().end()) return base::Error(fmt::format("no catalog job {}", argv[2]));
    std::string text;
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error("reading the catalog job's request");
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
        if (text.size() > kRequestBytes) break;  // the reader refuses it with its size
    }
    TAVO_TRY(const nlohmann::json request, base::json::read(text, {kRequestBytes}));
    // One line a value: the text of a dumped value holds no newline of its own.
    const CatalogJobEmit emit = [](const nlohmann::json& line) -> base::Result<void> {
        std::string text = nlohmann::json{{"line", line}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        text.push_back('\n');
        if (!write_all(STDOUT_FILENO, text)) return errno_error("sending a line to the engine");
        return {};
    };
    return job->second(request, emit);
}

}  // namespace

int catalog_child_main(int argc, const char* const* argv) {
    ::signal(SIGPIPE, SIG_IGN);
    bound_this_process(argc, argv);
    std::string reply;
    try {
        auto served = serve(argc, argv);
        nlohmann::json document;
        if (served.ok()) {
            document["reply"] = std::move(served).value();
        } else {
            document["error"] = served.error().messages();
            if (const auto status = served.error().status()) document["status"] = *status;
        }
        reply = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::bad_alloc&) {
        reply = R"({"error":["the catalog read needed more memory than a catalog's reads take"]})";
    } catch (const std::exception& e) {
        reply = nlohmann::json{{"error", {std::string(e.what())}}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    const bool sent = write_all(STDOUT_FILENO, reply);
    // Ends here, without the program's exit handlers: the engine has what it asked for.
    ::_exit(sent ? 0 : 1);
}

base::Result<nlohmann::json> run_catalog_job(std::string_view job, const nlohmann::json& request,
                                             const CatalogChildLimits& limits,
                                             const CatalogJobCancel* cancel,
                                             const CatalogJobLine& on_line) {
    std::string program;
    {
        auto& all = children();
        const std::lock_guard lock(all.mu);
        if (all.ended) return base::Error(kStopping);
        if (all.program.empty()) all.program = reader_beside_engine();
        program = all.program;
    }
    if (program.empty()) return base::Error("the engine's program could not be found");
    const std::string request_text =
        request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string name(job);
    std::string argument(kCatalogJobArgument);
    std::string heap = std::to_string(limits.memory_bytes / kSqliteShareDivisor);
    std::string address_space = std::to_string(limits.address_space_bytes);
    std::string file_size = std::to_string(limits.file_bytes);
    std::string cpu = std::to_string(limits.cpu.count());
    std::array<char*, 8> argv{program.data(),
                              argument.data(),
                              const_cast<char*>(name.c_str()),
                              heap.data(),
                              address_space.data(),
                              file_size.data(),
                              cpu.data(),
                              nullptr};

    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return errno_error("making the catalog job's pipe");
    Fd request_read(to_child[0]);
    Fd request_write(to_child[1]);
    if (::pipe2(from_child, O_CLOEXEC) != 0) return errno_error("making the catalog job's pipe");
    Fd reply_read(from_child[0]);
    Fd reply_write(from_child[1]);

    std::optional<ChildProcess> child;
    {
        // Registered under the same lock the stop takes, so that no child starts unseen by it.
        auto& all = children();
        const std::lock_guard lock(all.mu);
        if (all.ended) return base::Error(kStopping);
        // Spawned, not forked: the engine's pages are neither copied nor counted twice, and the
        // child execs at once with nothing of the engine's but its standard error.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, request_read.fd, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, reply_write.fd, STDOUT_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = 0;
        const int spawned =
            ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            errno = spawned;
            return errno_error("starting the catalog reader");
        }
        all.running.insert(pid);
        child.emplace(pid);
    }
    request_read.reset();
    reply_write.reset();
    (void)::fcntl(request_write.fd, F_SETFL, O_NONBLOCK);
    (void)::fcntl(reply_read.fd, F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + limits.wall;
    const std::size_t line_bytes = limits.line_bytes != 0 ? limits.line_bytes : limits.reply_bytes;
    std::string reply;
    std::size_t written = 0;
    std::optional<base::Error> ended_by;
    bool reply_complete = false;
    std::array<char, 65536> chunk{};
    while (!ended_by && !reply_complete) {
        if (request_write.fd >= 0) {
            if (!feed(request_write.fd, request_text, written) || written == request_text.size()) {
                request_write.reset();
            }
        }
        std::array<pollfd, 2> watched{};
        watched[0] = {reply_read.fd, POLLIN, 0};
        watched[1] = {request_write.fd, POLLOUT, 0};
        const nfds_t count = request_write.fd >= 0 ? 2 : 1;
        (void)::poll(watched.data(), count, static_cast<int>(kWatchInterval.count()));
        for (;;) {
            const ssize_t n = ::read(reply_read.fd, chunk.data(), chunk.size());
            if (n > 0) {
                reply.append(chunk.data(), static_cast<std::size_t>(n));
                if (auto lines = take_lines(reply, line_bytes, on_line); !lines.ok()) {
                    ended_by = std::move(lines).error();
                    break;
                }
                if (reply.size() > std::max(limits.reply_bytes, line_bytes)) {
                    ended_by = base::Error(fmt::format(
                        "the catalog read's reply is larger than the {} bytes it may take",
                        limits.reply_bytes));
                    break;
                }
                continue;
            }
            if (n == 0) reply_complete = true;
            break;  // EAGAIN, or an error the next look meets again
        }
        if (ended_by || reply_complete) break;
        if (cancel != nullptr && cancel->cancelled()) {
            ended_by = base::Error("the catalog read was cancelled");
        } else if (std::chrono::steady_clock::now() > deadline) {
            ended_by = base::Error("the catalog read took longer than its deadline");
        } else if (limits.memory_bytes != 0 && resident_bytes(child->pid()) > limits.memory_bytes) {
            ended_by =
                base::Error("the catalog read needed more memory than a catalog's reads take");
        } else {
            const std::lock_guard lock(children().mu);
            if (children().ended) ended_by = base::Error(kStopping);
        }
    }
    if (ended_by) {
        child->kill();
        (void)child->reap();
        TAVO_WARN(kTarget, "catalog job {} ended: {}", name, ended_by->chain());
        return std::move(*ended_by);
    }
    // The reply is whole once the child closed its end; the child ends right after, but is
    // not waited for past its deadline.
    std::optional<int> status;
    while (!(status = child->ended())) {
        if (std::chrono::steady_clock::now() > deadline) {
            child->kill();
            status = child->reap();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (reply.empty()) {
        // Killed by the stop or a cancel between two looks: that is why it ended.
        if (cancel != nullptr && cancel->cancelled()) {
            return base::Error("the catalog read was cancelled");
        }
        {
            const std::lock_guard lock(children().mu);
            if (children().ended) return base::Error(kStopping);
        }
        return ending_of(*status);
    }
    TAVO_TRY_CTX(nlohmann::json document, base::json::read(reply, {limits.reply_bytes}),
                 "the catalog reader's reply could not be read");
    if (!document.is_object()) return base::Error("the catalog reader's reply is not an object");
    if (const auto found = document.find("reply"); found != document.end()) {
        return std::move(*found);
    }
    if (const auto found = document.find("error"); found != document.end()) {
        base::Error error = error_from_messages(*found);
        const auto status = document.find("status");
        if (status != document.end() && status->is_number_integer()) {
            const auto code = status->get<std::int64_t>();
            if (code >= 400 && code <= 599) error.with_status(int(code));
        }
        return error;
    }
    return base::Error("the catalog reader's reply holds neither a result nor an error");
}

void end_catalog_children() {
    auto& all = children();
    const std::lock_guard lock(all.mu);
    all.ended = true;
    for (const pid_t pid : all.running) ::kill(pid, SIGKILL);
}

void allow_catalog_children_again() {
    auto& all = children();
    const std::lock_guard lock(all.mu);
    all.ended = false;
}

void set_catalog_child_program(std::string path) {
    auto& all = children();
    const std::lock_guard lock(all.mu);
    all.program = std::move(path);
}

}  // namespace tavo::rurerizivo
