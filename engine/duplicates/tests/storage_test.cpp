// A pass's outcome written to a migrated database and announced on the event stream: the
// order of the writes in their one transaction, what the stored groups and assessments are
// afterwards, a failure leaving the database as it was and announcing nothing, and the
// forwarding task publishing the changes in order.

#include "engine/duplicates/storage.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "db/error_kind.hpp"
#include "engine/duplicates/group_events.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::duplicates::storage_test {
namespace {

using base::Uuid;
using query::duplicates::DuplicateAssessmentRow;
using query::duplicates::DuplicateGroupAsset;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<Uuid> ids(std::initializer_list<int> ns) {
    std::vector<Uuid> out;
    for (int n : ns) out.push_back(uid(n));
    return out;
}

DuplicateGroup group(int id, std::initializer_list<int> members, int primary) {
    return DuplicateGroup{uid(id), ids(members), uid(primary)};
}

// Each call draws a new random row id, so two calls with the same photos do not give equal rows. A
// test that means the very same stored row has to build it once and use that value twice. Without
// a level the column is stored as NULL.
DuplicateAssessmentRow assessment(int a, int b, const char* level = nullptr) {
    DuplicateAssessmentRow row;
    row.asset_id_a = uid(a);
    row.assessment.id = Uuid::new_v4();
    row.assessment.comparator_asset_id = uid(b);
    if (level) row.assessment.filtered_at_level = level;
    row.assessment.capture_time_diff = 0.5F;
    return row;
}

// Photos 10 to 19 of project 1; photo 40 of project 2. Group ids are 100 and up.
class DuplicateStorageTest : public ::testing::Test {
  protected:
    DuplicateStorageTest() : DuplicateStorageTest(TestDb::small_pool()) {}
    // The projects and photos come first because the rows the tests store refer to them. A derived
    // fixture passes its own pool options through here and gets the same photos.
    explicit DuplicateStorageTest(db::DbPoolOptions options) : db(options) {
        db.project(1);
        db.project(2);
        for (int n = 10; n < 20; ++n) db.asset(n, 1);
        db.asset(40, 2);
    }

    db::Connection& conn() { return *db.conn(); }

    // Stores a group directly, without a pass, as the state a test starts from. The assertion ends
    // just this helper on a failure, not the calling test.
    void store_group(const DuplicateGroup& g, int project = 1) {
        const auto rows = group_rows(uid(project), g.id, g.member_asset_ids, g.primary_asset_id);
        auto r = query::duplicates::insert_duplicate_group_members(conn(), rows);
        ASSERT_TRUE(r.ok()) << r.error().chain();
    }
    void store_assessments(std::vector<DuplicateAssessmentRow> rows) {
        auto r = query::duplicates::insert_duplicate_assessments(conn(), rows);
        ASSERT_TRUE(r.ok()) << r.error().chain();
    }

    // The stored groups of a project as "group:member*" lists ('*' the primary), by group.
    std::vector<std::string> groups(int project = 1) {
        // Reads the groups back through the same connection that wrote them, limited to one
        // project, so a test can check that another project's rows were left alone.
        auto rows = query::duplicates::project_duplicate_group_assets(conn(), uid(project));
        EXPECT_TRUE(rows.ok());
        std::map<int, std::string> by_group;
        // Sorting by group and then by photo makes the text independent of the order in which the
        // query returns its rows.
        std::sort(rows->begin(), rows->end(), [](const auto& x, const auto& y) {
            return std::pair(x.duplicate_group_id, x.asset_id) <
                   std::pair(y.duplicate_group_id, y.asset_id);
        });
        for (const auto& r : *rows) {
            // The first byte of an id made by uid(n) is n, which is why test numbers have to fit
            // in one byte. It serves as the map key, so groups come out in numeric order.
            auto& text = by_group[r.duplicate_group_id.bytes()[0]];
            // The first row of a group writes the prefix and later rows a comma. Group 101 with
            // photos 12, 13 and primary 16 grows from "101:12" to "101:12,13" to "101:12,13,16*".
            text += (text.empty() ? std::to_string(r.duplicate_group_id.bytes()[0]) + ":" : ",") +
                    std::to_string(r.asset_id.bytes()[0]) + (r.is_primary ? "*" : "");
        }
        std::vector<std::string> out;
        for (auto& [g, text] : by_group) out.push_back(std::move(text));
        return out;
    }
    // The stored pairs as "a-b", ascending.
    std::vector<std::string> pairs() {
        // unicode() gives the code point of the id's first character, which equals the photo
        // number as long as that is below 128. group_concat yields NULL over an empty table;
        // coalesce turns that into an empty text, and the loop below then returns an empty list.
        // The query has no project filter, so pairs of all projects are listed.
        const std::string text = db.text(
            "SELECT coalesce(group_concat(p, ' '), '') FROM (SELECT CAST(unicode(asset_id_a) AS "
            "TEXT) || '-' || CAST(unicode(asset_id_b) AS TEXT) AS p FROM duplicate_assessments "
            "ORDER BY asset_id_a, asset_id_b)");
        std::vector<std::string> out;
        std::string word;
        std::istringstream in(text);
        while (in >> word) out.push_back(word);
        return out;
    }

    TestDb db;
};

TEST_F(DuplicateStorageTest, WritesEveryChangeInOrderInOneImmediateTransaction) {
    store_group(group(100, {10, 11, 19}, 19));  // reaches outside the pass (19)
    store_group(group(101, {12, 13}, 13));      // updated
    store_group(group(102, {14, 15}, 15));      // deleted
    store_assessments({assessment(10, 11), assessment(12, 13, "faces"), assessment(18, 19)});

    // The three kinds of change are all present at once, together with a group reaching outside
    // the pass, so that their relative order can be observed. Photos 10 and 11 move from the
    // outside group 100 to the new group 200, which needs the old rows gone before the new ones go
    // in.
    DuplicatePassResults results;
    results.project_id = uid(1);
    results.outside = {group(100, {10, 11, 19}, 19)};
    results.pass_asset_ids = ids({10, 11, 12, 13, 14, 15, 16});
    results.assessments = {assessment(10, 11, "metadata"), assessment(12, 13), assessment(13, 16)};
    results.diff.deleted = {DeletedGroup{uid(102), ids({14, 15})}};
    results.diff.updated = {UpdatedGroup{uid(101), ids({12, 13, 16}), uid(16), ids({16}), {}}};
    results.diff.created = {group(200, {10, 11}, 11)};

    // The log starts after the fixture rows are stored, so their inserts do not count among the
    // steps.
    StatementLog log(conn());
    auto stored = store_duplicate_results(conn(), results);
    ASSERT_TRUE(stored.ok()) << stored.error().chain();

    // One write transaction, opened before the first change and committed after the last.
    std::vector<std::string> steps;
    // Statements other than these are skipped, so reads in between do not disturb the expected
    // list.
    for (const auto& s : log.statements()) {
        if (s.starts_with("DELETE FROM `duplicate_group_assets`")) {
            steps.push_back("delete group");
        } else if (s.starts_with("INSERT INTO `duplicate_group_assets`")) {
            // Neighbouring inserts fold into one step, since the test is about the order of the
            // phases and not about how many statements write the rows.
            if (steps.empty() || steps.back() != "insert group") steps.push_back("insert group");
        } else if (s.starts_with("DELETE FROM `duplicate_assessments`")) {
            steps.push_back("delete assessments");
        } else if (s.starts_with("INSERT INTO `duplicate_assessments`")) {
            if (steps.back() != "insert assessments") steps.push_back("insert assessments");
        } else if (s == "BEGIN IMMEDIATE" || s == "COMMIT" || s == "BEGIN") {
            // A plain BEGIN is collected as well, so a transaction that did not take the write
            // lock at once would show up and fail the comparison.
            steps.push_back(s);
        }
    }
    // The first group delete is the outside group 100. The two after the assessments belong to the
    // deleted group 102 and the updated group 101: an update removes the group's rows and inserts
    // them again under the same id. The single insert step covers both 101 and the new 200.
    EXPECT_THAT(steps, ElementsAre("BEGIN IMMEDIATE", "delete group", "delete assessments",
                                   "insert assessments", "delete group", "delete group",
                                   "insert group", "COMMIT"));

    // The outside group is gone whole, 19 included; 101 kept its id with one primary.
    EXPECT_THAT(groups(), ElementsAre("101:12,13,16*", "200:10,11*"));
    // Photo 16 takes over from 13 as primary, so a leftover flag on 13 would make this count 2.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM duplicate_group_assets WHERE is_primary = 1 AND "
                         "duplicate_group_id = " +
                         query::testing::lit(101)),
              1);
    // Pairs touching a pass photo are replaced; 18-19 lies outside the pass and stays.
    EXPECT_THAT(pairs(), ElementsAre("10-11", "12-13", "13-16", "18-19"));
    EXPECT_EQ(db.text("SELECT filtered_at_level FROM duplicate_assessments WHERE asset_id_a = " +
                      query::testing::lit(10)),
              "metadata");
}

TEST_F(DuplicateStorageTest, APassWithoutGroupsStillReplacesItsAssessments) {
    // With 10, 11 and 12 in the pass, pair 10-11 is made again with another level, 11-12 is no
    // longer made, and 17-18 has no photo in the pass.
    store_assessments({assessment(10, 11, "faces"), assessment(11, 12), assessment(17, 18)});
    DuplicatePassResults results;
    results.project_id = uid(1);
    results.pass_asset_ids = ids({10, 11, 12});
    results.assessments = {assessment(10, 11)};
    ASSERT_TRUE(store_duplicate_results(conn(), results).ok());
    EXPECT_THAT(pairs(), ElementsAre("10-11", "17-18"));
    // The pair text is the same before and after, so the level is what tells the new row from the
    // old: "faces" has to have become NULL.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM duplicate_assessments WHERE filtered_at_level IS "
                         "NULL AND asset_id_a = " +
                         query::testing::lit(10)),
              1);

    // No photos: nothing is deleted, whatever is inserted.
    results.pass_asset_ids.clear();
    // Neither photo of this pair is in the now empty list of pass photos, and the row is still
    // inserted: the list governs what is removed, not what is added.
    results.assessments = {assessment(13, 14)};
    StatementLog log(conn());
    ASSERT_TRUE(store_duplicate_results(conn(), results).ok());
    for (const auto& s : log.statements()) EXPECT_FALSE(s.starts_with("DELETE")) << s;
    EXPECT_THAT(pairs(), ElementsAre("10-11", "13-14", "17-18"));
}

// A repeat pass makes most of its pairs again as they are stored: those stay untouched,
// only what changed or is new is written, and what the pass no longer makes goes.
TEST_F(DuplicateStorageTest, AssessmentsStoredAsThePassMadeThemAreNotWrittenAgain) {
    // Built once and used both as the stored row and as the pass's result, so the two agree in
    // every field, the random id included.
    const auto same = assessment(10, 11);
    auto changed = assessment(11, 12);
    const auto dropped = assessment(12, 13);
    store_assessments({same, changed, dropped, assessment(17, 18)});
    // Set after the row was stored, so the stored copy still has no level and this field is the
    // one difference between the two.
    changed.assessment.filtered_at_level = "faces";

    DuplicatePassResults results;
    results.project_id = uid(1);
    results.pass_asset_ids = ids({10, 11, 12, 13, 14});
    results.assessments = {same, changed, assessment(13, 14)};
    // Runs the same pass and returns its assessment writes. Each call opens a log of its own, so
    // the second run is judged without the statements of the first.
    auto writes = [&] {
        StatementLog log(conn());
        EXPECT_TRUE(store_duplicate_results(conn(), results).ok());
        std::vector<std::string> out;
        for (const auto& s : log.statements()) {
            if (s.starts_with("DELETE FROM `duplicate_assessments`")) out.push_back("delete");
            if (s.starts_with("INSERT INTO `duplicate_assessments`")) out.push_back("insert");
        }
        return out;
    };
    // One delete for the changed and the dropped rows, then the changed and the new one.
    EXPECT_THAT(writes(), ElementsAre("delete", "insert", "insert"));
    EXPECT_THAT(pairs(), ElementsAre("10-11", "11-12", "13-14", "17-18"));
    EXPECT_EQ(db.text("SELECT filtered_at_level FROM duplicate_assessments WHERE asset_id_a = " +
                      query::testing::lit(11)),
              "faces");
    // The same pass again: nothing to write.
    EXPECT_THAT(writes(), IsEmpty());
    // The unchanged list shows that the silent second run kept the rows, rather than having
    // nothing left to write because they were lost.
    EXPECT_THAT(pairs(), ElementsAre("10-11", "11-12", "13-14", "17-18"));
}

TEST_F(DuplicateStorageTest, InsideAnOpenTransactionUsesASavepoint) {
    DuplicatePassResults results;
    results.project_id = uid(1);
    results.pass_asset_ids = ids({10, 11});
    results.diff.created = {group(200, {10, 11}, 10)};
    StatementLog log(conn());
    auto outer = query::with_transaction(
        conn(), [&]() -> base::Result<void> { return store_duplicate_results(conn(), results); });
    ASSERT_TRUE(outer.ok()) << outer.error().chain();
    // The prefix would match BEGIN IMMEDIATE too, so a list of just the outer BEGIN proves that
    // the inner store opened no transaction of its own. SQLite does not allow one BEGIN inside
    // another, which is why the nested call needs a savepoint.
    EXPECT_THAT(log.starting_with("BEGIN"), ElementsAre("BEGIN"));
    EXPECT_FALSE(log.starting_with("SAVEPOINT").empty());
    EXPECT_THAT(groups(), ElementsAre("200:10*,11"));
}

TEST_F(DuplicateStorageTest, AGroupGoneMeanwhileDoesNotFailThePassAndOtherProjectsKeepTheirs) {
    // The user deleted group 101 between the pass's read and its write; group id 100 is also
    // used by project 2, whose rows are not the pass's to touch.
    store_group(group(100, {10, 11}, 10));
    // The same group id in two projects: a delete by group id alone would take photo 40's row as
    // well.
    store_group(group(100, {40}, 40), 2);
    DuplicatePassResults results;
    results.project_id = uid(1);
    results.pass_asset_ids = ids({10, 11, 12, 13});
    // Group 101 was never stored here, so its delete matches no row, and that must count as
    // success. Group 100 does exist and goes, which frees photo 11 for the new group 200.
    results.diff.deleted = {DeletedGroup{uid(100), ids({10, 11})},
                            DeletedGroup{uid(101), ids({12, 13})}};
    results.diff.created = {group(200, {11, 12}, 12)};
    auto stored = store_duplicate_results(conn(), results);
    ASSERT_TRUE(stored.ok()) << stored.error().chain();
    EXPECT_THAT(groups(), ElementsAre("200:11,12*"));
    EXPECT_THAT(groups(2), ElementsAre("100:40*"));
}

// Everything of a pass, or nothing: the state before the pass, taken whole.
struct Snapshot {
    std::vector<std::string> groups;
    std::vector<std::string> pairs;
    // The comparison covers group ids, members, primaries and the photos of each pair. The levels
    // of the assessments are not part of it.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

TEST_F(DuplicateStorageTest, AFailingInsertRollsTheWholePassBack) {
    store_group(group(100, {10, 11, 19}, 10));
    store_group(group(101, {12, 13}, 12));
    // Written by another writer after the pass read the stored groups: the pass never saw it.
    store_group(group(150, {15, 18}, 18));
    store_assessments({assessment(10, 11), assessment(12, 13)});
    // Taken after the last fixture row is stored, so it includes group 150, which has to survive
    // the rollback too.
    const Snapshot before{groups(), pairs()};

    DuplicatePassResults results;
    results.project_id = uid(1);
    results.outside = {group(100, {10, 11, 19}, 10)};
    results.pass_asset_ids = ids({10, 11, 12, 13, 14, 15});
    results.assessments = {assessment(10, 11), assessment(14, 15)};
    results.diff.deleted = {DeletedGroup{uid(101), ids({12, 13})}};
    // Photo 15 still belongs to the stored group 150, so group 201 is the one that cannot be
    // inserted. By then groups 100 and 101 are deleted, the assessments replaced and group 200
    // written, which gives the rollback something to undo in each phase.
    results.diff.created = {group(200, {10, 11}, 10), group(201, {14, 15}, 14)};

    auto stored = store_duplicate_results(conn(), results);
    ASSERT_FALSE(stored.ok());
    EXPECT_THAT(stored.error().chain(), HasSubstr("Failed to insert created duplicate group"));
    // The error names the group that failed. Finding 201 here also shows that 200, listed before
    // it, had gone in.
    EXPECT_THAT(stored.error().chain(), HasSubstr(uid(201).to_hyphenated()));
    EXPECT_EQ((Snapshot{groups(), pairs()}), before);
    // The connection is usable again: no transaction was left open.
    EXPECT_TRUE(conn().exec("BEGIN IMMEDIATE").ok());
    // Ends the probing transaction. BEGIN IMMEDIATE would have failed in SQLite had the pass left
    // one open on this connection.
    EXPECT_TRUE(conn().exec("COMMIT").ok());
}

TEST_F(DuplicateStorageTest, APhotoDeletedDuringThePassFailsItWithAForeignKeyError) {
    store_group(group(100, {10, 11}, 10));
    const Snapshot before{groups(), pairs()};
    // The test holds the receiving end itself and runs no forwarder, so anything sent would stay
    // in the channel and be counted at the end.
    auto [tx, rx] = base::mpsc::unbounded<GroupChange>();

    // Photo 12 is in no stored group, so the snapshot is not affected by its removal.
    db.exec("DELETE FROM assets WHERE id = " + query::testing::lit(12));
    // The pass formed {10, 11, 12} before photo 12 went.
    auto finished = finish_duplicate_pass(conn(), uid(1), ids({10, 11, 12}),
                                          {assessment(10, 11), assessment(11, 12)},
                                          std::vector{group(200, {10, 11, 12}, 12)}, tx);
    ASSERT_FALSE(finished.ok());
    // The error comes back wrapped in context, so its kind is checked on the innermost cause.
    EXPECT_TRUE(db::is_foreign_key_violation(finished.error().root_cause()))
        << finished.error().chain();
    EXPECT_EQ((Snapshot{groups(), pairs()}), before);
    // Changes may be sent only once the transaction has succeeded; a listener must not hear of
    // groups that were rolled back.
    EXPECT_EQ(rx.size(), 0u);
}

class BusyDuplicateStorageTest : public DuplicateStorageTest {
  protected:
    static db::DbPoolOptions short_busy() {
        auto options = TestDb::small_pool();
        // SQLite waits this long for a lock before it reports the database as busy. The short wait
        // keeps the test fast, since the lock it meets is not released in the meantime.
        options.busy_timeout = std::chrono::milliseconds(50);
        return options;
    }
    BusyDuplicateStorageTest() : DuplicateStorageTest(short_busy()) {}
};

TEST_F(BusyDuplicateStorageTest, AWriteLockHeldElsewhereFailsThePassBeforeAnyWrite) {
    store_assessments({assessment(10, 11)});
    // The lock has to be held by a second connection; on the pass's own connection the store would
    // just nest inside the transaction.
    auto other = db.pool().get();
    ASSERT_TRUE(other.ok());
    // SQLite lets one connection write at a time, so from here until the rollback the pass cannot
    // start its immediate transaction.
    ASSERT_TRUE((**other).exec("BEGIN IMMEDIATE").ok());

    DuplicatePassResults results;
    results.project_id = uid(1);
    results.pass_asset_ids = ids({10, 11});
    results.diff.created = {group(200, {10, 11}, 10)};
    auto stored = store_duplicate_results(conn(), results);
    // Rolled back before the outcome is asserted, so that a failing assertion does not return with
    // the lock still held.
    ASSERT_TRUE((**other).exec("ROLLBACK").ok());
    ASSERT_FALSE(stored.ok());
    EXPECT_THAT(groups(), IsEmpty());
    EXPECT_THAT(pairs(), ElementsAre("10-11"));
}

// ---- the whole end of a pass, as the task runs it, with a real event stream

class DuplicatePassEventsTest : public DuplicateStorageTest {
  protected:
    DuplicatePassEventsTest()
        : notifier(sse::SseNotifier::create(shutdown.token())),
          events(notifier->sender().subscribe()) {}

    struct Event {
        std::string name;
        data::Resource resource;
    };
    // Takes what is there without waiting and stops at the first receive that yields no event.
    // With a forwarder running, call it after join_forwarder, or events still on their way are
    // missed. An event whose document does not hold a single resource makes std::get throw.
    std::vector<Event> published() {
        std::vector<Event> out;
        for (;;) {
            auto r = events.try_recv();
            if (!r.ok()) break;
            out.push_back({r->name, std::get<data::Resource>(r->document.data)});
        }
        return out;
    }
    // Events carry ids in the simple form without hyphens, so expected ids are written the same
    // way.
    static std::vector<std::string> hex(std::initializer_list<int> ns) {
        std::vector<std::string> out;
        for (int n : ns) out.push_back(uid(n).to_simple());
        return out;
    }
    // A missing attribute becomes an empty list, so it shows up as an ordinary mismatch instead of
    // a null dereference.
    static std::vector<std::string> strings(const nlohmann::json* value) {
        return value ? value->get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    // Starts the forwarder of one request on its own runtime thread.
    base::mpsc::Sender<GroupChange> start_forwarder() {
        auto [tx, rx] = base::mpsc::unbounded<GroupChange>();
        // The coroutine is queued before the thread calls run(): an io_context without work
        // returns at once, and the forwarder would never get to run. Once the coroutine ends there
        // is no work left, run() returns and the thread can be joined.
        boost::asio::co_spawn(io, forward_group_changes(std::move(rx), uid(1), notifier),
                              boost::asio::detached);
        runtime = std::thread([this] { io.run(); });
        // The move must be written out, since a structured binding is not moved implicitly on
        // return. The caller then holds the channel's one sender, and dropping it is what ends the
        // forwarder.
        return std::move(tx);
    }
    // Returns once the forwarder has published everything and ended.
    void join_forwarder() {
        // The check lets a test join explicitly and the destructor call this again. The sender
        // must have been dropped before, otherwise the join waits forever.
        if (runtime.joinable()) runtime.join();
    }
    // Covers a test that returns early on a failed assertion: its local sender is gone by now, so
    // the forwarder ends. Destroying a thread that is still joinable would terminate the program.
    ~DuplicatePassEventsTest() override { join_forwarder(); }

    // Members are initialised in this order: the notifier needs the token and the subscription
    // needs the notifier. The thread comes last because it runs on the io_context above it.
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> events;
    boost::asio::io_context io;
    std::thread runtime;
};

TEST_F(DuplicatePassEventsTest, StoresThenAnnouncesEveryChangeInOrder) {
    store_group(group(100, {10, 11, 19}, 19));  // reaches outside: deleted first
    store_group(group(102, {12, 13, 14}, 13));  // 14 leaves, 15 joins
    store_group(group(101, {16, 17}, 17));      // no new group touches it
    store_group(group(103, {18, 40}, 40), 2);   // another project's group is never read

    auto tx = start_forwarder();
    // Group 200 shares 12 and 13 with the stored 102, so it becomes an update that keeps the id
    // 102, and 200 is never stored. Group 201 overlaps 100, but that one holds photo 19 from
    // outside the pass and is removed whole, so 201 is created under its own id.
    const std::vector<DuplicateGroup> fresh = {group(200, {12, 13, 15}, 15),
                                               group(201, {10, 11}, 11)};
    auto finished = finish_duplicate_pass(conn(), uid(1), ids({10, 11, 12, 13, 14, 15, 16, 17}),
                                          {assessment(10, 11), assessment(12, 13)}, fresh, tx);
    ASSERT_TRUE(finished.ok()) << finished.error().chain();
    tx = {};  // the pass ends: the forwarder drains and stops
    join_forwarder();

    EXPECT_THAT(groups(), ElementsAre("102:12,13,15*", "201:10,11*"));
    EXPECT_THAT(groups(2), ElementsAre("103:18,40*"));

    const auto got = published();
    // Asserted rather than expected, because the lines below index four events. Their order
    // follows the writes: the outside group, the deleted group, the update, then the creation.
    ASSERT_EQ(got.size(), 4u);
    const std::string project = uid(1).to_simple();
    EXPECT_EQ(got[0].name, "duplicate_group_deleted");
    EXPECT_EQ(got[0].resource.id, uid(100).to_simple());
    EXPECT_EQ(strings(got[0].resource.attribute("asset_ids")), hex({10, 11, 19}));
    EXPECT_EQ(got[0].resource.attribute("project_id")->get<std::string>(), project);

    EXPECT_EQ(got[1].name, "duplicate_group_deleted");
    EXPECT_EQ(got[1].resource.id, uid(101).to_simple());
    EXPECT_EQ(strings(got[1].resource.attribute("asset_ids")), hex({16, 17}));

    EXPECT_EQ(got[2].name, "duplicate_group_updated");
    EXPECT_EQ(got[2].resource.id, uid(102).to_simple());
    EXPECT_EQ(strings(got[2].resource.attribute("member_asset_ids")), hex({12, 13, 15}));
    EXPECT_EQ(got[2].resource.attribute("primary_asset_id")->get<std::string>(),
              uid(15).to_simple());
    // From {12, 13, 14} to {12, 13, 15}: 15 is added and 14 removed, while the member list above
    // gives the state after the change.
    EXPECT_EQ(strings(got[2].resource.attribute("added_asset_ids")), hex({15}));
    EXPECT_EQ(strings(got[2].resource.attribute("removed_asset_ids")), hex({14}));

    EXPECT_EQ(got[3].name, "duplicate_group_created");
    EXPECT_EQ(got[3].resource.id, uid(201).to_simple());
    EXPECT_EQ(strings(got[3].resource.attribute("member_asset_ids")), hex({10, 11}));
    EXPECT_EQ(got[3].resource.attribute("project_id")->get<std::string>(), project);
}

TEST_F(DuplicatePassEventsTest, ASecondPassOverTheSameGroupsAnnouncesNothing) {
    store_group(group(100, {10, 11}, 10));  // the user chose 10
    auto tx = start_forwarder();
    // This pass ranks 11 first, but the members are the same: the user's choice stands.
    auto finished = finish_duplicate_pass(conn(), uid(1), ids({10, 11}), {assessment(10, 11)},
                                          std::vector{group(200, {10, 11}, 11)}, tx);
    ASSERT_TRUE(finished.ok()) << finished.error().chain();
    tx = {};
    join_forwarder();
    // Both the stored id 100 and the primary 10 remain; the id 200 and the ranking of this pass
    // are discarded.
    EXPECT_THAT(groups(), ElementsAre("100:10*,11"));
    EXPECT_THAT(published(), IsEmpty());
}

TEST_F(DuplicatePassEventsTest, APassOfOnePhotoRemovesTheGroupItBelongedTo) {
    store_group(group(100, {10, 11, 12}, 11));
    auto tx = start_forwarder();
    // With just photo 10 in the pass, 11 and 12 lie outside it, so the group counts as reaching
    // outside and goes whole. The event therefore lists all three photos, not just the one that
    // was passed in.
    auto finished = finish_duplicate_pass(conn(), uid(1), ids({10}), {}, {}, tx);
    ASSERT_TRUE(finished.ok()) << finished.error().chain();
    tx = {};
    join_forwarder();
    EXPECT_THAT(groups(), IsEmpty());
    const auto got = published();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "duplicate_group_deleted");
    EXPECT_EQ(strings(got[0].resource.attribute("asset_ids")), hex({10, 11, 12}));
}

TEST_F(DuplicatePassEventsTest, AFailedPassAnnouncesNothing) {
    store_group(group(100, {10, 11}, 10));
    auto tx = start_forwarder();
    db.exec("DELETE FROM assets WHERE id = " + query::testing::lit(12));
    // No assessments are passed, so the group insert is the only write that refers to the deleted
    // photo 12.
    auto finished = finish_duplicate_pass(conn(), uid(1), ids({10, 11, 12}), {},
                                          std::vector{group(200, {10, 11, 12}, 12)}, tx);
    ASSERT_FALSE(finished.ok());
    tx = {};
    // Joining first makes the empty list below conclusive: the forwarder has handled whatever was
    // sent and has ended.
    join_forwarder();
    EXPECT_THAT(published(), IsEmpty());
    EXPECT_THAT(groups(), ElementsAre("100:10*,11"));
}

TEST_F(DuplicatePassEventsTest, ChangesSentAfterTheForwarderEndedAreDropped) {
    auto [tx, rx] = base::mpsc::unbounded<GroupChange>();
    rx = {};  // the forwarder is gone
    // Sending to a closed channel has to return normally, since by then the pass is stored and a
    // lost listener is no reason to fail it.
    send_group_changes(tx, {DeletedGroup{uid(100), ids({10, 11})}, group(200, {12, 13}, 12)});
    EXPECT_THAT(published(), IsEmpty());
    EXPECT_TRUE(tx.is_closed());
}

// At the end of the scenes, a group whose photos lie in two scenes, or that holds a photo
// without a scene, goes and is announced; a group within one scene stays as it is.
TEST_F(DuplicateStorageTest, GroupsAcrossScenesGoAtTheEndOfTheScenes) {
    for (const auto& [asset, scene] :
         std::vector<std::pair<int, int>>{{10, 1}, {11, 1}, {12, 1}, {13, 2}, {14, 3}}) {
        db.exec(
            fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result) VALUES "
                        "({}, {}, 0)",
                        query::testing::lit(asset), scene));
    }
    store_group(group(100, {10, 11}, 11));  // scene 1
    store_group(group(101, {12, 13}, 12));  // scenes 1 and 2
    store_group(group(102, {14, 15}, 14));  // photo 15 has no scene
    // The changes are read straight from the channel, so this test needs neither a forwarder nor
    // an event stream.
    auto [tx, rx] = base::mpsc::unbounded<GroupChange>();
    ASSERT_TRUE(remove_groups_across_scenes(conn(), uid(1), tx).ok());
    EXPECT_THAT(groups(), ElementsAre("100:10,11*"));
    std::vector<Uuid> deleted;
    // try_recv does not wait; the loop ends at the first call without a change, which after the
    // removal has returned means that the channel is drained.
    for (auto change = rx.try_recv(); change.ok(); change = rx.try_recv()) {
        const auto* gone = std::get_if<DeletedGroup>(&change.value());
        ASSERT_NE(gone, nullptr);
        deleted.push_back(gone->id);
    }
    EXPECT_THAT(deleted, ElementsAre(uid(101), uid(102)));
    // Nothing left to remove: nothing written or announced.
    ASSERT_TRUE(remove_groups_across_scenes(conn(), uid(1), tx).ok());
    EXPECT_FALSE(rx.try_recv().ok());
}

}  // namespace
}  // namespace tavo::engine::duplicates::storage_test
