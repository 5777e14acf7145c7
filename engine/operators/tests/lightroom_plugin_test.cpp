/*
 * Plays both sides of a command broker that sits between the engine and a photo-editor plug-in.
 * Commands enter through a post or a send and leave one at a time as replies to heartbeats. An
 * answer travels back through `deliver_response` to the send whose command has the same id. Copies
 * of a broker share one state, so coroutines here take it by value and still meet in the same
 * queue. Steps that can go one after another each run on a short-lived loop of their own; where
 * two sides must overlap, both are spawned on one `io_context`, and `poll()` brings a coroutine up
 * to its wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/log.hpp"
#include "base/tests/run_coroutine.hpp"
#include "engine/operators/lightroom_plugin.hpp"
#include "zivivuzev/plugin_files.hpp"

namespace tavo::engine::operators {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zivivuzev::LightroomState;
using zivivuzev::ZivivuzevRequestMessage;
using zivivuzev::ZivivuzevResponseMessage;
using HeartbeatResult = base::Result<std::optional<ZivivuzevRequestMessage>>;
using SendResult = base::Result<PluginAnswer>;

// Has 32 characters, the length that `create()` gives its own expected hash. Reports carry it by
// default, so a test has to pass another hash to play a foreign plug-in.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

// `started` is the plug-in instance's start in seconds since the epoch, and the broker compares it
// between heartbeats to tell an old instance from the current one. Equal arguments build equal
// states, which lets a test compare a whole snapshot with a fresh `report(100)`.
LightroomState report(std::int64_t started, std::string hash = kHash) {
    LightroomState s;
    s.timestamp = base::from_unix_seconds(started);
    s.lr_version = "13.3";
    s.current_catalog = "/photos/wedding.lrcat";
    s.module = "Library";
    s.hash = std::move(hash);
    return s;
}

// One item per command, told apart by its path; the ordering test reads that path back through
// `items.at(0).file_path`.
zivivuzev::request::Reship reship(std::string path) {
    return {{{std::move(path), "TavoCore ", zivivuzev::JsonValue{"{}"}}}};
}

// Reaches a waiting send only if `id` is the one that the heartbeat handed out with the command.
ZivivuzevResponseMessage completed(std::string id) {
    return {std::move(id),
            zivivuzev::ResultOk{zivivuzev::ResultStatus::Completed, zivivuzev::response::Reship{}}};
}

using base::testing::spawn_into;

// Suspends on the caller's own executor, so other coroutines on the same loop go on during the
// pause. The timer lives in the coroutine frame and therefore outlasts the wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// Runs one coroutine to its end on a fresh loop and returns its result. The body must be able to
// finish alone: `run()` returns when the loop is out of work, and the result is then taken without
// a check. Broker state carries over from one call to the next although each has its own loop.
template <typename T>
T run(asio::awaitable<T> body) {
    asio::io_context ioc;
    std::optional<T> out;
    spawn_into(ioc, std::move(body), out);
    ioc.run();
    return std::move(*out);
}

// A void coroutine has no result to collect, so its completion handler has just the exception to
// look at. Rethrown there, it leaves `ioc.run()` and fails the calling test.
void run_void(asio::awaitable<void> body) {
    asio::io_context ioc;
    asio::co_spawn(ioc, std::move(body), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ioc.run();
}

// The result is compared as a C string, so `variant_name` has to give zero-terminated text that
// outlives this call.
const char* type_of(const ZivivuzevRequestMessage& m) {
    return zivivuzev::variant_name(m.message.index()).data();
}

TEST(LightroomPluginBroker, HeartbeatStoresTheReportAndHandsOutQueuedCommandsInOrder) {
    auto broker = LightroomPlugin::with_expected_hash(kHash);
    // Before the first heartbeat there is no state at all, rather than a default one.
    EXPECT_EQ(broker.lightroom_state_snapshot(), std::nullopt);
    EXPECT_EQ(LightroomPlugin::create().expected_hash().size(), 32u);

    // The second argument is how many seconds the heartbeat may wait for a command. With 0 it
    // looks at the queue once and returns, and an empty queue is a success without a value, not an
    // error.
    auto idle = run(broker.handle_heartbeat(report(100), 0));
    ASSERT_TRUE(idle.ok()) << idle.error().chain();
    EXPECT_EQ(*idle, std::nullopt);
    EXPECT_EQ(broker.lightroom_state_snapshot(), report(100));

    // Two commands posted before the poll come out one per heartbeat, oldest first.
    ASSERT_TRUE(run(broker.post_plugin_request(reship("/a.cr2"))).ok());
    ASSERT_TRUE(run(broker.post_plugin_request(zivivuzev::request::Cancel{})).ok());
    auto first = run(broker.handle_heartbeat(report(100), 0));
    auto second = run(broker.handle_heartbeat(report(100), 0));
    // Each result is tested for success before its optional is looked into; the lines below
    // dereference both levels unchecked.
    ASSERT_TRUE(first.ok() && *first && second.ok() && *second);
    EXPECT_STREQ(type_of(**first), "Reship");
    EXPECT_STREQ(type_of(**second), "Cancel");
    // The id is a hyphenated UUID of 36 characters. Eight digits, a hyphen, four digits and a
    // hyphen fill indexes 0 to 13, so index 14 holds the version digit, here 4 for a random UUID.
    EXPECT_EQ((*first)->id.size(), 36u);
    EXPECT_EQ((*first)->id[14], '4');
    EXPECT_NE((*first)->id, (*second)->id);
}

TEST(LightroomPluginBroker, ALongPollRepliesTheMomentACommandIsQueued) {
    auto broker = LightroomPlugin::with_expected_hash(kHash);
    asio::io_context ioc;
    std::optional<HeartbeatResult> poll;
    std::optional<base::Result<void>> posted;
    spawn_into(ioc, broker.handle_heartbeat(report(100), 5), poll);
    // Once the loop has nothing left to run, the poll sits in its wait with an empty queue.
    ioc.poll();
    ASSERT_FALSE(poll.has_value());
    const auto queued = std::chrono::steady_clock::now();
    // Posted on the same loop while the poll is suspended, so the command has to wake the waiting
    // coroutine; no second heartbeat comes to fetch it.
    spawn_into(ioc, broker.post_plugin_request(reship("/late.cr2")), posted);
    ioc.run();
    ASSERT_TRUE(posted->ok());
    ASSERT_TRUE(poll->ok() && **poll);
    EXPECT_STREQ(type_of(***poll), "Reship");
    // Well before the poll's own 5 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - queued, 4s);
}

// The program's stop answers a waiting long poll at once with no command, whether the plug-in
// is the one the engine installed (which waits for commands) or another (which only waits out
// its time): the stop never waits for the poll's time.
TEST(LightroomPluginBroker, TheProgramsStopEndsALongPollWithNoCommand) {
    for (const char* hash : {kHash, "other"}) {
        SCOPED_TRACE(hash);
        base::StopSource program;
        // The stop token is handed over at creation, and the same broker then serves every poll of
        // this round.
        auto broker = LightroomPlugin::with_expected_hash(kHash, {}, program.token());
        asio::io_context ioc;
        // A foreign plug-in's first poll asks for a restart at once; its next one waits.
        if (std::string_view(hash) != kHash)
            ASSERT_TRUE(run(broker.handle_heartbeat(report(100, hash), 0)).ok());
        std::optional<HeartbeatResult> poll;
        spawn_into(ioc, broker.handle_heartbeat(report(100, hash), 3600), poll);
        ioc.poll();
        // Still waiting at this point, so whatever ends the poll afterwards is the stop.
        ASSERT_FALSE(poll.has_value());
        program.request_stop();
        // Without the stop the poll would wait its hour: a generous slice of the loop shows it.
        ioc.run_for(10s);
        ASSERT_TRUE(poll.has_value());
        // A stop counts as an ordinary empty reply: the result is ok and holds no command.
        ASSERT_TRUE(poll->ok()) << poll->error().chain();
        EXPECT_EQ(**poll, std::nullopt);
    }
}

TEST(LightroomPluginBroker, OnlyOnePollerAtATimeAndAnOlderInstanceIsToldToStop) {
    auto broker = LightroomPlugin::with_expected_hash(kHash);
    asio::io_context ioc;
    std::optional<HeartbeatResult> holder, second;
    // The first heartbeat is spawned first and holds the poller's place for its one second. The
    // second then arrives during that wait and is refused, although its start time is the newer
    // one.
    spawn_into(ioc, broker.handle_heartbeat(report(100), 1), holder);
    spawn_into(ioc, broker.handle_heartbeat(report(200), 0), second);
    ioc.run();
    ASSERT_TRUE(holder->ok());
    ASSERT_FALSE(second->ok());
    EXPECT_EQ(second->error().message(), "Only one awaiter of requests at a time is allowed");
    // The refused heartbeat left no trace: the state is from 100, not 200.
    EXPECT_EQ(broker.lightroom_state_snapshot()->timestamp, report(100).timestamp);

    // Same start time: the same instance. One second earlier: a leftover instance.
    ASSERT_TRUE(run(broker.handle_heartbeat(report(100), 0)).ok());
    base::log::ScopedCapture capture(base::log::Level::Warn);
    // Queued before the stale instance calls, to show that its `Die` does not come out of the
    // queue and costs no command. The current instance still gets this one afterwards.
    ASSERT_TRUE(run(broker.post_plugin_request(reship("/kept.cr2"))).ok());
    auto stale = run(broker.handle_heartbeat(report(99), 0));
    ASSERT_TRUE(stale.ok() && *stale);
    EXPECT_STREQ(type_of(**stale), "Die");
    // The times are the two start values counted from the epoch: 99 s is 00:01:39 and 100 s is
    // 00:01:40.
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "killing stale zivivuzev because 1970-01-01T00:01:39Z < 1970-01-01T00:01:40Z"));
    EXPECT_EQ(broker.lightroom_state_snapshot()->timestamp, report(100).timestamp);
    auto kept = run(broker.handle_heartbeat(report(100), 0));
    ASSERT_TRUE(kept.ok() && *kept);
    EXPECT_STREQ(type_of(**kept), "Reship");
}

TEST(LightroomPluginBroker, AForeignPluginIsAskedForARestartAndGetsNoCommands) {
    auto broker = LightroomPlugin::with_expected_hash(kHash);
    // Stays queued through both foreign heartbeats below and is what the right plug-in receives at
    // the end.
    ASSERT_TRUE(run(broker.post_plugin_request(reship("/a.cr2"))).ok());

    auto prompt = run(broker.handle_heartbeat(report(100, "other"), 0));
    ASSERT_TRUE(prompt.ok() && *prompt);
    const auto& dialog = std::get<zivivuzev::request::ShowMessageDialog>((*prompt)->message);
    EXPECT_EQ(dialog.message, "Please restart Lightroom to continue shipping from TavoCore ");
    // The text ends in a space, which belongs to the 60 characters; trimming it would give 59.
    EXPECT_EQ(dialog.message.size(), 60u);
    EXPECT_EQ(dialog.info, std::nullopt);
    EXPECT_TRUE(broker.restart_requested());
    // Its state is still shown to the user.
    EXPECT_EQ(broker.lightroom_state_snapshot()->hash, "other");

    // From then on it is served, but handed nothing, and its answers are dropped.
    auto next = run(broker.handle_heartbeat(report(100, "other"), 0));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, std::nullopt);
    // Nobody awaits an answer here, and the call must still return by itself for `run_void` to
    // end.
    run_void(broker.deliver_response(completed("dropped")));

    // The right plug-in (after the restart) clears the prompt and gets the command.
    auto right = run(broker.handle_heartbeat(report(200), 0));
    EXPECT_FALSE(broker.restart_requested());
    ASSERT_TRUE(right.ok() && *right);
    EXPECT_STREQ(type_of(**right), "Reship");
}

// The plug-in side: polls until it gets a command, then answers with what `answer` makes.
template <typename F>
asio::awaitable<void> fake_plugin(LightroomPlugin broker, F answer, int answers = 1) {
    // `done` counts heartbeats that brought a command. A poll that came back empty is repeated,
    // and each may wait a second, so a command sent late is still picked up.
    for (int done = 0; done < answers;) {
        auto got = co_await broker.handle_heartbeat(report(100), 1);
        if (!got.ok() || !*got) continue;
        // Replies go out in the order of the vector, each delivered before the next, so a test can
        // place a wrong answer ahead of the right one.
        for (auto& reply : answer(**got)) co_await broker.deliver_response(std::move(reply));
        ++done;
    }
}

TEST(LightroomPluginBroker, SendMatchesTheAnswerByIdAndSkipsOrphans) {
    auto broker = LightroomPlugin::with_expected_hash(kHash);
    base::log::ScopedCapture capture(base::log::Level::Warn);
    asio::io_context ioc;
    std::optional<SendResult> sent;
    spawn_into(ioc, broker.send_plugin_request(reship("/a.cr2"), 10s), sent);
    // The first reply bears an id that no command had. The send must log it, drop it and keep
    // waiting for the second, which repeats the id it was handed.
    auto answers = [](const ZivivuzevRequestMessage& m) {
        return std::vector<ZivivuzevResponseMessage>{
            completed("00000000-0000-4000-8000-000000000000"), completed(m.id)};
    };
    asio::co_spawn(ioc, fake_plugin(broker, answers), asio::detached);
    ioc.run();
    ASSERT_TRUE(sent->ok()) << sent->error().chain();
    EXPECT_EQ((*sent)->status, zivivuzev::ResultStatus::Completed);
    EXPECT_TRUE(std::holds_alternative<zivivuzev::response::Reship>((*sent)->response));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "Discarding orphaned plugin response "
                                  "'00000000-0000-4000-8000-000000000000' while awaiting"));
}

TEST(LightroomPluginBroker, SendFailsWithThePluginsErrorOrItsOwnTimeOut) {
    auto broker = LightroomPlugin::with_expected_hash(kHash);
    {
        // A loop of its own for this part; the broker outside the block goes on into the time-out
        // and close cases.
        asio::io_context ioc;
        std::optional<SendResult> sent;
        spawn_into(ioc, broker.send_plugin_request(reship("/a.cr2"), 10s), sent);
        // An error answer is matched by id like a success, and its text becomes the send's own
        // error message.
        auto failing = [](const ZivivuzevRequestMessage& m) {
            return std::vector<ZivivuzevResponseMessage>{
                {m.id, zivivuzev::ResultError{"disk full"}}};
        };
        asio::co_spawn(ioc, fake_plugin(broker, failing), asio::detached);
        ioc.run();
        ASSERT_FALSE(sent->ok());
        EXPECT_EQ(sent->error().message(), "disk full");
    }
    // No heartbeat at all: the sender gives up, and the command it gave up on is not handed
    // to the plug-in later (it would carry out edits reported as failed).
    auto timed_out = run(broker.send_plugin_request(reship("/b.cr2"), 200ms));
    ASSERT_FALSE(timed_out.ok());
    EXPECT_TRUE(
        timed_out.error().message().starts_with("Timed out waiting for response to request: "))
        << timed_out.error().message();
    // Goes into the queue behind the abandoned command. A heartbeat hands out one command, oldest
    // first, so getting `Cancel` proves that `/b.cr2` is no longer ahead of it.
    ASSERT_TRUE(run(broker.post_plugin_request(zivivuzev::request::Cancel{})).ok());
    auto next = run(broker.handle_heartbeat(report(100), 0));
    ASSERT_TRUE(next.ok() && *next);
    EXPECT_STREQ(type_of(**next), "Cancel");

    // With the response channel closed a send has nothing to wait for, and it reports that with
    // its own message instead of the time-out text.
    broker.close_responses();
    auto closed = run(broker.send_plugin_request(reship("/c.cr2"), 10s));
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "Channel closed, no response received");
}

// Two one-shot channels fix the order. The plug-in takes `/1.cr2` and signals `took`; the post
// then queues `Cancel` and signals `queued`; the plug-in's next poll finds `Cancel`, because the
// second send waits until the first has its answer. After that answer `/2.cr2` comes through.
TEST(LightroomPluginBroker, SendsGoOneByOneWhilePostsPassThem) {
    auto broker = LightroomPlugin::with_expected_hash(kHash);
    asio::io_context ioc;
    std::optional<SendResult> first, second;
    std::optional<base::Result<void>> posted;
    std::vector<std::string> handed;
    spawn_into(ioc, broker.send_plugin_request(reship("/1.cr2"), 10s), first);
    spawn_into(ioc, broker.send_plugin_request(reship("/2.cr2"), 10s), second);
    // The post is made while the plug-in holds the first command, and the plug-in looks at
    // the queue again only once the post is in it.
    auto [took_tx, took_rx] = base::oneshot::channel<bool>();
    auto [queued_tx, queued_rx] = base::oneshot::channel<bool>();
    // Broker and channel ends are parameters because a coroutine keeps its parameters in its
    // frame, while captures would stay behind in the lambda object.
    auto post_later =
        [](LightroomPlugin b, base::oneshot::Receiver<bool> took,
           base::oneshot::Sender<bool> queued) -> asio::awaitable<base::Result<void>> {
        (void)co_await base::async_recv(took);
        auto result = co_await b.post_plugin_request(zivivuzev::request::Cancel{});
        // Signalled after the post has returned, so the command is in the queue by the time the
        // plug-in looks again.
        queued.send(true);
        co_return result;
    };
    spawn_into(ioc, post_later(broker, std::move(took_rx), std::move(queued_tx)), posted);
    // The plug-in takes its time with the first command; in that time only the post
    // reaches the queue, not the second send.
    auto plugin = [](LightroomPlugin b, std::vector<std::string>& seen,
                     base::oneshot::Sender<bool> took,
                     base::oneshot::Receiver<bool> queued) -> asio::awaitable<void> {
        // Three entries end the loop: two paths and one command name. `seen` is a reference, so
        // the vector has to outlive `ioc.run()`.
        while (seen.size() < 3) {
            auto got = co_await b.handle_heartbeat(report(100), 1);
            if (!got.ok() || !*got) continue;
            const auto& m = **got;
            if (const auto* r = std::get_if<zivivuzev::request::Reship>(&m.message)) {
                seen.push_back(r->items.at(0).file_path);
                // The handshake belongs to the first command alone; each one-shot channel carries
                // a single value.
                if (seen.size() == 1) {
                    took.send(true);
                    (void)co_await base::async_recv(queued);
                }
                // Polls again while the current command is still unanswered. After `/1.cr2` this
                // yields `Cancel`; after `/2.cr2` the queue is empty and nothing is added.
                auto next = co_await b.handle_heartbeat(report(100), 0);
                if (next.ok() && *next) seen.push_back(type_of(**next));
                // Answering comes last because it lets the next send proceed. Done before the poll
                // above, it could let `/2.cr2` into the queue while the test is still looking for
                // the post alone.
                co_await b.deliver_response(completed(m.id));
            }
        }
    };
    asio::co_spawn(ioc, plugin(broker, handed, std::move(took_tx), std::move(queued_rx)),
                   asio::detached);
    ioc.run();
    ASSERT_TRUE(first->ok() && second->ok() && posted->ok());
    EXPECT_EQ(handed, (std::vector<std::string>{"/1.cr2", "Cancel", "/2.cr2"}));
}

TEST(LightroomPluginBroker, StateWatchersSeeReportsTheCurrentStateWhenLaggingAndTheClose) {
    auto broker = LightroomPlugin::with_expected_hash(kHash);
    // Running out of time without a report is a success without a value, both for no wait at all
    // and for the 50 ms below.
    auto none = run(broker.await_state_change(0s));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, std::nullopt);
    auto quiet = run(broker.await_state_change(50ms));
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(*quiet, std::nullopt);

    {
        asio::io_context ioc;
        std::optional<base::Result<std::optional<LightroomState>>> seen;
        std::optional<HeartbeatResult> beat;
        spawn_into(ioc, broker.await_state_change(5s), seen);
        // Run up to its wait, the watcher has subscribed: the report comes after it.
        ioc.poll();
        ASSERT_FALSE(seen.has_value());
        auto s = report(300);
        // Marks this report, so the check below knows that the watcher got it and not some other
        // state.
        s.progress = 40;
        spawn_into(ioc, broker.handle_heartbeat(std::move(s), 0), beat);
        ioc.run();
        ASSERT_TRUE(seen->ok() && **seen);
        EXPECT_EQ((**seen)->progress, 40);
    }
    {
        // More reports than the broadcast keeps arrive before the watcher looks.
        asio::io_context ioc;
        std::optional<base::Result<std::optional<LightroomState>>> seen;
        // Start times rise from 400 to 599, so each heartbeat is newer than the one before and
        // none is turned away as stale. A watcher that fell behind must then get the current
        // state, 599, not the oldest report still kept.
        auto flood = [](LightroomPlugin b) -> asio::awaitable<void> {
            for (std::int64_t i = 0; i < 200; ++i)
                (void)co_await b.handle_heartbeat(report(400 + i), 0);
        };
        // Spawned ahead of the flood so that the watcher has subscribed before the first of the
        // 200 reports.
        spawn_into(ioc, broker.await_state_change(5s), seen);
        asio::co_spawn(ioc, flood(broker), asio::detached);
        ioc.run();
        ASSERT_TRUE(seen->ok() && **seen);
        EXPECT_EQ((**seen)->timestamp, report(599).timestamp);
    }
    // Ends the watching for good: a wait now fails, where a quiet period would have returned an
    // empty success.
    broker.close_state_events();
    auto closed = run(broker.await_state_change(5s));
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "State change channel closed");
}

TEST(LightroomPluginBroker, AFullQueueMakesTheSenderWaitAndSaySo) {
    // A short interval lets the repeated waiting message appear within a fraction of a second.
    auto broker = LightroomPlugin::with_expected_hash(kHash, {.queue_wait_log_interval = 50ms});
    for (std::size_t i = 0; i < kPluginQueueCapacity; ++i)
        ASSERT_TRUE(run(broker.post_plugin_request(zivivuzev::request::Cancel{})).ok());
    base::log::ScopedCapture capture(base::log::Level::Info);
    asio::io_context ioc;
    std::optional<base::Result<void>> posted;
    std::optional<HeartbeatResult> freed;
    // Counts afresh from the captured records on each call, so the coroutine below can poll it
    // while the sender is still blocked.
    auto waits = [&capture] {
        std::size_t n = 0;
        for (const auto& r : capture->records())
            if (r.message.starts_with("Waiting to send request to plugin: ")) ++n;
        return n;
    };
    spawn_into(ioc, broker.post_plugin_request(reship("/last.cr2")), posted);
    // A slot is freed only once the sender has said twice that it waits.
    auto free_later = [](LightroomPlugin b, auto said_twice) -> asio::awaitable<HeartbeatResult> {
        // Gives up after 1000 rounds of 10 ms, about ten seconds. The slot is then freed anyway,
        // so missing messages fail the count at the end instead of hanging the test.
        for (int i = 0; i < 1000 && !said_twice(); ++i) co_await sleep_for(10ms);
        // Handing out one `Cancel` makes room for exactly one command, the one that waits.
        co_return co_await b.handle_heartbeat(report(100), 0);
    };
    spawn_into(ioc, free_later(broker, [&waits] { return waits() >= 2; }), freed);
    ioc.run();
    ASSERT_TRUE(posted->ok());
    ASSERT_TRUE(freed->ok());
    EXPECT_GE(waits(), 2u);
}

TEST(LightroomPluginBroker, TheSnapshotHintIsForcedOnceAfterAReset) {
    auto broker = LightroomPlugin::with_expected_hash(kHash);
    EXPECT_FALSE(broker.take_force_snapshot_hint());
    base::log::ScopedCapture capture(base::log::Level::Info);
    broker.reset_plugin_state();
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "Resetting LightroomPlugin state"));
    // Copies share the hint: taking it through the copy also clears it for the original, so a
    // reset forces one snapshot however many copies exist.
    auto copy = broker;
    EXPECT_TRUE(copy.take_force_snapshot_hint());
    EXPECT_FALSE(broker.take_force_snapshot_hint());
}

}  // namespace
}  // namespace tavo::engine::operators
