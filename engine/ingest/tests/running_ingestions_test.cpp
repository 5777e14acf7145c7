// The table of running ingestions and backups: what counts as running, which end clears
// what, the stopping mark, the lock shared with coroutines, and the cancellation tree of
// the backup tokens.

#include "engine/ingest/running_ingestions.hpp"

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "engine/ingest/cancel_token.hpp"

namespace tavo::engine::ingest {
namespace {

namespace asio = boost::asio;

// Fills all sixteen bytes with n, so equal numbers give equal ids and different numbers from 0 to
// 255 give different ones; 256 would wrap round to id(0).
base::Uuid id(int n) {
    base::Uuid::Bytes b{};
    b.fill(static_cast<std::uint8_t>(n));
    return base::Uuid(b);
}

// Sets only the id, which is what the cleanup tests match on; the other members keep their
// defaults.
BackupHandle backup(int n) {
    BackupHandle h;
    h.backup_id = id(n);
    return h;
}

TEST(CancelToken, CancellingAParentCancelsItsChildrenNotTheOtherWay) {
    CancelToken root;
    const CancelToken child = root.child();
    const CancelToken grandchild = child.child();
    const CancelToken sibling = root.child();
    // The sibling goes first, while the root is still live. Once the root is cancelled, nothing
    // could show that a cancel does not travel up or sideways.
    sibling.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    root.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(grandchild.stop_token().stop_requested());
    // A child of a cancelled token starts cancelled.
    EXPECT_TRUE(root.child().is_cancelled());
    root.cancel();  // again: nothing more happens
}

TEST(CancelToken, TheDropGuardCancelsHoweverItsHolderEnds) {
    CancelToken done;
    {
        // The guard needs a name to live until the closing brace; an unnamed one would be
        // destroyed at the end of its own statement.
        const auto guard = done.drop_guard();
    }
    EXPECT_TRUE(done.is_cancelled());

    CancelToken other;
    // The guard that drop_guard() returns is moved from and destroyed within this statement. If a
    // moved-from guard still cancelled, the next check would fail.
    auto moved_to = std::optional<CancelToken::DropGuard>(other.drop_guard());
    EXPECT_FALSE(other.is_cancelled());
    moved_to.reset();
    EXPECT_TRUE(other.is_cancelled());
}

TEST(CancelToken, AWaitWakesOnCancellation) {
    asio::io_context io;
    CancelToken token;
    const CancelToken child = token.child();
    bool woke = false;
    auto wait = [&]() -> asio::awaitable<void> {
        co_await base::async_wait(child.stop_token());
        woke = true;
    };
    asio::co_spawn(io, wait, asio::detached);
    // Runs the coroutine as far as its wait without blocking, so the check below shows that it
    // really suspended instead of running through.
    io.poll();
    EXPECT_FALSE(woke);
    token.cancel();
    // A context that ran out of work stays stopped, and run_for would then return at once. The
    // five seconds bound the test: a lost wake-up fails it rather than hanging it.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(woke);
}

TEST(RunningIngestions, RunningMeansATaskThatHasNotEnded) {
    RunningIngestions table;
    auto locked = table.try_lock();
    ASSERT_TRUE(locked.has_value());
    EXPECT_FALSE(locked->is_running(id(1)));

    // An entry made by the backup alone holds no task and blocks nothing.
    locked->map()[id(1)].backup = backup(7);
    EXPECT_FALSE(locked->is_running(id(1)));

    // The two halves of one task: the table stores the handle, while the mark stands for the
    // running body and ends the task when it is destroyed.
    auto [task, mark] = SpawnedTask::make();
    locked->map()[id(1)].task = task;
    locked->map()[id(1)].run_id = id(20);
    EXPECT_TRUE(locked->is_running(id(1)));
    EXPECT_FALSE(locked->is_running(id(2)));
    {
        // The task ends: the mark it held records it.
        const auto ended = std::move(mark);
    }
    EXPECT_TRUE(task.finished());
    // The entry still holds the task here, so running depends on whether the task has finished and
    // not on whether one is stored.
    EXPECT_FALSE(locked->is_running(id(1)));
}

TEST(RunningIngestions, AbortFiresTheStopTheTaskWatches) {
    auto [task, mark] = SpawnedTask::make();
    const base::StopToken stop = mark.stop_token();
    EXPECT_FALSE(stop.stop_requested());
    task.abort();
    EXPECT_TRUE(stop.stop_requested());
    // Aborting is only a request: the task counts as unfinished for as long as its mark lives.
    EXPECT_FALSE(task.finished());
}

TEST(RunningIngestions, EachEndClearsOnlyItsOwnPart) {
    struct Case {
        const char* name;
        bool task;
        int run;           // the entry's run id
        bool backup;       // the entry holds backup 7
        int clear_task;    // 0: no task cleanup, else the ending run's id
        int clear_backup;  // 0: no backup cleanup, else the ending backup's id
        // When this is false, the two expectations after it are not checked, as there is no entry
        // left to look at.
        bool entry_left;
        bool task_left;
        bool backup_left;
    };
    const Case cases[] = {
        {"task alone ends", true, 20, false, 20, 0, false, false, false},
        {"task ends while its backup runs", true, 20, true, 20, 0, true, false, true},
        {"an older run leaves a newer run be", true, 21, false, 20, 0, true, true, false},
        {"a task ending after its entry lost the task clears it", false, 21, true, 20, 0, true,
         false, true},
        {"backup ends while its task runs", true, 20, true, 0, 7, true, true, false},
        {"backup alone ends", false, 20, true, 0, 7, false, false, false},
        {"a superseded backup leaves the newer one", false, 20, true, 0, 8, true, false, true},
    };
    for (const auto& c : cases) {
        RunningIngestions table;
        auto locked = table.try_lock();
        ASSERT_TRUE(locked.has_value());
        auto& entry = locked->map()[id(1)];
        // Keeps the mark alive to the end of the round, so a stored task stays unfinished and
        // is_running can be compared directly with task_left.
        auto made = SpawnedTask::make();
        if (c.task) entry.task = made.first;
        entry.run_id = id(c.run);
        if (c.backup) entry.backup = backup(7);
        // The ending run's id must match the entry's. With run 21 stored and run 20 ending, the
        // task stays; with 20 and 20 it goes, and the entry with it if no backup is left.
        if (c.clear_task != 0) locked->clear_task(id(1), id(c.clear_task));
        if (c.clear_backup != 0) locked->clear_backup(id(1), id(c.clear_backup));
        // Looked up afresh because a cleanup may have erased the entry, which would leave the
        // reference above dangling.
        const auto it = locked->map().find(id(1));
        ASSERT_EQ(it != locked->map().end(), c.entry_left) << c.name;
        if (!c.entry_left) continue;
        EXPECT_EQ(it->second.task.has_value(), c.task_left) << c.name;
        EXPECT_EQ(it->second.backup.has_value(), c.backup_left) << c.name;
        EXPECT_TRUE(locked->is_running(id(1)) == c.task_left) << c.name;
    }
    // Cleanups of a project without an entry change nothing.
    RunningIngestions empty;
    auto locked = empty.try_lock();
    locked->clear_task(id(3), id(1));
    locked->clear_backup(id(3), id(1));
    EXPECT_TRUE(locked->map().empty());
}

TEST(RunningIngestions, AStoppedProjectStaysBusyUntilTheStopperIsDone) {
    RunningIngestions table;
    auto locked = table.try_lock();
    auto [task, mark] = SpawnedTask::make();
    locked->map()[id(1)].task = task;
    locked->map()[id(1)].run_id = id(20);
    locked->map()[id(1)].backup = backup(7);

    // The handle carries the task, backup and run id out to the stopper, which can then abort them
    // while the table keeps the project marked as busy.
    IngestionHandle held = locked->begin_stopping(id(1));
    ASSERT_TRUE(held.task.has_value());
    ASSERT_TRUE(held.backup.has_value());
    EXPECT_EQ(held.run_id, id(20));
    held.task->abort();
    EXPECT_TRUE(mark.stop_token().stop_requested());
    // The stopped task ends and cleans up: the mark keeps the project busy all the same.
    locked->clear_task(id(1), id(20));
    EXPECT_TRUE(locked->is_running(id(1)));
    locked->finish_stopping(id(1));
    // The mark of the task is still alive, so the project is free because the entry let go of the
    // task, not because the task finished. The backup needed no clear_backup of its own either.
    EXPECT_FALSE(locked->is_running(id(1)));
    EXPECT_TRUE(locked->map().empty());

    // Stopping a project with nothing running leaves no entry behind once done.
    const IngestionHandle nothing = locked->begin_stopping(id(2));
    EXPECT_FALSE(nothing.task || nothing.backup);
    // The stopping mark alone makes a project busy, even one that had no entry before.
    EXPECT_TRUE(locked->is_running(id(2)));
    locked->finish_stopping(id(2));
    EXPECT_TRUE(locked->map().empty());
}

TEST(RunningIngestions, TheLockIsHeldAloneAndAwaitedInTurn) {
    asio::io_context io;
    RunningIngestions table;
    std::vector<int> order;
    auto first = table.try_lock();
    ASSERT_TRUE(first.has_value());
    // A second try_lock gives up at once with an empty result instead of waiting, even on the same
    // thread.
    EXPECT_FALSE(table.try_lock().has_value());
    for (int n : {1, 2}) {
        // n is captured by value because the loop variable is gone by the time the coroutine runs.
        // co_spawn keeps its own copy of the lambda, so body may go out of scope too.
        auto body = [&, n]() -> asio::awaitable<void> {
            auto locked = co_await table.lock();
            order.push_back(n);
            locked.map()[id(n)].run_id = id(n);
        };
        asio::co_spawn(io, body, asio::detached);
    }
    // Brings both coroutines to their wait for the lock, in the order they were spawned; neither
    // may get past it while first is held.
    io.poll();
    EXPECT_TRUE(order.empty());
    // Releases the lock to the first waiter. Each coroutine gives it up when its locked goes out
    // of scope, which lets the next one in.
    first.reset();
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(order, (std::vector{1, 2}));
    // Succeeds only if both coroutines have released the lock; the two entries show that each of
    // them wrote to the same table.
    auto last = table.try_lock();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->map().size(), 2u);
}

}  // namespace
}  // namespace tavo::engine::ingest
