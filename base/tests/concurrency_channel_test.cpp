/*
 * Pins down what the mpsc, oneshot, watch and broadcast channels and the stop signal report when
 * they are full, empty, lagging, closed or fired. A sender or receiver is given up by moving it
 * into a local, so the end of that local's scope is the moment the channel loses it. Threads work
 * on their own copies or on moved-in ends, or on slots no other thread writes, and are joined
 * before their results are read. Where a wait takes kHang, a lost wake-up shows as a failed
 * expectation instead of a hang.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/watch.hpp"

namespace tavo::base {
namespace {

using namespace std::chrono_literals;

// Long enough never to fire on a loaded CI machine; only there to turn a hang into a failure.
constexpr auto kHang = 20s;

TEST(BoundedChannelTest, FullChannelPushesBackUntilAReceiverMakesRoom) {
    auto [tx, rx] = mpsc::bounded<int>(2);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(3), SendStatus::Full);
    // Nobody receives during these 20 ms, so the wait can only run out. The reads at the end (1,
    // 2, 3, then Empty) show that neither refused attempt left a 3 behind.
    EXPECT_EQ(tx.send_for(3, 20ms), SendStatus::TimedOut);

    std::atomic<bool> sent{false};
    // The producer sends through a copy. The outer tx lives to the end of the test, which is why
    // the last read is Empty and not Closed.
    std::thread producer([&, tx = tx]() mutable {
        EXPECT_EQ(tx.send(3), SendStatus::Sent);
        sent = true;
    });
    // Whether or not the producer is blocked by now, taking 1 frees the place it needs, and the
    // join below returns only once its send is over.
    auto first = rx.recv_for(kHang);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 1);
    producer.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(*rx.recv_for(kHang), 2);
    EXPECT_EQ(*rx.recv_for(kHang), 3);
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
}

TEST(BoundedChannelTest, ManyProducersAndConsumersDeliverEachValueExactlyOnce) {
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
    // With at most 8 of the 8000 values queued at a time, the producers depend on the consumers
    // making room.
    auto [tx, rx] = mpsc::bounded<int>(8);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < kPerProducer; ++i) {
                // Producer p sends p * 2000 to p * 2000 + 1999, so the four ranges cover 0 to 7999
                // without overlap and a repeated value can only come from the channel.
                ASSERT_EQ(tx.send(p * kPerProducer + i), SendStatus::Sent);
            }
        });
    }
    {
        // Were this sender kept, the channel would stay open after the producers end, and the
        // consumers would time out instead of reading Closed.
        auto drop = std::move(tx);
    }  // the producers hold the only senders now

    std::vector<std::vector<int>> got(kConsumers);
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c, rx = rx]() mutable {
            for (;;) {
                auto r = rx.recv_for(kHang);
                if (r.status() == RecvStatus::Closed) return;
                ASSERT_TRUE(r.ok()) << to_string(r.status());
                // Each consumer appends to its own vector, so no lock is needed.
                got[c].push_back(*r);
            }
        });
    }
    for (auto& t : threads) t.join();

    std::set<int> all;
    std::size_t total = 0;
    for (const auto& g : got) {
        total += g.size();
        all.insert(g.begin(), g.end());
    }
    // The total counts repeats and the set does not, so both are needed: one value lost and
    // another delivered twice would still total 8000, but leave 7999 in the set.
    EXPECT_EQ(total, std::size_t{kProducers * kPerProducer});
    EXPECT_EQ(all.size(), std::size_t{kProducers * kPerProducer});
}

TEST(BoundedChannelTest, DroppingEveryReceiverWakesABlockedSender) {
    auto [tx, rx] = mpsc::bounded<std::string>(1);
    ASSERT_EQ(tx.send("fills the channel"), SendStatus::Sent);
    // The one place is taken and nothing is ever received, so this send can end only by the
    // closing. A thread that starts late finds the channel closed already and gets the same
    // answer.
    std::thread sender([tx = tx]() mutable { EXPECT_EQ(tx.send("waits"), SendStatus::Closed); });
    {
        auto drop = std::move(rx);
    }
    sender.join();
    EXPECT_EQ(tx.try_send("after"), SendStatus::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(ReservationTest, APermitHoldsThePlaceUntilItSendsOrIsDropped) {
    // With a single place, one that a permit failed to give back would make the next attempt read
    // Full.
    auto [tx, rx] = mpsc::bounded<int>(1);
    auto first = tx.try_reserve();
    ASSERT_EQ(first.status, SendStatus::Sent);
    ASSERT_TRUE(first.permit.holds_place());
    // The held place counts as taken for every way of sending.
    EXPECT_EQ(tx.try_send(7), SendStatus::Full);
    EXPECT_EQ(tx.try_reserve().status, SendStatus::Full);
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);

    // Released unused: the place is free again and nothing was queued.
    first.permit.release();
    EXPECT_FALSE(first.permit.holds_place());
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
    {
        auto dropped = tx.try_reserve();
        ASSERT_EQ(dropped.status, SendStatus::Sent);
    }  // dropping frees it too
    auto second = tx.try_reserve();
    ASSERT_EQ(second.status, SendStatus::Sent);
    // Sending turns the held place into a queued value, so the permit lets go of it without the
    // channel gaining room.
    EXPECT_EQ(second.permit.send(3), SendStatus::Sent);
    EXPECT_FALSE(second.permit.holds_place());
    EXPECT_EQ(second.permit.send(4), SendStatus::Closed);  // one value per permit
    EXPECT_EQ(tx.try_send(5), SendStatus::Full);           // the sent value fills the place
    EXPECT_EQ(*rx.try_recv(), 3);
    // Room comes back only with the receive above, not when the permit was spent.
    EXPECT_EQ(tx.try_send(5), SendStatus::Sent);
}

TEST(ReservationTest, APermitKeepsTheChannelOpenAndFailsOnceTheReceiverIsGone) {
    {
        auto [tx, rx] = mpsc::bounded<int>(1);
        auto r = tx.try_reserve();
        ASSERT_EQ(r.status, SendStatus::Sent);
        {
            auto drop = std::move(tx);
        }  // the permit is the last way in
        // Empty and not Closed: the permit may still send, so the receiver has to keep waiting for
        // it.
        EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
        EXPECT_EQ(r.permit.send(1), SendStatus::Sent);
        EXPECT_EQ(*rx.try_recv(), 1);
        // Once spent, the permit no longer keeps the channel open, though it is still in scope
        // here.
        EXPECT_EQ(rx.try_recv().status(), RecvStatus::Closed);
    }
    {
        auto [tx, rx] = mpsc::bounded<int>(1);
        auto r = tx.try_reserve();
        {
            auto drop = std::move(rx);
        }
        // A held place promises room, not delivery: with the receiver gone the value has nowhere
        // to go.
        EXPECT_EQ(r.permit.send(1), SendStatus::Closed);
        EXPECT_EQ(tx.try_reserve().status, SendStatus::Closed);
    }
    // A default-made sender belongs to no channel and answers as if its channel were closed.
    EXPECT_EQ(mpsc::Sender<int>().try_reserve().status, SendStatus::Closed);
}

TEST(UnboundedChannelTest, KeepsOrderAndNeverRefuses) {
    auto [tx, rx] = mpsc::unbounded<int>();
    // Nothing is received until all 10000 are sent, so the queue has to grow to hold every one.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
    EXPECT_EQ(rx.size(), 10000u);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(*rx.try_recv(), i);
}

// Closing, whichever way, wakes every blocked receiver, but only after the queued values.
TEST(ChannelCloseTest, ClosingWakesEveryBlockedReceiverAfterTheQueuedValues) {
    enum class How { DropSenders, SenderClose, ReceiverClose };
    for (How how : {How::DropSenders, How::SenderClose, How::ReceiverClose}) {
        SCOPED_TRACE(static_cast<int>(how));
        auto [tx, rx] = mpsc::unbounded<int>();
        std::atomic<int> closed{0};
        std::atomic<int> values{0};
        std::vector<std::thread> receivers;
        for (int i = 0; i < 3; ++i) {
            receivers.emplace_back([&, rx = rx]() mutable {
                for (;;) {
                    // This wait has no deadline: a receiver that the closing failed to wake would
                    // hang the join below.
                    auto r = rx.recv();
                    if (r.closed()) break;
                    ++values;
                }
                ++closed;
            });
        }
        ASSERT_EQ(tx.send(1), SendStatus::Sent);
        ASSERT_EQ(tx.send(2), SendStatus::Sent);
        switch (how) {
            case How::DropSenders: {
                // The threads copied only rx, so this is the last sender and its going closes the
                // channel.
                auto drop = std::move(tx);
                break;
            }
            case How::SenderClose:
                tx.close();
                // The sender still exists here, so the refusal comes from close() and not from a
                // lost end.
                EXPECT_EQ(tx.send(3), SendStatus::Closed);
                break;
            case How::ReceiverClose:
                rx.close();
                break;
        }
        for (auto& t : receivers) t.join();
        EXPECT_EQ(closed, 3);
        // Both values were queued before the closing, so they are delivered whichever threads take
        // them; the refused 3 is not among them.
        EXPECT_EQ(values, 2);
        EXPECT_TRUE(rx.try_recv().closed());
    }
}

TEST(ChannelCloseTest, AReceiverSeesTheClosingWhileValuesStillWait) {
    enum class How { DropSenders, SenderClose, ReceiverClose };
    for (How how : {How::DropSenders, How::SenderClose, How::ReceiverClose}) {
        SCOPED_TRACE(static_cast<int>(how));
        auto [tx, rx] = mpsc::unbounded<int>();
        // A second sender, so that the DropSenders case can show the channel staying open until
        // the last one goes.
        auto other = tx;
        ASSERT_EQ(tx.send(1), SendStatus::Sent);
        EXPECT_FALSE(rx.is_closed());
        switch (how) {
            case How::DropSenders: {
                auto drop = std::move(tx);
                EXPECT_FALSE(rx.is_closed());  // one sender is left
                auto last = std::move(other);
                break;
            }
            case How::SenderClose:
                tx.close();
                break;
            case How::ReceiverClose:
                rx.close();
                break;
        }
        EXPECT_TRUE(rx.is_closed());
        // is_closed tells that no more values will come, not that the queue is empty. A receiver
        // that stopped on it alone would lose the 1 still waiting here.
        EXPECT_EQ(rx.size(), 1u);
        auto value = rx.try_recv();
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(*value, 1);
        EXPECT_TRUE(rx.try_recv().closed());
    }
    EXPECT_TRUE(mpsc::Receiver<int>().is_closed());
}

TEST(OneshotTest, DeliversTheValueOrClosesWhenTheSenderIsDropped) {
    {
        // A unique_ptr cannot be copied, so this also shows that the value is moved all the way
        // through.
        auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
        std::thread t(
            [tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<int>(7))); });
        auto r = rx.recv_for(kHang);
        t.join();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(**r, 7);
        EXPECT_TRUE(rx.try_recv().closed());  // taken once
    }
    {
        auto [tx, rx] = oneshot::channel<int>();
        EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
        // The sender goes without sending, on another thread, so the receiver may already be
        // waiting when it must be woken.
        std::thread t([tx = std::move(tx)]() mutable { auto drop = std::move(tx); });
        EXPECT_TRUE(rx.recv_for(kHang).closed());
        t.join();
    }
    {
        auto [tx, rx] = oneshot::channel<int>();
        {
            auto drop = std::move(rx);
        }
        EXPECT_TRUE(tx.is_closed());
        // The caller learns from the result that the value was not delivered.
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(WatchTest, ReceiverSeesOnlyTheLatestValueAndWakesOnChange) {
    auto [tx, rx] = watch::channel<std::string>("initial");
    // The value the channel starts with counts as seen, so a new receiver waits for the first
    // send.
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.changed_for(10ms), RecvStatus::TimedOut);
    tx.send("a");
    tx.send("b");
    tx.send("c");
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.changed_for(kHang), RecvStatus::Value);
    // Three sends made one change: "a" and "b" were replaced before anyone looked, and no count of
    // them is kept.
    EXPECT_EQ(rx.borrow_and_update(), "c");
    EXPECT_FALSE(rx.has_changed());

    auto late = tx.subscribe();
    // A subscriber starts with the current value as seen: it can borrow "c" but is not told of it
    // as a change.
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.borrow(), "c");

    // The copy takes over that "c" was seen; otherwise its first wait could return before "d" was
    // sent.
    std::thread waiter([rx = rx]() mutable {
        EXPECT_EQ(rx.changed_for(kHang), RecvStatus::Value);
        EXPECT_EQ(rx.borrow_and_update(), "d");
        // The sender goes away without another change.
        EXPECT_EQ(rx.changed_for(kHang), RecvStatus::Closed);
    });
    tx.send("d");
    // These are rx, late and the waiter's copy. The waiter cannot have ended yet, as its second
    // wait lasts until the sender goes.
    EXPECT_EQ(tx.receiver_count(), 3u);
    {
        // The waiter may not have seen "d" yet. Its first wait still reads Value, since an unseen
        // change comes before the closing.
        auto drop = std::move(tx);
    }
    waiter.join();
    // An unseen change still counts before the closure.
    EXPECT_EQ(late.changed_for(kHang), RecvStatus::Value);
    EXPECT_EQ(late.borrow_and_update(), "d");
    EXPECT_EQ(late.changed_for(kHang), RecvStatus::Closed);
}

TEST(BroadcastTest, LaggingReceiverReportsItsLagThenContinuesFromTheOldestKept) {
    auto [tx, slow] = broadcast::channel<int>(4);
    auto fast = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        // The result is the number of receivers, slow and fast, not of values queued. A full
        // buffer does not hold the sender: it drops the oldest value.
        EXPECT_EQ(tx.send(i), 2u);
        auto r = fast.try_recv();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, i);
    }
    auto lag = slow.try_recv();
    ASSERT_EQ(lag.status(), RecvStatus::Lagged);
    // Ten values were sent and four are kept, 6 to 9, so the slow receiver missed 0 to 5. The
    // report moves it on to 6, where the loop below starts.
    EXPECT_EQ(lag.lagged_by(), 6u);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(*slow.try_recv(), i);
    EXPECT_EQ(slow.try_recv().status(), RecvStatus::Empty);
}

TEST(BroadcastTest, SubscribersSeeOnlyLaterValuesAndNoReceiverDropsTheValue) {
    auto [tx, rx] = broadcast::channel<int>(4);
    {
        auto drop = std::move(rx);
    }
    // Sending to nobody is no failure: it reports 0 receivers, and the value is not kept for one
    // that subscribes later.
    EXPECT_EQ(tx.send(1), 0u);
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv().status(), RecvStatus::Empty);
    EXPECT_EQ(tx.send(2), 1u);
    EXPECT_EQ(*late.try_recv(), 2);
    // Made after 2 was read, so its next value is 3. Each of the two then reads 3 for itself.
    auto copy = late;  // continues from the same position
    tx.send(3);
    EXPECT_EQ(*late.try_recv(), 3);
    EXPECT_EQ(*copy.try_recv(), 3);
}

TEST(BroadcastTest, AValueGoesOnceEveryReceiverHasReadIt) {
    auto [tx, first] = broadcast::channel<std::shared_ptr<int>>(8);
    auto second = tx.subscribe();
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> sent = value;
    // The test's own reference is moved in, so the weak pointer now tells whether the channel
    // still holds the value.
    tx.send(std::move(value));
    // The result and the reference in it are temporaries that end with this statement, so reading
    // keeps nothing alive.
    EXPECT_EQ(**first.try_recv(), 1);
    EXPECT_FALSE(sent.expired());  // the second receiver is still to read it
    {
        auto copy = second;  // a copy at the same position is one reader more
        EXPECT_EQ(**second.try_recv(), 1);
        EXPECT_FALSE(sent.expired());
    }
    // The copy went unread: the value goes with it.
    EXPECT_TRUE(sent.expired());

    // A receiver that goes before reading lets go of its share too; the others still get
    // every value, in order.
    auto third = tx.subscribe();
    std::vector<std::weak_ptr<int>> kept;
    for (int i = 2; i < 5; ++i) {
        auto v = std::make_shared<int>(i);
        // Only a weak reference stays with the test, so it does not itself prolong the lives it
        // checks.
        kept.push_back(v);
        tx.send(std::move(v));
    }
    {
        auto gone = std::move(third);
    }
    // Once first has read all three, second alone is owed them: third subscribed before they were
    // sent but is gone by now.
    for (int i = 2; i < 5; ++i) EXPECT_EQ(**first.try_recv(), i);
    for (const auto& k : kept) EXPECT_FALSE(k.expired());
    for (int i = 2; i < 5; ++i) EXPECT_EQ(**second.try_recv(), i);
    // Had the receiver that went unread kept its share, these would still be alive.
    for (const auto& k : kept) EXPECT_TRUE(k.expired());
    EXPECT_EQ(first.try_recv().status(), RecvStatus::Empty);
    EXPECT_EQ(second.try_recv().status(), RecvStatus::Empty);
}

// Under real concurrency every receiver accounts for every value: each one is either
// received, in order, or counted in a reported lag.
TEST(BroadcastTest, ConcurrentReceiversAccountForEveryValue) {
    constexpr int kValues = 20000;
    auto [tx, first] = broadcast::channel<int>(16);
    // The vector holds a copy of first. The outer one stays in scope and never reads, and the
    // sender must not wait for it.
    std::vector<broadcast::Receiver<int>> receivers{first, tx.subscribe(), tx.subscribe()};
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> received(receivers.size()), lagged(receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        threads.emplace_back([&, i] {
            int last = -1;
            for (;;) {
                auto r = receivers[i].recv_for(kHang);
                if (r.closed()) return;
                if (r.status() == RecvStatus::Lagged) {
                    lagged[i] += r.lagged_by();
                    // A lag counts as values passed over: with last at 4, a lag of 6 skips 5 to 10
                    // and puts last at 10, so the next value must be 11.
                    last += static_cast<int>(r.lagged_by());
                    continue;
                }
                ASSERT_TRUE(r.ok()) << to_string(r.status());
                EXPECT_EQ(*r, last + 1);
                last = *r;
                ++received[i];
            }
        });
    }
    for (int i = 0; i < kValues; ++i) tx.send(i);
    // Receivers may still be behind here. The closing must not cut off what is kept for them, or
    // their sums would fall short of 20000.
    tx.close();
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        EXPECT_EQ(received[i] + lagged[i], std::uint64_t{kValues}) << "receiver " << i;
    }
}

TEST(BroadcastTest, DroppingTheSenderWakesBlockedReceiversAfterTheRemainingValues) {
    auto [tx, rx] = broadcast::channel<int>(8);
    tx.send(1);
    std::thread t([rx = rx]() mutable {
        // The copy was made after the send but before any read, so 1 is still ahead of it. The
        // second wait then ends only by the sender's going.
        EXPECT_EQ(*rx.recv_for(kHang), 1);
        EXPECT_TRUE(rx.recv_for(kHang).closed());
    });
    {
        auto drop = std::move(tx);
    }
    t.join();
}

// What a receiver of each counted-sender kind reads once it has read everything sent:
// Closed when every sender is gone, else Empty.
RecvStatus settled(mpsc::Receiver<int>& rx) { return rx.try_recv().status(); }
RecvStatus settled(broadcast::Receiver<int>& rx) { return rx.try_recv().status(); }
// A watch has no queue to drain. As no value is sent in the check below, no change is unseen and
// the answer is Empty or Closed.
RecvStatus settled(watch::Receiver<int>& rx) { return rx.try_changed(); }

// Every copy of a sender counts, an assignment moves the count from the channel given up to
// the one taken, a moved-from sender counts for nothing, and the last sender to go closes
// the channel for its receiver.
template <typename MakeChannel>
void check_sender_counting(MakeChannel make) {
    auto [tx, rx] = make();
    // A second channel of the same kind, so that an assignment can move a sender from one to the
    // other.
    auto [other_tx, other_rx] = make();
    auto copy = tx;
    {
        auto drop = std::move(tx);
    }
    EXPECT_EQ(settled(rx), RecvStatus::Empty) << "a copy still sends";
    auto assigned = other_tx;
    // Two counts must change: other_tx becomes the last sender of its channel, and copy is joined
    // by a second one on the first channel.
    assigned = copy;
    {
        auto drop = std::move(other_tx);
    }
    EXPECT_EQ(settled(other_rx), RecvStatus::Closed) << "the assigned sender let go of it";
    EXPECT_EQ(settled(rx), RecvStatus::Empty);
    auto moved = std::move(assigned);
    // The round trip must leave the count at two, copy and assigned. One too few would close the
    // channel when copy goes, one too many would keep it open at the end.
    assigned = std::move(moved);  // back: one sender, not two
    {
        auto drop = std::move(copy);
    }
    EXPECT_EQ(settled(rx), RecvStatus::Empty) << "the assigned sender still sends";
    {
        auto drop = std::move(assigned);
    }
    // The moved-from local is still in scope here, so this reads Closed only if it counts for
    // nothing.
    EXPECT_EQ(settled(rx), RecvStatus::Closed);
}

TEST(SenderCountTest, TheLastSenderToGoClosesEveryCountedKind) {
    {
        SCOPED_TRACE("mpsc");
        // The maker is passed rather than a channel, as the check needs two separate ones.
        check_sender_counting([] { return mpsc::unbounded<int>(); });
    }
    {
        SCOPED_TRACE("broadcast");
        check_sender_counting([] { return broadcast::channel<int>(4); });
    }
    {
        SCOPED_TRACE("watch");
        check_sender_counting([] { return watch::channel<int>(0); });
    }
}

// A timed receive on an empty channel times out; then it takes the value sent, and once
// the sender is gone it reads Closed, neither waiting.
template <typename Channel>
void check_timed_receive(Channel channel) {
    // Bound by reference to the parameter, so moving tx out below takes the channel's own sender
    // and not a copy's.
    auto& [tx, rx] = channel;
    EXPECT_EQ(rx.recv_for(10ms).status(), RecvStatus::TimedOut);
    // The result is ignored because its type differs between the kinds: a status, a yes or no, or
    // a count of receivers.
    tx.send(7);
    const auto got = rx.recv_for(kHang);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 7);
    {
        auto drop = std::move(tx);
    }
    EXPECT_EQ(rx.recv_for(kHang).status(), RecvStatus::Closed);
}

TEST(TimedReceiveTest, EveryReceiverKindTimesOutThenTakesTheValueThenSeesTheClose) {
    {
        SCOPED_TRACE("mpsc");
        check_timed_receive(mpsc::unbounded<int>());
    }
    {
        SCOPED_TRACE("oneshot");
        check_timed_receive(oneshot::channel<int>());
    }
    {
        SCOPED_TRACE("broadcast");
        check_timed_receive(broadcast::channel<int>(4));
    }
}

TEST(StopSignalTest, FiringWakesEveryWaiterOnce) {
    StopSource source;
    std::atomic<int> woken{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < 4; ++i) {
        loops.emplace_back([&, token = source.token()] {
            int rounds = 0;
            // A loop that does a little work, then sleeps until the next round or a stop.
            while (!token.wait_for(kHang)) ++rounds;
            // The wait gives true for a stop and false for a timeout, so no rounds means the first
            // wait ended by the stop, whether it fired before or during that wait.
            EXPECT_EQ(rounds, 0);
            ++woken;
        });
    }
    EXPECT_TRUE(source.request_stop());
    // Only the call that fires the stop gets true, so a caller can tell whether it was the first.
    EXPECT_FALSE(source.request_stop());
    for (auto& t : loops) t.join();
    EXPECT_EQ(woken, 4);
    // Tokens taken after the firing see it too, and even a wait of no length reports it: the stop
    // is a lasting state, not a passing wake-up.
    EXPECT_TRUE(source.token().stop_requested());
    EXPECT_TRUE(source.token().wait_for(0s));
}

TEST(StopSignalTest, UnfiredAndDefaultTokensTimeOut) {
    StopSource source;
    EXPECT_FALSE(source.token().wait_for(5ms));
    // Without a source nothing can stop this token, so its wait ends only by the time running out.
    StopToken never;
    EXPECT_FALSE(never.stop_requested());
    EXPECT_FALSE(never.wait_for(5ms));
}

}  // namespace
}  // namespace tavo::base
