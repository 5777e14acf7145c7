/*
 * Measures a running engine through Linux's /proc and the file system, and drives it over HTTP to
 * time its answers. A BoundsWatch takes idle figures in its constructor; its two threads then
 * raise atomic peaks and count answers until stop() joins them, and expect_within_bounds compares
 * the peaks with the idle figures. restart_for_measuring comes before a watch, since it changes
 * both the process id and the port the watch is given. A process that ends while it is being read
 * counts as zero bytes and does not fail the test.
 */
#include "engine/tests/process_bounds.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"

namespace tavo::engine::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kernel writes this line as "VmRSS:    2048 kB": stoull skips the blanks and stops at the
// unit, giving 2048 * 1024 = 2097152 bytes. A process that is gone has no such line and yields 0.
std::uint64_t resident_of(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// The kernel lists children per thread, under the thread that spawned them, so every task folder
// has to be read, not just the main thread's. An error ends the walk and keeps what was found so
// far.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (fs::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream list(it->path() / "children");
        pid_t child = 0;
        while (list >> child) children.push_back(child);
    }
    return children;
}

// A failed exchange reloads `seen`, so the loop ends once `value` is stored or another thread has
// put something at least as large there.
void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
    std::uint64_t seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// Read up to the end of the stream, because files in /proc report a length of zero.
std::string read_all(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether `child` is still its parent between spawn and exec: the same memory as its parent,
// counted twice if it were counted.
bool not_yet_its_own(pid_t child, pid_t parent) {
    // Program and command line must both match: a child running the same binary with other
    // arguments is a process of its own and is counted.
    std::error_code ec;
    const auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", child), ec);
    const auto parent_exe = fs::read_symlink(fmt::format("/proc/{}/exe", parent), ec);
    return exe == parent_exe && read_all(fmt::format("/proc/{}/cmdline", child)) ==
                                    read_all(fmt::format("/proc/{}/cmdline", parent));
}

}  // namespace

void restart_for_measuring(std::unique_ptr<EngineChild>& engine, std::optional<std::uint16_t>& port,
                           const fs::path& dir) {
    // A failed assertion returns from this function alone, so the caller has to check for a fatal
    // failure before using `engine` or `port`.
    ASSERT_TRUE(engine->stop()) << engine->log();
    engine = std::make_unique<EngineChild>(dir);
    engine->add_env(kMeasuredSanitizerOptions);
    ASSERT_TRUE(engine->start(TAVO_ENGINE_BINARY));
    port = engine->wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine->log();
}

std::uint64_t tree_resident_bytes(pid_t pid) {
    std::uint64_t total = resident_of(pid);
    for (const pid_t child : children_of(pid)) {
        if (!not_yet_its_own(child, pid)) total += tree_resident_bytes(child);
    }
    return total;
}

std::uint64_t disk_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(folder, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        // st_blocks counts units of 512 bytes whatever the file system's block size: a 10-byte
        // file in one 4 KiB block has 8 of them and adds 4096. A file deleted since it was listed
        // is skipped.
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) == 0) total += std::uint64_t(st.st_blocks) * 512;
    }
    return total;
}

// The idle figures are taken before either thread starts, so a watch must be built while the
// engine rests, before the requests to be measured.
BoundsWatch::BoundsWatch(pid_t engine, std::uint16_t port, fs::path folder) {
    idle_resident_ = tree_resident_bytes(engine);
    idle_engine_ = resident_of(engine);
    idle_disk_ = disk_bytes(folder);
    peak_resident_ = idle_resident_;
    peak_disk_ = idle_disk_;
    sampler_ = std::thread([this, engine, folder] {
        for (int round = 0; !done_; ++round) {
            const std::uint64_t own = resident_of(engine);
            const std::uint64_t all = tree_resident_bytes(engine);
            raise_to(peak_resident_, all);
            raise_to(peak_engine_, own);
            // The two sizes are read one after the other, so the engine may shrink in between:
            // with own 300 and all 290, min() makes this 0 where a plain subtraction would wrap
            // around.
            raise_to(peak_children_, all - std::min(all, own));
            // Walking the folder touches every file in it, so it is done every tenth round.
            if (round % 10 == 0) raise_to(peak_disk_, disk_bytes(folder));
            std::this_thread::sleep_for(5ms);
        }
    });
    asker_ = std::thread([this, port] {
        while (!done_) {
            const auto started = std::chrono::steady_clock::now();
            try {
                http::testing::Client client(port);
                client.write(
                    fmt::format("GET /projects HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
                const auto head = client.read_until("\r\n\r\n", 5s);
                (head && head->starts_with("HTTP/1.1 200") ? answered_ : unanswered_)++;
            } catch (...) {
                // An exception leaving the thread's function would end the whole test program, so
                // a refused or broken connection is counted here.
                unanswered_++;
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            // This thread is the sole writer of slowest_ms_, so a separate load and store lose
            // nothing. Failed requests are timed too.
            slowest_ms_ = std::max<long long>(slowest_ms_, took.count());
            std::this_thread::sleep_for(50ms);
        }
    });
}

std::string BoundsWatch::summary() const {
    return fmt::format(
        "idle {} MB (the engine alone {} MB), peak {} MB (the engine alone {} MB, its children "
        "{} MB)",
        idle_resident_ >> 20, idle_engine_ >> 20, peak_resident_.load() >> 20,
        peak_engine_.load() >> 20, peak_children_.load() >> 20);
}

void BoundsWatch::stop() {
    done_ = true;
    // The joinable() checks let the destructor call stop() again after a test already has.
    if (sampler_.joinable()) sampler_.join();
    if (asker_.joinable()) asker_.join();
}

void expect_within_bounds(const BoundsWatch& watch) {
    std::cout << watch.summary() << ", disk +" << ((watch.peak_disk() - watch.idle_disk()) >> 10)
              << " KiB, slowest GET /projects " << watch.slowest_answer().count() << " ms\n";
    EXPECT_LT(watch.peak_resident(), watch.idle_resident() + (std::uint64_t{256} << 20))
        << watch.summary();
    EXPECT_LT(watch.peak_disk(), watch.idle_disk() + (std::uint64_t{50} << 20));
    // A watch that got no answer at all would pass the checks on time, so at least one is
    // required.
    EXPECT_GT(watch.answered(), 0);
    EXPECT_EQ(watch.unanswered(), 0);
    EXPECT_LT(watch.slowest_answer(), 1s);
}

void expect_ends_soon_after_sigterm(EngineChild& engine, int count,
                                    const std::function<void()>& request) {
    std::vector<std::thread> in_flight;
    for (int i = 0; i < count; ++i) in_flight.emplace_back(request);
    std::this_thread::sleep_for(500ms);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
    // Waiting longer than the two seconds allowed lets a slow exit be reported as a slow exit.
    const bool ended = engine.exited(10s);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the assertion, whose early return would destroy running threads and terminate
    // the program. `request` must therefore return by itself once the engine is gone.
    for (auto& t : in_flight) t.join();
    ASSERT_TRUE(ended) << engine.log();
    EXPECT_LT(took, 2s);
}

TimedResponse timed_post(std::uint16_t port, const std::string& target, const std::string& body,
                         std::chrono::milliseconds timeout) {
    TimedResponse out;
    const auto started = std::chrono::steady_clock::now();
    try {
        http::testing::Client client(port);
        client.write(fmt::format(
            "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            target, port, body.size(), body));
        auto [text, closed] = client.read_to_close(timeout);
        // Twelve characters cover the nine of "HTTP/1.1 " and the three status digits that
        // substr(9, 3) takes. An answer still open at the timeout keeps status 0, however much of
        // it arrived.
        if (closed && text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
            out.status = unsigned(std::stoul(text.substr(9, 3)));
            const auto at = text.find("\r\n\r\n");
            if (at != std::string::npos) out.body = text.substr(at + 4);
        }
    } catch (...) {
        out.status = 0;
    }
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return out;
}

}  // namespace tavo::engine::testing
