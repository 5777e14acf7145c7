/*
 * Runs a helper executable as a low-priority child in its own process group and reports how the
 * run ended. The calling thread drains standard output while a watchdog thread enforces the idle
 * limit and, when lines are wanted, a reader thread splits standard error; the three share one
 * RunClock. The child sits in a HelperSlot meanwhile, and the thread that removes it from there
 * decides its end. A caller that may need to cancel first takes a generation from the slot, passes
 * it in as the guard, and later advances the slot to stop the run.
 */
#include "desktop/core/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "desktop/core/child_priority.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"

extern char** environ;

namespace tavo::desktop {

namespace fs = std::filesystem;

void HelperChild::kill() {
    std::lock_guard lock(m_mutex);
    m_killed = true;
    // Until it is reaped, the process id cannot be given to another process. The negative id
    // addresses the whole group, the positive one the child itself should the group signal fail.
    if (!m_reaped) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
    }
}

std::optional<int> HelperChild::wait() {
    // The mutex stays held through the blocking waitpid, so a concurrent kill or killed call does
    // not return before the child has ended.
    std::lock_guard lock(m_mutex);
    if (!m_reaped) {
        int status = 0;
        pid_t r = 0;
        do {
            r = ::waitpid(m_pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        // Set even when waitpid fails, so the id is neither waited for nor signalled again; the
        // status then stays empty, and later calls return the same stored result.
        m_reaped = true;
        if (r == m_pid) m_status = status;
    }
    return m_status;
}

bool HelperChild::killed() const {
    std::lock_guard lock(m_mutex);
    return m_killed;
}

std::uint64_t kill_helper_child(HelperSlot& slot) {
    std::shared_ptr<HelperChild> child;
    std::uint64_t generation = 0;
    {
        // Detaching the child and advancing the generation are one step: a run that registers its
        // child later finds a mismatch and stops that child itself. On an empty slot only the
        // counter moves, from 0 to 1 the first time, which is how a job claims a slot.
        std::lock_guard lock(slot.mutex);
        child = std::move(slot.child);
        slot.child.reset();
        generation = ++slot.generation;
    }
    if (child) {
        child->kill();
        (void)child->wait();
    }
    return generation;
}

std::optional<fs::path> vision_helper_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const fs::path tool = exe.parent_path() / "tavo-vision-cull";
    struct stat st{};
    // stat follows links, so a link to a regular file is accepted too. Execute permission is not
    // tested here; lacking it shows up as a failed spawn.
    if (::stat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return tool;
}

namespace {

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so each descriptor is closed by
// one owner, and the result of a failed open can be held as it is.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    [[nodiscard]] int get() const { return m_fd; }

  private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

base::Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps both ends from leaking into other children. The copies that the spawn
    // actions make on descriptors 1 and 2 do not carry the flag, so the tool keeps those.
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The environment of this process with `TAVO_CACHE_DIR` set.
std::vector<std::string> helper_child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // Inherited settings of the variable are dropped before the new one is added, so the tool
        // finds a single value; 15 is the length of the name with its "=".
        if (std::strncmp(*e, "TAVO_CACHE_DIR=", 15) != 0) env.emplace_back(*e);
    }
    const fs::path cache = app_home_dir() / "cache";
    (void)base::make_private_folder(cache);  // the tool copes without it
    env.push_back("TAVO_CACHE_DIR=" + cache.native());
    return env;
}

}  // namespace

bool CancelGuard::stale() const {
    // Without a slot nothing can supersede the job.
    if (slot == nullptr) return false;
    std::lock_guard lock(slot->mutex);
    return slot->generation != generation;
}

HelperRunOutcome HelperRunOutcome::finished(std::string output, int status) {
    HelperRunOutcome o;
    o.kind = Kind::Finished;
    o.output = std::move(output);
    o.status = status;
    return o;
}

HelperRunOutcome HelperRunOutcome::failed(std::string message) {
    HelperRunOutcome o;
    o.kind = Kind::Failed;
    o.message = std::move(message);
    return o;
}

HelperRunOutcome HelperRunOutcome::timed_out() {
    HelperRunOutcome o;
    o.kind = Kind::TimedOut;
    return o;
}

HelperRunOutcome HelperRunOutcome::cancelled() {
    HelperRunOutcome o;
    o.kind = Kind::Cancelled;
    return o;
}

namespace {

// Takes `child` out of the guard's slot when the slot still belongs to the guard's
// generation and still holds it; whoever takes it is the one who kills and reaps it.
bool take_from_slot(const CancelGuard& guard, const std::shared_ptr<HelperChild>& child) {
    std::lock_guard lock(guard.slot->mutex);
    // Both tests are needed: taking a child empties the slot without advancing the generation, so
    // a second taker of the same generation is turned away by the missing child.
    if (guard.slot->generation != guard.generation || guard.slot->child != child) return false;
    guard.slot->child.reset();
    return true;
}

// The wake-up channel between the calling thread and the idle watchdog.
struct RunClock {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // When the last line came, in milliseconds after `start`. It stays 0 while no line has been
    // read, so silence is then counted from the start of the run.
    std::atomic<std::int64_t> last_line_ms{0};
    std::atomic<bool> timed_out{false};
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by `mutex`; the watchdog and the error reader both stop on it.
    bool output_ended = false;

    [[nodiscard]] std::int64_t elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
};

// Each wake measures the silence anew. With a limit of 5000 ms and a last line at 3000, the wake
// at 5000 finds 2000 ms of silence and sleeps 3000 more, until 8000.
void watch_idle(RunClock& clock, std::int64_t limit_ms, const CancelGuard& guard,
                const std::shared_ptr<HelperChild>& child) {
    std::unique_lock lock(clock.mutex);
    for (;;) {
        // A line stored between the two clock reads could make the difference negative, hence the
        // floor of 0.
        const std::int64_t idle =
            std::max<std::int64_t>(0, clock.elapsed_ms() - clock.last_line_ms.load());
        if (idle >= limit_ms) break;
        // Sleeps until the earliest moment the limit could be reached, or the output ends.
        if (clock.wake.wait_for(lock, std::chrono::milliseconds(limit_ms - idle),
                                [&] { return clock.output_ended; }))
            return;
    }
    // Released before the kill and the wait, so the calling thread can take the mutex to announce
    // the end of the output.
    lock.unlock();
    // Set even when another thread has already taken the child; the run then counts as timed out,
    // not as cancelled.
    clock.timed_out.store(true);
    if (take_from_slot(guard, child)) {
        child->kill();
        (void)child->wait();
    }
}

void read_error_lines(int fd, RunClock& clock, const HelperLineCallback& on_line) {
    // Holds the unfinished tail between reads: "ab\ncd" delivers "ab" and keeps "cd" until its
    // newline or the end of the stream.
    std::string pending;
    char buf[8192];
    const auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Every line is activity, readable or not; one that is not UTF-8 is passed on with
        // its bad bytes replaced and the stream is read on, so the tool never blocks on a
        // full pipe or dies of a closed one.
        clock.last_line_ms.store(clock.elapsed_ms());
        if (base::is_valid_utf8(line)) {
            on_line(line);
        } else {
            on_line(base::utf8_lossy(line));
        }
    };
    for (;;) {
        // A process the tool left behind may hold the stream open after the tool is gone:
        // once standard output has ended, a stream silent for a moment counts as ended, so
        // the reader can always be joined.
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        // The end flag is looked at only after 100 ms without data, so lines already waiting in
        // the pipe are still read first.
        if (ready == 0) {
            std::lock_guard lock(clock.mutex);
            if (clock.output_ended) break;
            continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop just as the end of the stream does, and the lines gathered so
        // far stay delivered.
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos;
             nl = pending.find('\n', from)) {
            deliver(std::string_view(pending).substr(from, nl - from));
            from = nl + 1;
        }
        pending.erase(0, from);
    }
    // A last line without a newline still counts as a line.
    if (!pending.empty()) deliver(pending);
}

// Runs `f`, turning anything it throws into a message for the caller.
template <typename F>
std::thread scoped_thread(std::optional<std::string>& fault, F f) {
    // An exception leaving a thread function would end the whole process. `fault` is written
    // without a lock, so it has to outlive the thread and be read only after the join.
    return std::thread([&fault, f = std::move(f)]() mutable {
        try {
            f();
        } catch (const std::exception& e) {
            fault = e.what();
        } catch (...) {
            fault = "unknown failure";
        }
    });
}

}  // namespace

HelperRunOutcome run_vision_helper(const fs::path& tool, const std::vector<std::string>& args,
                                   int idle_seconds, const HelperLineCallback& on_line,
                                   std::optional<CancelGuard> guard) {
    const Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto out = make_pipe();
    if (!out.ok())
        return HelperRunOutcome::failed(std::string(
            ui_text("could not take the helper's output", "không lấy được stdout của helper")));
    std::optional<Pipe> err;
    if (on_line) {
        auto made = make_pipe();
        if (!made.ok()) return HelperRunOutcome::failed(made.error().message());
        err = std::move(*made);
    }
    const Fd null_err(on_line ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // When the null device could not be opened here, the child tries it itself, and a failure
    // there makes the spawn fail.
    if (null_in.get() >= 0) {
        posix_spawn_file_actions_adddup2(&actions, null_in.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    if (err) {
        posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
    } else if (null_err.get() >= 0) {
        posix_spawn_file_actions_adddup2(&actions, null_err.get(), 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a kill also reaches whatever the tool started and that
    // might otherwise keep the output pipe open.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's own process id, which is what
    // HelperChild::kill relies on when it signals the negative id.
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> argv_text;
    argv_text.push_back(tool.native());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers lead into the strings of `argv_text`, so that vector must be complete before
    // they are taken and stay untouched until the spawn. The same holds for `env_text`; a null
    // pointer ends each list.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = helper_child_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = 0;
    // Started from a thread of its own that lowers its priority first: the tool inherits it
    // from its first instruction, and this thread (which could not raise it again) ends.
    try {
        std::thread([&] {
            lower_own_priority();
            rc = ::posix_spawn(&pid, tool.c_str(), &actions, &attr, argv.data(), envp.data());
        }).join();
    } catch (const std::system_error& e) {
        // No thread could be made, so no tool was started. A zero code would read as success
        // below, hence EAGAIN in its place.
        rc = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return HelperRunOutcome::failed(os_error_text(rc));
    // The parent's copies of the write ends must be closed, or the reads below would never see the
    // end of a stream.
    out->write.reset();
    if (err) err->write.reset();

    const auto child = std::make_shared<HelperChild>(pid);
    HelperSlot private_slot;
    // Claiming the empty private slot yields generation 1, and no other thread knows the slot, so
    // such a run cannot become stale.
    if (!guard) guard = CancelGuard{&private_slot, kill_helper_child(private_slot)};
    {
        bool stale = false;
        {
            // Testing the generation and storing the child share one lock. A stop therefore either
            // comes before and is seen as stale, or comes after and finds the child in the slot.
            std::lock_guard lock(guard->slot->mutex);
            stale = guard->slot->generation != guard->generation;
            if (!stale) guard->slot->child = child;
        }
        if (stale) {
            child->kill();
            (void)child->wait();
            return HelperRunOutcome::cancelled();
        }
    }

    RunClock clock;
    std::optional<std::string> watchdog_fault;
    std::optional<std::string> reader_fault;
    // Both threads use locals of this function by reference, so the returns below come only after
    // both joins.
    std::thread watchdog = scoped_thread(watchdog_fault, [&] {
        watch_idle(clock, std::int64_t{std::max(idle_seconds, 0)} * 1000, *guard, child);
    });
    std::thread reader;
    if (err) {
        reader =
            scoped_thread(reader_fault, [&] { read_error_lines(err->read.get(), clock, on_line); });
    }

    std::string output;
    bool read_failed = false;
    char buf[65536];
    for (;;) {
        // Blocks until every holder of the write end is gone. A kill by the watchdog or through
        // the slot ends the group and so ends this loop as well.
        const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Only noted here, because the threads must be joined and the child reaped before the
            // function returns.
            read_failed = true;
            break;
        }
    }
    {
        std::lock_guard lock(clock.mutex);
        // Set under the watchdog's mutex, so the change cannot fall between its test and its sleep
        // and leave it waiting for the full limit.
        clock.output_ended = true;
    }
    clock.wake.notify_all();
    watchdog.join();
    if (reader.joinable()) reader.join();
    // Any other child holding standard error open dies with its process group below.
    if (watchdog_fault || reader_fault) {
        // One of the threads threw, perhaps from within `on_line`. The child is stopped here
        // unless another thread has already taken it.
        if (take_from_slot(*guard, child)) {
            child->kill();
            (void)child->wait();
        }
        return HelperRunOutcome::failed(watchdog_fault ? *watchdog_fault : *reader_fault);
    }

    // Tested before the slot: the watchdog has emptied it too, and the take below would report the
    // timeout as a cancellation.
    if (clock.timed_out.load()) return HelperRunOutcome::timed_out();
    // Once this take succeeds, a later stop no longer finds the child, and the result stands.
    if (!take_from_slot(*guard, child)) return HelperRunOutcome::cancelled();
    const auto status = child->wait();
    if (!status) return HelperRunOutcome::failed(os_error_text(ECHILD));
    // Reported only now, after the wait, so that a failed read leaves no unreaped child.
    if (read_failed)
        return HelperRunOutcome::failed(std::string(
            ui_text("could not read the helper's result", "không đọc được kết quả của helper")));
    return HelperRunOutcome::finished(std::move(output), *status);
}

std::optional<std::string> run_vision_helper_output(const std::optional<fs::path>& tool,
                                                    const std::vector<std::string>& args,
                                                    int idle_seconds) {
    if (!tool) return std::nullopt;
    auto run = run_vision_helper(*tool, args, idle_seconds);
    if (!run.succeeded()) return std::nullopt;
    return std::move(run.output);
}

std::optional<std::string> run_vision_helper_output(const std::vector<std::string>& args,
                                                    int idle_seconds) {
    return run_vision_helper_output(vision_helper_path(), args, idle_seconds);
}

namespace {

std::optional<std::uint64_t> progress_number(std::string_view word) {
    // One plus sign is dropped, so "+7" is 7, while "+" alone is left empty and "++7" fails at its
    // second sign.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a digit 5 still fits, giving the 64-bit maximum, but for a 6 the
        // bound drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_progress_line(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;
    while (i < line.size()) {
        // Remembers where the character begins, because decoding it moves `i` past it; a word must
        // end before its white space.
        const std::size_t at = i;
        const char32_t c = base::next_utf8_char(line, i);
        if (base::is_unicode_white_space(c)) {
            if (word_start != std::string_view::npos) {
                words.push_back(line.substr(word_start, at - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
        // A fourth word followed by white space ends the scan early; one that runs to the end of
        // the line is caught by the count below.
        if (words.size() > 3) return std::nullopt;
    }
    if (word_start != std::string_view::npos) words.push_back(line.substr(word_start));
    if (words.size() != 3 || words[0] != "PROGRESS") return std::nullopt;
    const auto done = progress_number(words[1]);
    const auto total = progress_number(words[2]);
    if (!done || !total) return std::nullopt;
    return std::make_pair(*done, *total);
}

HelperLineCallback progress_line_adapter(
    std::function<void(std::uint64_t done, std::uint64_t total)> on_progress) {
    // The returned callback owns `on_progress` and calls it on whichever thread delivers the line,
    // which during a run is the error reader.
    return [on_progress = std::move(on_progress)](std::string_view line) {
        if (const auto pair = parse_progress_line(line)) on_progress(pair->first, pair->second);
    };
}

}  // namespace tavo::desktop
