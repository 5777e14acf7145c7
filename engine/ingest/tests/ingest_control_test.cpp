// The operations on stored ingestions through the ingest operator, on a migrated data.db
// and temporary folders: the incomplete list, interrupt, delete and resume, with what each
// refuses.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "engine/ingest/ingest_operator.hpp"
#include "engine/sse/notifier.hpp"
#include "query/ingest.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;

// Nothing registered in the table (a table held by a task right now is not idle).
bool table_idle(RunningIngestions& table) {
    auto locked = table.try_lock();
    return locked && locked->map().empty();
}
using namespace std::chrono_literals;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

// Fixture that seeds rows straight into the database and drives the operator on the test's own
// thread: io moves only while run() turns it, so nothing bound to that executor advances between
// two run() calls.
class IngestControlTest : public ::testing::Test {
  protected:
    IngestControlTest() : notifier(sse::SseNotifier::create(shutdown.token())) {
        fs::create_directories(project);
        db.project(1);
        db.project(2);
        // Only project 1 gets a real folder and, through stored(), ingestions. Project 2 exists
        // without any, which the resume test relies on.
        db.exec("UPDATE projects SET path = '" + project.string() + "' WHERE id = " + lit(1));
        runtime =
            IngestRuntime{io.get_executor(), &blocking, notifier, system_volume_probe(), {}, {}};
    }

    // A stored ingestion of project 1 with `photos` staged photos on the card.
    void stored(int n, int status, int photos) {
        // Ingestion n gets the id uid(50 + n), so stored(1, ...) is uid(51); status_of() and the
        // delete test count on this mapping.
        data::Ingestion in{uid(50 + n),  uid(1),      data::IngestStatus::Undefined,
                           false,        true,        card.string(),
                           std::nullopt, std::nullopt};
        // The code is dereferenced unchecked, so callers must pass one that from_code knows; the
        // tests use -1, 0, 1 and 2.
        in.status = *data::from_code<data::IngestStatus>(status);
        // ASSERT_TRUE needs a void function and leaves only stored() on failure, not the calling
        // test.
        ASSERT_TRUE(query::ingest::insert_ingestion_query(*db.conn(), in).ok());
        std::vector<data::IngestAsset> assets;
        std::vector<std::vector<data::File>> files;
        std::vector<base::Uuid> ids;
        for (int p = 0; p < photos; ++p) {
            base::Uuid::Bytes b{};
            // Ingestion number and photo index together make the id unique: n = 2, p = 1 gives
            // first byte 0xa2 and last byte 0x01.
            b[0] = static_cast<std::uint8_t>(0xa0 + n);
            b[15] = static_cast<std::uint8_t>(p);
            data::IngestAsset a;
            a.id = base::Uuid(b);
            // n = 1, p = 2 gives IMG_1002. The asset keeps this path without an extension, while
            // its file row carries the .JPG.
            const auto stem = card / fmt::format("IMG_{}{:03}", n, p);
            fs::create_directories(card);
            // The temporary stream closes at the end of the statement, so the photo is fully
            // written before its rows are stored. Its text differs by n and p, so no two photos of
            // a test have the same content.
            std::ofstream(stem.string() + ".JPG") << "jpeg " << n << p;
            a.path = stem.string();
            // Changing byte 1 gives the file an id of its own, apart from the photo's, though both
            // come from the same n and p.
            b[1] = 0xf0;
            files.push_back(
                {{base::Uuid(b), a.id, stem.string() + ".JPG", data::FileType::JPEG, {}, {}, {}}});
            ids.push_back(a.id);
            assets.push_back(a);
        }
        // Files name their asset, and the links name both asset and ingestion, so the rows
        // referred to go in first.
        ASSERT_TRUE(query::ingest::insert_assets_to_ingest(*db.conn(), assets).ok());
        ASSERT_TRUE(query::ingest::insert_files_to_ingest(*db.conn(), files).ok());
        ASSERT_TRUE(query::ingest::insert_ingestions_assets(*db.conn(), in.id, ids).ok());
    }

    // Runs the operation, then whatever it spawned, until the project's entry is gone.
    template <typename T>
    base::Result<T> run(boost::asio::awaitable<base::Result<T>> op) {
        auto task = base::spawn_task(io.get_executor(), std::move(op), "op");
        // A context that ran out of work in an earlier run() stays stopped, and run_one_for would
        // return at once without this.
        io.restart();
        std::optional<base::Result<T>> answer;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(20ms);
            if (!answer) {
                // Polls with a zero wait, because blocking here would stop the very thread that
                // has to run the operation. The result is moved out once; later rounds skip this.
                if (auto r = task.wait_for(0ms)) answer.emplace(std::move(*r));
            }
            // A refusal ends the loop at once, since it may leave an entry in the table: the 409
            // in the resume test would otherwise spin until the deadline. A success also waits for
            // the table to empty, so tests can check what the background work stored.
            if (answer && (!answer->ok() || table_idle(*ingest.running()))) break;
        }
        EXPECT_TRUE(answer.has_value());
        return answer ? std::move(*answer) : base::Error("no answer");
    }

    std::int64_t status_of(int n) {
        return db.integer("SELECT status FROM ingestions WHERE id = " + lit(50 + n));
    }

    // Members are built in this order and destroyed in reverse: the paths below need dir, the
    // notifier needs shutdown's token, and the operator, last, takes db's pool.
    TestDb db;
    ::tavo::db::testing::TempDir dir;
    fs::path card = dir.path() / "card";
    fs::path project = dir.path() / "Wedding";
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    // Before the pool, so that the pool's threads are joined while it still exists.
    boost::asio::io_context io;
    base::BlockingPool blocking{"ingest-control-test", 4};
    IngestRuntime runtime;
    IngestOperator ingest{std::make_shared<engine::db::EngineDatabase>(db.pool()), nullptr};
};

TEST_F(IngestControlTest, IncompleteListsEveryIngestionNotComplete) {
    auto none = run(ingest.incomplete(runtime));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    stored(1, 0, 0);
    stored(2, -1, 0);
    stored(3, 2, 0);
    stored(4, 1, 0);
    auto some = run(ingest.incomplete(runtime));
    ASSERT_TRUE(some.ok()) << some.error().chain();
    // Four ingestions are stored, one for each status code in use, and exactly one of them must be
    // left out.
    EXPECT_EQ(some->size(), 3u);
}

TEST_F(IngestControlTest, InterruptNeedsAnEntryAndLeavesEveryIngestionInterrupted) {
    stored(1, 1, 0);
    stored(2, 0, 0);
    // Ingestion 1 is stored as copying, yet the answer is 404: what counts is the entry in the
    // running table, not the stored status.
    auto nothing = run(ingest.interrupt(runtime, uid(1)));
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error().status(), 404);
    EXPECT_EQ(nothing.error().message(), "No handle found for ingestion process with specified ID");
    EXPECT_EQ(status_of(1), 1);

    // An entry holding a task that ends once it is told to stop.
    auto [task, mark] = SpawnedTask::make();
    ingest.running()->try_lock()->map()[uid(1)].task = task;
    // Taken before mark is moved into held on the next line.
    auto stop = mark.stop_token();
    // The optional lets the watcher destroy the mark on demand, and that destruction is what makes
    // the task count as finished.
    std::optional<SpawnedTask::Running> held(std::move(mark));
    auto watcher = [&]() -> boost::asio::awaitable<void> {
        co_await base::async_wait(stop);
        held.reset();
    };
    (void)base::spawn_task(io.get_executor(), watcher, "watcher");
    auto stopped = run(ingest.interrupt(runtime, uid(1)));
    ASSERT_TRUE(stopped.ok()) << stopped.error().chain();
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(status_of(1), -1);
    // Ingestion 2 was at 0, not copying, and is marked interrupted along with the first.
    EXPECT_EQ(status_of(2), -1);
    EXPECT_TRUE(table_idle(*ingest.running()));
}

TEST_F(IngestControlTest, DeleteRemovesOneIngestionAndItsPhotosOnly) {
    stored(1, -1, 2);
    stored(2, -1, 1);
    auto missing = run(ingest.delete_ingestion(runtime, uid(99)));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().status(), 404);
    EXPECT_EQ(missing.error().message(), "Couldn't find ingestion to be deleted");

    auto deleted = run(ingest.delete_ingestion(runtime, uid(51)));
    ASSERT_TRUE(deleted.ok()) << deleted.error().chain();
    // Two ingestions with 2 and 1 photos were stored; removing the first leaves one row in each of
    // the three tables.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM ingestions"), 1);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets_to_ingest"), 1);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files_to_ingest"), 1);
}

TEST_F(IngestControlTest, ResumeRestartsInterruptedIngestionsWithWhatIsLeft) {
    auto unknown = run(ingest.resume(runtime, uid(9)));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().status(), 404);
    EXPECT_EQ(unknown.error().message(),
              "Failed to retrieve ingestion-related project from database");
    auto empty = run(ingest.resume(runtime, uid(2)));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "Failed to retrieve ingestions from database");

    stored(1, -1, 3);
    stored(2, 1, 1);
    // One ingestion in the wrong state refuses the whole project, even though ingestion 1 is
    // interrupted and could go on.
    auto copying = run(ingest.resume(runtime, uid(1)));
    ASSERT_FALSE(copying.ok());
    EXPECT_EQ(copying.error().status(), 400);
    EXPECT_EQ(copying.error().message(),
              "Ingestion isn't in the Interrupted state so it can't be resumed. Actual state: "
              "Copying");

    db.exec("UPDATE ingestions SET status = -1");
    auto [task, mark] = SpawnedTask::make();
    // The task is unfinished as long as mark lives, so the project counts as busy although both
    // ingestions can now be resumed.
    ingest.running()->try_lock()->map()[uid(1)].task = task;
    auto busy = run(ingest.resume(runtime, uid(1)));
    EXPECT_EQ(busy.error().status(), 409);
    {
        // Leaving the block destroys the moved mark and ends the task. Its entry stays in the
        // table, and the next resume has to get past a finished one.
        const auto ended = std::move(mark);
    }

    auto resumed = run(ingest.resume(runtime, uid(1)));
    ASSERT_TRUE(resumed.ok()) << resumed.error().chain();
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM ingestions"), 0);
    // Three photos from ingestion 1 and one from ingestion 2, so a single resume carries both to
    // the end.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE project_id = " + lit(1)), 4);
}

}  // namespace
}  // namespace tavo::engine::ingest
