// The shapes of co_await expression whose temporaries some compilers at high optimisation
// destroy twice (a double free, or a destructor run on a value still in use), each through
// the project's own awaitables: a coroutine spawned on a thread pool that suspends on the
// blocking pool and resumes on another thread. Every value's text must arrive whole and
// every object made must be destroyed exactly once.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"

namespace tavo::base {
namespace {

namespace asio = boost::asio;

// Longer than any small-string buffer, so that each copy owns memory of its own.
const std::string kLong(64, 'x');

// Counts the objects alive: a second destruction of one drives the count below zero.
struct Counted {
    static inline std::atomic<int> alive{0};
    static inline std::atomic<bool> destroyed_twice{false};
    std::string text;
    explicit Counted(std::string t) : text(std::move(t)) { ++alive; }
    Counted(const Counted& other) : text(other.text) { ++alive; }
    Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++alive; }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) noexcept = default;
    ~Counted() {
        if (--alive < 0) destroyed_twice = true;
    }
};

struct CountedRequest {
    Counted name;
    std::string note;
    int copies = 1;
};

struct TextOnly {
    std::string text;
};

// Resumes on a blocking-pool thread's answer, as every database or file step does.
asio::awaitable<std::string> through_the_pool(BlockingPool& pool, std::string text) {
    auto r = co_await run_blocking(pool, [text = std::move(text)] { return text; }, "shape");
    co_return r.ok() ? *r : std::string("failed");
}

asio::awaitable<std::string> describe(BlockingPool& pool, CountedRequest request) {
    std::string out;
    for (int i = 0; i < request.copies; ++i)
        out += co_await through_the_pool(pool, request.name.text + request.note);
    co_return out;
}

asio::awaitable<std::string> text_of(BlockingPool& pool, TextOnly held) {
    co_return co_await through_the_pool(pool, held.text);
}

struct Shape {
    const char* name;
    std::function<asio::awaitable<std::string>(BlockingPool&)> body;
    std::string expected;
};

TEST(CoAwaitShapesTest, TemporariesInsideACoAwaitExpressionAreDestroyedOnce) {
    const std::vector<Shape> shapes = {
        {"a braced aggregate argument",
         [](BlockingPool& pool) -> asio::awaitable<std::string> {
             co_return co_await describe(pool, CountedRequest{Counted(kLong), kLong + "!", 2});
         },
         kLong + kLong + "!" + kLong + kLong + "!"},
        {"an aggregate holding a std::string",
         [](BlockingPool& pool) -> asio::awaitable<std::string> {
             co_return co_await text_of(pool, TextOnly{kLong + "?"});
         },
         kLong + "?"},
        {"a lambda with a by-value capture, run on the blocking pool",
         [](BlockingPool& pool) -> asio::awaitable<std::string> {
             auto r = co_await run_blocking(
                 pool, [held = Counted(kLong + "#")] { return held.text; }, "shape");
             co_return r.ok() ? *r : std::string("failed");
         },
         kLong + "#"},
        {"a lambda coroutine with a by-value capture",
         [](BlockingPool& pool) -> asio::awaitable<std::string> {
             co_return co_await
                 [&pool, held = Counted(kLong + "%")]() -> asio::awaitable<std::string> {
                     co_return co_await through_the_pool(pool, held.text);
                 }();
         },
         kLong + "%"},
        {"co_await in the taken branch of ?:",
         [](BlockingPool& pool) -> asio::awaitable<std::string> {
             const bool taken = !kLong.empty();
             co_return taken ? co_await through_the_pool(pool, kLong + "+") : std::string();
         },
         kLong + "+"},
        {"co_await in the branch of ?: not taken",
         [](BlockingPool& pool) -> asio::awaitable<std::string> {
             const bool taken = kLong.empty();
             co_return taken ? co_await through_the_pool(pool, kLong) : std::string(kLong + "-");
         },
         kLong + "-"},
    };
    ThreadPool threads("shapes", 2);
    BlockingPool pool("shapes-blocking", 2);
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        auto handle = spawn_task(threads.executor(), shape.body(pool), shape.name);
        auto got = handle.wait_for(std::chrono::seconds(20));
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(got->ok()) << got->error().chain();
        EXPECT_EQ(**got, shape.expected);
        // The answer can arrive a moment before the frame and the blocking job that held a
        // value are gone on their own threads: each is destroyed soon after, and only once.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Counted::alive.load() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_EQ(Counted::alive.load(), 0);
        EXPECT_FALSE(Counted::destroyed_twice.load());
    }
}

}  // namespace
}  // namespace tavo::base
