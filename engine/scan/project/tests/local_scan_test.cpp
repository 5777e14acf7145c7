/*
 * Checks the local scan's file-name sort and its loop, mostly with fake tasks and at the end with
 * the product ones. A Script, shared by the fakes and the test, sets delays, errors and holds and
 * records what each fake saw. LoopRun stores the project and its photos, starts a fake duplicate
 * task, runs the loop to its end or cancels it, then releases the held fakes. The tests then
 * compare the stored status bits, the duplicate requests, the sent events, the log and the
 * journal's order.
 */
#include "engine/scan/project/local_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/duplicates.hpp"
#include "engine/scan/project/project_status.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using base::log::Level;
using data::ProjectStatus;
using testing::photo;
using testing::ProjectScanHarness;
using testing::uid;
using Kind = DuplicateDetectionRequest::Kind;
using ::testing::ElementsAre;

// ---- the work list's order

data::AssetGroup named(int n, const std::string& path) {
    // Only the path differs from the fixture photo, so uid(n) still identifies it in the expected
    // lists.
    auto group = photo(n);
    group.asset.path = path;
    return group;
}

// Reduces a work list to its asset ids, so that a comparison depends on the order and not on the
// other fields.
std::vector<base::Uuid> ids(const std::vector<data::AssetGroup>& work) {
    std::vector<base::Uuid> out;
    for (const auto& group : work) out.push_back(group.asset.id);
    return out;
}

// The sort key is the last path component, compared byte by byte: 'A' (0x41) comes before 'a'
// (0x61), which comes before 'b'. In the fourth case the \xff name and ".." both count as empty
// and lead in their given order 2, 3. A trailing slash does not make a name empty: "/shoot/b/"
// sorts as "b", after "a.jpg". In the third case 2 leads with IMG_0, and the three IMG_1 photos
// stay as 4, 3, 1.
TEST(SortByFileNameTest, FileNamesSortInByteOrderAndEqualNamesKeepTheirOrder) {
    struct Case {
        const char* name;
        std::vector<data::AssetGroup> work;
        std::vector<base::Uuid> sorted;
    };
    const std::vector<Case> cases{
        {"upper case first",
         {named(1, "/shoot/b.CR3"), named(2, "/shoot/A.CR3"), named(3, "/shoot/a.CR3")},
         {uid(2), uid(3), uid(1)}},
        {"the folder does not count",
         {named(1, "/z/IMG_2.CR3"), named(2, "/a/IMG_3.CR3"), named(3, "/y/IMG_1.CR3")},
         {uid(3), uid(1), uid(2)}},
        {"equal names stay in order",
         {named(4, "/day2/IMG_1.CR3"), named(2, "/day1/IMG_0.CR3"), named(3, "/day1/IMG_1.CR3"),
          named(1, "/day0/IMG_1.CR3")},
         {uid(2), uid(4), uid(3), uid(1)}},
        {"no file name or not UTF-8 sorts as empty",
         {named(1, "/shoot/a.jpg"), named(2, "/shoot/\xff.jpg"), named(3, "/shoot/.."),
          named(4, "/shoot/b/")},
         {uid(2), uid(3), uid(1), uid(4)}},
        {"a single photo", {named(1, "/x/z.jpg")}, {uid(1)}},
        {"no photos", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is const and the sort works in place, so it gets a copy.
        auto work = c.work;
        sort_by_file_name(work);
        EXPECT_EQ(ids(work), c.sorted);
    }
}

// ---- the loop, with fake tasks

// What the fake tasks do and what they saw. Every fake runs on the loop's thread.
struct Script {
    // Points into the harness that owns the database. LoopRun sets it in its constructor, and
    // status() dereferences it, so a Script made without LoopRun has to set it first.
    query::testing::TestDb* db = nullptr;
    // An error set here is returned by the matching fake as its last step, after its holds, delays
    // and journal line. An empty optional means that the fake succeeds.
    std::optional<base::Error> assessments_error;
    std::optional<base::Error> scenes_error;
    std::optional<base::Error> shoot_type_error;
    std::optional<base::Error> pre_edit_error;
    std::optional<base::Error> upload_error;
    // How long a fake waits before it ends.
    std::chrono::milliseconds assessments_delay{0};
    std::chrono::milliseconds shoot_type_delay{0};
    // The scenes flush after the feed closed, so that the loop takes the assessments'
    // result first.
    std::chrono::milliseconds scenes_delay{10};
    // The fake waits until the test ends the run.
    bool assessments_hold = false;
    bool shoot_type_hold = false;
    bool upload_hold = false;
    // After its first permit the pre-edit fake waits this long for a second one.
    std::chrono::milliseconds pre_edit_second_wait{0};

    // Records.
    std::vector<std::string> journal;
    // Asset ids in the order in which each fake received them, used to check that the tasks share
    // one sorted list.
    std::vector<base::Uuid> assessed;
    std::vector<base::Uuid> sample;
    std::vector<base::Uuid> scenes_saw;
    // Stays empty until the scenes fake has started, so comparing it with true or false also
    // proves that the fake ran.
    std::optional<bool> per_scene;
    std::vector<base::Uuid> pre_edit_saw;
    std::vector<base::Uuid> uploaded;
    // Set by DropWatch when the pre-edit coroutine is destroyed before it reached its end.
    bool pre_edit_dropped = false;
    bool scan_ended = false;
    // Copies scan_ended at the moment the upload ends. It can only become true if the run sets
    // scan_ended before it releases the upload.
    bool upload_after_scan = false;
    // LoopRun fills this before the fakes start, since a holding fake dereferences it without a
    // check. The run requests the stop after the scan has ended, so a hold always outlasts the
    // scan.
    std::optional<base::StopSource> release;  // ends the holding fakes

    // Reads the stored value rather than the Project object, so the two can be checked against
    // each other. The query has no WHERE because the harness database holds a single project.
    std::int64_t status() const { return db->integer("SELECT status FROM projects"); }
    void note(const std::string& line) { journal.push_back(line); }
};

// A zero delay returns before a timer is created, so a fake with the default delay goes straight
// on. The timer lives in this frame, so cancelling the wait or dropping the coroutine also ends
// the timer.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    if (delay.count() == 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Marks the pre-edit fake dropped when its frame goes before it ended.
struct DropWatch {
    // Shares ownership of the Script, because the destructor writes to it while the coroutine
    // frame is being torn down.
    std::shared_ptr<Script> s;
    bool ended = false;
    ~DropWatch() {
        if (!ended) s->pre_edit_dropped = true;
    }
};

// Builds one set of fakes over a shared Script. Each fake is a lambda coroutine that reaches its
// captured pointer through the closure, not through its own frame, so the callable has to stay
// alive for as long as the coroutine it started.
LocalScanTasks fake_tasks(const std::shared_ptr<Script>& s) {
    LocalScanTasks tasks;
    tasks.select_seed = 11;
    tasks.assessments = [s](assessments::AssessmentInputs in)
        -> asio::awaitable<base::Result<ProjectProgressCounter>> {
        // The ids are recorded before the first wait, so they are there even when the scan drops
        // this task during its hold.
        for (const auto& group : in.assets) s->assessed.push_back(group.asset.id);
        s->sample = in.sample;
        if (s->assessments_hold) co_await base::async_wait(s->release->token());
        co_await sleep_for(s->assessments_delay);
        // The line is written after the hold and the delay. A task dropped while waiting leaves no
        // "assessments ended", and tests use that absence as proof that it was dropped.
        s->note("assessments ended");
        if (s->assessments_error) co_return *s->assessments_error;
        // The scene feed closes with the inputs.
        co_return ProjectProgressCounter(in.context->pool, in.context->events, in.project.id,
                                         ProgressStage::Assessments, in.assets.size());
    };
    tasks.scenes =
        [s](ScenesTaskInputs in) -> asio::awaitable<base::Result<ProjectProgressCounter>> {
        for (const auto& asset : in.assets) s->scenes_saw.push_back(asset.id);
        s->per_scene = in.per_scene_duplicates;
        // Drains the feed until a receive fails, which happens when the assessments fake has gone
        // and taken the sending side with it. Scenes therefore cannot end before the assessments,
        // however short its own delay is.
        for (;;) {
            auto received = co_await base::async_recv(in.scene_feed);
            if (!received.ok()) break;
        }
        co_await sleep_for(s->scenes_delay);
        s->note("scenes ended");
        if (s->scenes_error) co_return *s->scenes_error;
        co_return ProjectProgressCounter(in.context->pool, in.context->events, in.project_id,
                                         ProgressStage::Scenes, in.assets.size());
    };
    tasks.shoot_type = [s](ShootTypeTaskInputs in) -> asio::awaitable<base::Result<void>> {
        // The hold comes before the delay and the journal line, as in the assessments fake.
        if (s->shoot_type_hold) co_await base::async_wait(s->release->token());
        co_await sleep_for(s->shoot_type_delay);
        (void)in;
        s->note("shoot type ended");
        if (s->shoot_type_error) co_return *s->shoot_type_error;
        co_return base::Result<void>{};
    };
    tasks.pre_edit =
        [s](pre_edit::PreEditTaskInputs in) -> asio::awaitable<base::Result<SharedPhaseProgress>> {
        // Created before the first wait, so a drop at any later suspension point runs its
        // destructor with ended still false.
        DropWatch watch{s};
        for (const auto& group : *in.assets) s->pre_edit_saw.push_back(group.asset.id);
        // Blocks until the loop gives a permit. If the project never becomes ready, the fake stays
        // here until the scan drops it.
        co_await in.ready->wait();
        // The status is read at the moment of the permit, so the line shows which bits were stored
        // when the loop told the pre-edit to start.
        s->note(fmt::format("pre-edit ready at {:#x}", s->status()));
        if (s->pre_edit_second_wait.count() > 0) {
            // Races a second permit against the timer. Index 0 means that the permit came first,
            // so the extra journal line appears only if the loop told the pre-edit twice within
            // the wait.
            auto again = co_await (in.ready->wait() || sleep_for(s->pre_edit_second_wait));
            if (again.index() == 0) s->note("pre-edit ready again");
        }
        // Set before the error is returned as well: a pre-edit that fails has still ended and does
        // not count as dropped.
        watch.ended = true;
        if (s->pre_edit_error) co_return *s->pre_edit_error;
        co_return SharedPhaseProgress{};
    };
    tasks.ml_previews =
        [s](std::shared_ptr<const ScanContext>, const data::Project&,
            const std::vector<data::AssetGroup>& assets,
            std::shared_ptr<const cloud::Session>) -> asio::awaitable<base::Result<void>> {
        // The asset list arrives by reference and is read before the first suspension. After the
        // hold only the Script is touched, which matters because this task may go on after the
        // scan has returned.
        for (const auto& group : assets) s->uploaded.push_back(group.asset.id);
        if (s->upload_hold) co_await base::async_wait(s->release->token());
        // Reads the flag after the hold, so a held upload records whether the scan was over by the
        // time it could finish.
        s->upload_after_scan = s->scan_ended;
        if (s->upload_error) co_return *s->upload_error;
        co_return base::Result<void>{};
    };
    return tasks;
}

// A request the fake duplicate task took, with the project's stored status at that time.
struct SeenRequest {
    Kind kind;
    bool clear;
    std::optional<base::Uuid> asset_id;
    // Taken when the request arrives and before the reply, so it shows what the loop had stored
    // before it asked.
    std::int64_t status;
};

// The duplicate task as a test needs it: answering, gone from the start, stopping
// without answering the end-of-scenes request, or failing it.
enum class Duplicates { Answer, Gone, DropEnd, FailEnd };

// Records every request it takes, then answers according to the mode. Reset is answered without an
// error in each mode that runs this task; DropEnd and FailEnd affect only Finish and Incremental,
// the requests that end the scenes stage.
asio::awaitable<void> fake_duplicates(base::mpsc::Receiver<DuplicateDetectionRequest> requests,
                                      Duplicates mode, std::shared_ptr<Script> s,
                                      std::shared_ptr<std::vector<SeenRequest>> seen) {
    for (;;) {
        auto received = co_await base::async_recv(requests);
        // A closed channel is the normal way out: the run closes the sender once the scan has
        // ended.
        if (!received.ok()) co_return;
        auto request = std::move(received).value();
        seen->push_back(SeenRequest{request.kind, request.clear, request.asset_id, s->status()});
        const bool end = request.kind == Kind::Finish || request.kind == Kind::Incremental;
        // Returning destroys the request with its reply unsent, and the loop sees that as a
        // dropped oneshot.
        if (end && mode == Duplicates::DropEnd) co_return;
        if (end && mode == Duplicates::FailEnd) {
            request.reply.send(base::Error("comparison failed"));
        } else {
            // An empty optional is the reply that reports no error.
            request.reply.send(std::nullopt);
        }
    }
}

// One run of the loop over project 1 (stored with its photos) and fake tasks.
struct LoopRun {
    // The Script gets a pointer to this object's own database, so a LoopRun must stay where it was
    // constructed.
    explicit LoopRun(Duplicates mode = Duplicates::Answer) : mode(mode) {
        s->db = &h.db;
        s->release.emplace();
    }

    // Stores the photos, sets the starting status and applies the seed and adjust hooks, then runs
    // the scan to its end on the harness. Returns the loop's own result, or an error of its own
    // when cancel_after ended the scan first. The status in the database and in the Project object
    // must start equal, since the tests compare both afterwards.
    base::Result<void> run(std::vector<data::AssetGroup> work, std::int32_t status,
                           ScanReason reason = ScanReason::update()) {
        h.store(work);
        h.db.exec(fmt::format("UPDATE projects SET status = {}", status));
        // Runs after the photos are stored, so a seed can refer to their rows or drop a table that
        // storing may need.
        if (seed) seed();
        project.id = uid(1);
        project.status = status;
        auto tasks = fake_tasks(s);
        if (adjust) adjust(tasks);
        std::optional<base::Result<void>> result;
        h.run([&]() -> asio::awaitable<void> {
            const auto executor = co_await asio::this_coro::executor;
            // In the Gone mode the context keeps the sender that the harness gave it, and nothing
            // here receives from it. The test for that mode expects "channel closed" warnings from
            // the loop.
            if (mode != Duplicates::Gone) {
                auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
                // The sender must be in the context before the loop is created, because the loop's
                // first request is the Reset.
                h.context->duplicate_requests = std::move(tx);
                asio::co_spawn(executor, fake_duplicates(std::move(rx), mode, s, seen),
                               asio::detached);
            }
            ProjectScanInputs inputs{h.context, nullptr, nullptr, nullptr, uid(1), reason, nullptr};
            auto loop = asset_scanning_local(std::move(work), project, inputs, std::move(tasks));
            if (cancel_after) {
                // If the timer wins, the operator cancels the loop and result stays empty. If the
                // loop wins, its result is kept as in a run without a limit.
                auto raced = co_await (std::move(loop) || sleep_for(*cancel_after));
                if (raced.index() == 0) result = std::move(std::get<0>(raced));
            } else {
                result = co_await std::move(loop);
            }
            // Must come before request_stop below: the held upload copies this flag as soon as it
            // is released, and would otherwise record that it ended during the scan.
            s->scan_ended = true;
            s->note("scan ended");
            h.context->duplicate_requests.close();  // ends the fake duplicate task
            // Without this a held upload would wait for ever. Assessments and shoot-type fakes
            // that were on hold have been dropped by now and do not resume.
            s->release->request_stop();
        });
        // Reached when cancel_after ended the scan, so a dropped scan shows up as a failed result.
        if (!result) return base::Error("the loop did not end");
        return std::move(*result);
    }

    std::vector<Kind> kinds() const {
        std::vector<Kind> out;
        for (const auto& r : *seen) out.push_back(r.kind);
        return out;
    }
    // Returns the position of the first line with this prefix, or the journal's size if there is
    // none. An index equal to the size therefore means "never happened", and a smaller one means
    // "happened". A prefix is enough because "pre-edit ready at ..." ends in the status; it comes
    // before any "pre-edit ready again".
    std::size_t index_of(const std::string& line) const {
        for (std::size_t i = 0; i < s->journal.size(); ++i)
            if (s->journal[i].starts_with(line)) return i;
        return s->journal.size();
    }

    // Declared before the Script and the harness it belongs with; the constructor body runs once
    // all of them exist, so it can link the Script to the database.
    Duplicates mode;
    ProjectScanHarness h;
    std::shared_ptr<Script> s = std::make_shared<Script>();
    std::shared_ptr<std::vector<SeenRequest>> seen = std::make_shared<std::vector<SeenRequest>>();
    data::Project project;
    std::function<void(LocalScanTasks&)> adjust;
    std::function<void()> seed;  // after the photos are stored
    std::optional<std::chrono::milliseconds> cancel_after;
};

// The bits used below: 0x1 DISCOVERED, 0x2 metadata read, 0x4 assessments, 0x8 SCENES, 0x40
// DUPLICATES and 0x20 PRE_EDIT. Together they give 0x6f, the scanned state. With the fakes a fresh
// project goes 0x1, 0x7, 0xf, 0x4f, 0x6f, as 0x2 and 0x4 are stored in one write. PEOPLE (0x100)
// is added outside the loop.
constexpr std::int32_t kDiscovered = 0x1;

std::size_t named_events(const std::vector<std::pair<std::string, nlohmann::json>>& sent,
                         const std::string& name) {
    std::size_t n = 0;
    // The comparison adds 1 for each matching event and 0 for the others.
    for (const auto& event : sent) n += event.first == name;
    return n;
}

TEST(LocalScanTest, AFreshProjectIsScannedInFileNameOrderAndAnnouncesItsDuplicatesBeforeTheBit) {
    LoopRun r;
    // Trace level is needed here because one of the expected messages, the end of the scenes task,
    // is logged at that level.
    base::log::ScopedCapture logs(Level::Trace);
    const std::vector<data::AssetGroup> work{named(1, "/shoot/b.CR3"), named(2, "/shoot/A.CR3"),
                                             named(3, "/shoot/a.CR3")};
    // One stored duplicate group: photos 2 (primary) and 3.
    r.seed = [&r] {
        // The fake duplicate task stores no groups, so the rows are written by hand for the loop
        // to load and announce. Asset 1 and project 1 share an id but live in different tables.
        r.h.db.exec(fmt::format(
            "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
            "is_primary) VALUES ({g}, {p}, {a}, 1), ({g}, {p}, {b}, 0)",
            fmt::arg("g", query::testing::lit(9)), fmt::arg("p", query::testing::lit(1)),
            fmt::arg("a", query::testing::lit(2)), fmt::arg("b", query::testing::lit(3))));
    };

    auto result = r.run(work, kDiscovered);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(r.project.status, 0x6f);
    EXPECT_EQ(r.s->status(), 0x6f);
    EXPECT_TRUE(logs->contains(Level::Info, "asset scanning is complete"));
    EXPECT_TRUE(logs->contains(Level::Trace, "scenes_task completed in scan loop"));

    // Every task saw the sorted list.
    const std::vector<base::Uuid> sorted{uid(2), uid(3), uid(1)};
    EXPECT_EQ(r.s->assessed, sorted);
    EXPECT_EQ(r.s->scenes_saw, sorted);
    EXPECT_EQ(r.s->pre_edit_saw, sorted);
    EXPECT_EQ(r.s->uploaded, sorted);
    EXPECT_EQ(r.s->per_scene, true);
    EXPECT_TRUE(r.s->sample.empty());  // no shoot-type configuration

    // Reset at the start, Finish once SCENES is stored and before DUPLICATES.
    ASSERT_EQ(r.kinds(), (std::vector<Kind>{Kind::Reset, Kind::Finish}));
    EXPECT_TRUE((*r.seen)[0].clear);
    // The mask keeps SCENES (0x08) and DUPLICATES (0x40). A stored 0x0f gives 0x08, so SCENES was
    // written and DUPLICATES was not when Finish arrived.
    EXPECT_EQ((*r.seen)[1].status & 0x48, 0x08);

    // The pre-edit was told once the project had 0x4e, and PRE_EDIT came last.
    EXPECT_EQ(r.s->journal[r.index_of("pre-edit ready")], "pre-edit ready at 0x4f");
    EXPECT_FALSE(r.s->pre_edit_dropped);

    // The groups are announced between the SCENES and the DUPLICATES status.
    const auto sent = r.h.events();
    // Keeps only the two kinds of event whose relative order matters, so other events in between
    // do not affect the comparison.
    std::vector<std::string> order;
    for (const auto& [name, document] : sent) {
        if (name == "duplicate_groups_ready") {
            order.push_back(name);
            ASSERT_TRUE(document.contains("included"));
            ASSERT_EQ(document["included"].size(), 1u);
            EXPECT_EQ(document["included"][0]["type"], "duplicate_group");
            EXPECT_EQ(document["included"][0]["attributes"]["primary_asset_id"],
                      uid(2).to_simple());
        } else if (name == "project_status_changed") {
            order.push_back(fmt::format(
                "status {:#x}", document["data"]["attributes"]["status"].get<std::int64_t>()));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"status 0x7", "status 0xf", "duplicate_groups_ready",
                                               "status 0x4f", "status 0x6f"}));
}

// A scan for one asset ends its scenes with Incremental and that asset's id, turns per-scene
// requests off and starts no new progress stage. The other scopes end with Finish, which carries
// no id. Whether the Reset also clears stored state depends on the scope: update, force and
// asset_ml ask for it; resume, rederive and ingest do not.
TEST(LocalScanTest, EachScopeResetsTheDuplicateStateAndEndsItsScenesAsItShould) {
    struct Case {
        ScanReason reason;
        bool clear;
        Kind end;
        bool per_scene;
        bool fresh_progress;
    };
    const std::vector<Case> cases{
        {ScanReason::update(), true, Kind::Finish, true, true},
        {ScanReason::resume(), false, Kind::Finish, true, true},
        {ScanReason::force(), true, Kind::Finish, true, true},
        {ScanReason::rederive(), false, Kind::Finish, true, true},
        {ScanReason::asset_ml(uid(3)), true, Kind::Incremental, false, false},
        {ScanReason::ingest(), false, Kind::Finish, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reason.name()));
        LoopRun r;
        auto result = r.run({photo(2), photo(3)}, kDiscovered, c.reason);
        ASSERT_TRUE(result.ok()) << result.error().chain();
        ASSERT_EQ(r.kinds(), (std::vector<Kind>{Kind::Reset, c.end}));
        EXPECT_EQ((*r.seen)[0].clear, c.clear);
        EXPECT_EQ((*r.seen)[1].asset_id,
                  c.end == Kind::Incremental ? std::optional(uid(3)) : std::nullopt);
        EXPECT_EQ(r.s->per_scene, c.per_scene);
        // Guards the stage read below. The lock is declared after the LoopRun, so it is released
        // before the context that owns the mutex goes away.
        std::lock_guard lock(r.h.context->duplicate_progress->mu);
        const auto& stage = r.h.context->duplicate_progress->stage;
        EXPECT_EQ(stage.has_value(), c.fresh_progress);
        if (stage) {
            // The total is the number of photos in the work list, two here.
            EXPECT_EQ(stage->counter.total, 2u);
        }
    }
}

// DUPLICATES means every scene's pass ran: a duplicate task that stopped or failed leaves
// the bit clear (and the project not failed), so that the next scan runs the stage again.
TEST(LocalScanTest, DuplicatesIsSetOnlyWhenTheDuplicateTaskAnsweredThatItsPassesRan) {
    struct Case {
        const char* name;
        Duplicates mode;
        std::vector<std::string> warnings;
        std::int64_t status;
    };
    const std::string id = uid(1).to_simple();
    const std::string again =
        "Duplicate detection did not finish for project " + id + "; the next scan runs it again";
    const std::vector<Case> cases{
        {"gone from the start",
         Duplicates::Gone,
         {"Failed to enqueue the duplicate runner reset for project " + id + ": channel closed",
          "Failed to enqueue duplicate detection request: channel closed", again},
         0x0f},
        {"stopped before answering",
         Duplicates::DropEnd,
         {"Duplicate detection oneshot dropped (runner exited)", again},
         0x0f},
        {"failed the request",
         Duplicates::FailEnd,
         {"Duplicate detection request failed: comparison failed", again},
         0x0f},
        {"answered", Duplicates::Answer, {}, 0x6f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun r(c.mode);
        base::log::ScopedCapture logs(Level::Debug);
        auto result = r.run({photo(2)}, kDiscovered);
        ASSERT_TRUE(result.ok()) << result.error().chain();
        EXPECT_EQ(r.s->status(), c.status);
        EXPECT_EQ(r.project.status, c.status);
        // Compares the complete list of warnings in order, so an additional or repeated warning
        // fails the case as well as a missing one.
        std::vector<std::string> warned;
        for (const auto& record : logs->records())
            if (record.level == Level::Warn) warned.push_back(record.message);
        EXPECT_EQ(warned, c.warnings);
        // Groups with holes are not announced as the project's groups.
        EXPECT_EQ(named_events(r.h.events(), "duplicate_groups_ready"), c.status == 0x6f ? 1u : 0u);
        // The pre-edit, which needs the groups, was never told to start.
        EXPECT_EQ(r.index_of("pre-edit ready") < r.s->journal.size(), c.status == 0x6f);
    }
}

TEST(LocalScanTest, GroupsThatCannotBeReadAreNotAnnouncedButDuplicatesIsSet) {
    LoopRun r;
    base::log::ScopedCapture logs(Level::Debug);
    // The fake duplicate task does not use this table, so the missing table first matters when the
    // loop loads the groups to announce.
    r.seed = [&r] { r.h.db.exec("DROP TABLE duplicate_group_assets"); };
    auto result = r.run({photo(2)}, kDiscovered);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(r.s->status(), 0x6f);
    // Only the fixed start of the message is matched; the rest is the database's own error text.
    EXPECT_TRUE(logs->contains(
        Level::Warn, "Failed to load duplicate group summaries for terminal SSE signal: "));
    EXPECT_EQ(named_events(r.h.events(), "duplicate_groups_ready"), 0u);
}

TEST(LocalScanTest, ThePreEditIsToldOnceAndOnlyAfterATaskEndedWithTheProjectReady) {
    {
        SCOPED_TRACE("a fresh project");
        LoopRun r;
        // The shoot type ends after the pre-edit was told: the loop goes round once more
        // with the project still ready, and must not tell the pre-edit again. (Each status
        // write before the pre-edit is told goes through the blocking pool.)
        r.s->shoot_type_delay = 250ms;
        // The second wait has to outlast the shoot type's 250 ms. The fake is then still listening
        // when the loop wakes for that task, so a second permit would be noticed and logged.
        r.s->pre_edit_second_wait = 600ms;
        auto result = r.run({photo(2), photo(3)}, kDiscovered);
        ASSERT_TRUE(result.ok()) << result.error().chain();
        EXPECT_EQ(r.s->journal[r.index_of("pre-edit ready")], "pre-edit ready at 0x4f");
        EXPECT_LT(r.index_of("pre-edit ready"), r.index_of("shoot type ended"));
        // An index equal to the journal's size means that the second permit never came.
        EXPECT_EQ(r.index_of("pre-edit ready again"), r.s->journal.size());
        EXPECT_EQ(r.s->status(), 0x6f);
    }
    {
        SCOPED_TRACE("ready when the loop starts");
        LoopRun r;
        // These delays make the assessments, at 20 ms, the first task to end: scenes follow about
        // 10 ms later and the shoot type at 60 ms. The project already has the bits of 0x4e, so an
        // early permit would put "pre-edit ready" ahead of "assessments ended".
        r.s->assessments_delay = 20ms;
        r.s->shoot_type_delay = 60ms;
        auto result = r.run({photo(2)}, 0x4f);
        ASSERT_TRUE(result.ok()) << result.error().chain();
        // Not before the first wait: only once the assessments ended.
        EXPECT_LT(r.index_of("assessments ended"), r.index_of("pre-edit ready"));
        EXPECT_EQ(r.s->status(), 0x6f);
    }
}

// A project that starts at 0x6f has nothing left to wait for. The holds would block the
// assessments, and through the open feed the scenes, so the run can only end if the loop returns
// without them.
TEST(LocalScanTest, AScannedProjectReturnsAtOnceAndDropsItsTasksButNotTheUpload) {
    LoopRun r;
    base::log::ScopedCapture logs(Level::Debug);
    r.s->assessments_hold = true;
    r.s->shoot_type_hold = true;
    r.s->upload_hold = true;
    r.s->upload_error = base::Error("upload refused");
    auto result = r.run({photo(2)}, 0x6f);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_TRUE(logs->contains(Level::Info, "asset scanning is complete"));
    EXPECT_EQ(r.index_of("pre-edit ready"), r.s->journal.size());
    EXPECT_TRUE(r.s->pre_edit_dropped);
    // The hold is released after the scan, yet the line is missing: the coroutine was already
    // destroyed and could not resume.
    EXPECT_EQ(r.index_of("assessments ended"), r.s->journal.size());
    // The upload ran on after the scan and reported its failure once.
    EXPECT_TRUE(r.s->upload_after_scan);
    std::size_t warnings = 0;
    // Counts exact matches instead of searching for one, so that a failure reported twice would be
    // caught.
    for (const auto& record : logs->records())
        warnings += record.level == Level::Warn &&
                    record.message == "ml_upload_task returned with error: `upload refused`";
    EXPECT_EQ(warnings, 1u);
    // The Reset goes out even for a scanned project, but no end-of-scenes request follows it.
    EXPECT_EQ(r.kinds(), std::vector<Kind>{Kind::Reset});
}

TEST(LocalScanTest, ADroppedScanDropsItsTasksWhileTheUploadRunsToItsEnd) {
    LoopRun r;
    base::log::ScopedCapture logs(Level::Debug);
    r.s->assessments_hold = true;
    r.s->upload_hold = true;
    // With the assessments on hold the loop cannot finish by itself, so the timer wins the race in
    // run() and the loop is cancelled.
    r.cancel_after = 20ms;
    auto result = r.run({photo(2)}, kDiscovered);
    EXPECT_FALSE(result.ok());  // no outcome: the scan was dropped
    EXPECT_TRUE(r.s->pre_edit_dropped);
    EXPECT_EQ(r.index_of("assessments ended"), r.s->journal.size());
    EXPECT_TRUE(r.s->upload_after_scan);
    EXPECT_FALSE(logs->contains(Level::Warn, "ml_upload_task"));
    // No stage had completed, so the stored status is still the one the run began with.
    EXPECT_EQ(r.s->status(), kDiscovered);
}

TEST(LocalScanTest, AShootTypeErrorIsOnlyLogged) {
    LoopRun r;
    base::log::ScopedCapture logs(Level::Debug);
    r.s->shoot_type_error = base::Error("no classifier");
    auto result = r.run({photo(2)}, kDiscovered);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_TRUE(
        logs->contains(Level::Warn, "shoot_type_task wrapper returned an error: `no classifier`"));
    // The full status shows that this task's failure holds back no bit.
    EXPECT_EQ(r.s->status(), 0x6f);
}

// The pre-edit never fails the scan: its error is logged and its stage still ends.
TEST(LocalScanTest, APreEditErrorIsOnlyLogged) {
    LoopRun r;
    base::log::ScopedCapture logs(Level::Debug);
    r.s->pre_edit_error = base::Error("no style");
    auto result = r.run({photo(2)}, kDiscovered);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_TRUE(logs->contains(Level::Warn, "pre-edit task returned with error: `no style`"));
    // PRE_EDIT (0x20) is included in 0x6f, so the bit is stored although the pre-edit returned an
    // error.
    EXPECT_EQ(r.s->status(), 0x6f);
}

// When the assessments fail, none of their bits is stored and no Finish is sent. When the scenes
// fail, 0x7 is already there, because the scenes fake waits 10 ms after the feed closes and the
// loop stores the assessments' result in that time.
TEST(LocalScanTest, ATaskErrorEndsTheScanWithTheBitsWrittenSoFar) {
    struct Case {
        const char* name;
        std::function<void(Script&)> fail;
        std::string warning;
        std::int64_t status;
        std::vector<Kind> requests;
    };
    const std::vector<Case> cases{
        {"assessments",
         [](Script& s) { s.assessments_error = base::Error("too many failures"); },
         "assessments_task returned with error: `too many failures`",
         kDiscovered,
         {Kind::Reset}},
        // The duplicate task finishes what it holds before the scan ends.
        {"scenes",
         [](Script& s) { s.scenes_error = base::Error("no scenes"); },
         "scenes_task returned with error: `no scenes`",
         0x7,
         {Kind::Reset, Kind::Finish}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun r;
        base::log::ScopedCapture logs(Level::Debug);
        // Changes the Script before run(), as the fakes read their errors from it while they run.
        c.fail(*r.s);
        auto result = r.run({photo(2)}, kDiscovered);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(logs->contains(Level::Warn, c.warning));
        EXPECT_EQ(r.s->status(), c.status);
        EXPECT_EQ(r.project.status, c.status);
        EXPECT_EQ(r.kinds(), c.requests);
    }
}

TEST(LocalScanTest, AFailedStatusWriteEndsTheScanWithItsError) {
    LoopRun r;
    // The database refuses to store SCENES.
    r.h.db.exec(
        "CREATE TRIGGER refuse_scenes BEFORE UPDATE OF status ON projects "
        "WHEN NEW.status & 8 BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    auto result = r.run({photo(2)}, kDiscovered);
    ASSERT_FALSE(result.ok());
    // message() is the outermost text, which names the project; the trigger's own text is not part
    // of this comparison.
    EXPECT_EQ(result.error().message(),
              fmt::format("Failed to update status for project {}", uid(1).to_hyphenated()));
    EXPECT_EQ(r.s->status(), 0x7);  // what was written before stays
    // The Project object stays at the last value that was really stored, so it does not run ahead
    // of the database after a failed write.
    EXPECT_EQ(r.project.status, 0x7);
    // Finish follows the stored SCENES bit, so a refused write means it is never sent.
    EXPECT_EQ(r.kinds(), std::vector<Kind>{Kind::Reset});
}

// With no photos the stages still have to start, end and store their bits. The journal checks show
// that the tasks really ran and that the status was not simply filled in.
TEST(LocalScanTest, AnEmptyWorkListStillRunsEveryTaskToScanned) {
    LoopRun r;
    auto result = r.run({}, kDiscovered);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(r.s->status(), 0x6f);
    EXPECT_LT(r.index_of("assessments ended"), r.s->journal.size());
    EXPECT_LT(r.index_of("scenes ended"), r.s->journal.size());
    EXPECT_LT(r.index_of("pre-edit ready"), r.s->journal.size());
}

TEST(LocalScanTest, AProjectWithoutTheDiscoveredBitEndsOnceEveryTaskEnded) {
    // SCANNED needs DISCOVERED, which no task adds: the loop must not wait for ever.
    LoopRun r;
    base::log::ScopedCapture logs(Level::Debug);
    // Starting from 0, the tasks add 0x2, 0x4, 0x8, 0x40 and 0x20, which makes 0x6e. The scanned
    // state is never reached, so the loop has to stop because no task is left.
    auto result = r.run({photo(2)}, 0);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(r.s->status(), 0x6e);
    EXPECT_TRUE(logs->contains(Level::Info, "asset scanning is complete"));
}

// The engine's own duplicate task beside a scan of the harness: without capabilities it
// answers every request as done. Ended by closing the context's sender.
asio::awaitable<void> start_duplicate_task(ProjectScanHarness& h) {
    auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
    h.context->duplicate_requests = std::move(tx);
    asio::co_spawn(co_await asio::this_coro::executor,
                   scan::duplicate_runner(std::move(rx), h.context), asio::detached);
}

TEST(LocalScanTest, TheStageAddsPeopleAfterTheLoopReturnedAtScanned) {
    LoopRun r;
    base::log::ScopedCapture logs(Level::Debug);
    // Repeats the setup of run() because this test enters through asset_scanning, one level above
    // the loop. The LoopRun constructor has already linked the Script to the database.
    r.h.store({photo(2)});
    r.h.db.exec("UPDATE projects SET status = 1");
    r.project.id = uid(1);
    r.project.status = kDiscovered;
    r.project.project_type = data::ProjectType::Local;
    auto tasks = fake_tasks(r.s);
    AssetScanningServices services;
    // Replaces the local loop by the same loop with fake tasks. The lambda is not a coroutine
    // itself: it copies the tasks into the call and returns the loop's awaitable.
    services.local = [tasks](std::vector<data::AssetGroup> work, data::Project& project,
                             const ProjectScanInputs& inputs) {
        return asset_scanning_local(std::move(work), project, inputs, tasks);
    };
    std::optional<base::Result<void>> result;
    r.h.run([&]() -> asio::awaitable<void> {
        ProjectScanInputs inputs{r.h.context,          nullptr, nullptr, nullptr, uid(1),
                                 ScanReason::update(), nullptr};
        co_await start_duplicate_task(r.h);
        std::vector<data::AssetGroup> work{photo(2)};
        result = co_await asset_scanning(std::move(work), r.project, inputs, services);
        r.h.context->duplicate_requests.close();
        r.s->release->request_stop();
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().chain();
    // 0x16f is the scanned 0x6f plus PEOPLE, 0x100.
    EXPECT_EQ(r.s->status(), 0x16f);
    EXPECT_EQ(r.project.status, 0x16f);
    // PEOPLE is written after the loop reported the scan complete.
    std::optional<std::size_t> complete;
    std::optional<std::size_t> people;
    const auto records = logs->records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].message == "asset scanning is complete") complete = i;
        // The status log prints decimal numbers, and 367 is 0x16f. The leading space keeps a
        // longer number that ends in 367 from matching.
        if (records[i].message.ends_with(" to 367")) people = i;
    }
    ASSERT_TRUE(complete && people);
    EXPECT_LT(*complete, *people);
}

TEST(LocalScanTest, TheProductTasksScanAFreshProjectThroughTheAssetRunner) {
    ProjectScanHarness h;
    base::log::ScopedCapture logs(Level::Debug);
    // Given in reverse, so the order of the trips below depends on the scan's own sort and not on
    // the input.
    const std::vector<data::AssetGroup> work{photo(3), photo(2)};
    h.store(work);
    // The same value as kDiscovered, set on the Project object below, so both start equal.
    h.db.exec("UPDATE projects SET status = 1");
    data::Project project;
    project.id = uid(1);
    project.status = kDiscovered;
    std::optional<base::Result<void>> result;
    h.run([&]() -> asio::awaitable<void> {
        ProjectScanInputs inputs{h.context, nullptr, nullptr, nullptr, uid(1), ScanReason::update(),
                                 nullptr};
        co_await start_duplicate_task(h);
        // The coroutine copies the list because the scan takes it by value and the original is
        // const.
        auto list = work;
        // Called without a task set, so the loop uses its default tasks instead of the fakes.
        result = co_await asset_scanning_local(std::move(list), project, inputs);
        h.context->duplicate_requests.close();
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().chain();
    EXPECT_EQ(project.status, 0x6f);
    EXPECT_EQ(h.db.integer("SELECT status FROM projects"), 0x6f);
    EXPECT_EQ(h.db.integer("SELECT COUNT(*) FROM assets WHERE status = 7"), 2);
    // Each photo made its trips in file-name order.
    const auto trips = h.runner->trips();
    ASSERT_FALSE(trips.empty());
    // Photo 2 was second in the list passed in; being first here shows that the sorted list
    // reached the runner.
    EXPECT_EQ(trips.front().asset_id, uid(2));
    EXPECT_TRUE(logs->contains(Level::Info, "Skipping ML preview collection for project " +
                                                uid(1).to_hyphenated() +
                                                ", feature flag disabled"));
    // The loop logs a failed task with these words, so their absence means that no task's error
    // was swallowed as a warning.
    EXPECT_FALSE(logs->contains(Level::Warn, "returned with error"));
}

TEST(LocalScanTest, TheProductTasksReportOffTheLoopAndEndEachStageWithItsLastCount) {
    ProjectScanHarness h;
    std::vector<data::AssetGroup> work;
    // The ids run from 2 to 121, which is 120 photos; id 1 is left to the project.
    for (int n = 2; n <= 121; ++n) work.push_back(photo(n));  // 120 photos: a step is 2
    h.store(work);
    // Each photo with its capture time and stored scene identity, so that it joins a scene.
    for (int n = 2; n <= 121; ++n) {
        // The times lie one second apart: photo 2 gets 10:00:02, photo 61 gets 10:01:01 and photo
        // 121 gets 10:02:01.
        h.db.exec(fmt::format(
            "UPDATE assets SET capture_time = '2024-06-01 10:{:02}:{:02}' WHERE id = {}", n / 60,
            n % 60, query::testing::lit(n)));
        // Each photo gets the same identity value, so identity gives no reason to separate
        // neighbours.
        h.db.exec(
            fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES ({}, "
                        "x'3F800000000000000000000000000000')",
                        query::testing::lit(n)));
    }
    h.db.exec("UPDATE projects SET status = 1");
    // Declared after the harness and so destroyed before it, while the traced connection still
    // exists.
    std::optional<scan::testing::HandleTrace> trace;
    {
        // The block gives the connection back at its end. If it were kept, the scan would find no
        // free connection in the pool.
        auto conn = h.db.pool().get();  // the one connection the scan can take
        ASSERT_TRUE(conn.ok());
        trace.emplace((*conn).handle());
    }
    data::Project project;
    project.id = uid(1);
    project.status = kDiscovered;
    std::optional<base::Result<void>> result;
    h.run([&]() -> asio::awaitable<void> {
        ProjectScanInputs inputs{h.context, nullptr, nullptr, nullptr, uid(1), ScanReason::update(),
                                 nullptr};
        co_await start_duplicate_task(h);
        auto list = work;
        result = co_await asset_scanning_local(std::move(list), project, inputs);
        h.context->duplicate_requests.close();
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().chain();
    EXPECT_EQ(project.status, 0x6f);

    // The project reads of the progress events and the status writes ran on the scan's
    // blocking pool, never on the loop's thread.
    const std::string pool(ProjectScanHarness::kBlockingPoolName);
    // A list of exactly one name fails if another thread ran such a statement, and also if the
    // statement never ran.
    EXPECT_THAT(trace->threads_of("SELECT COUNT(*) FROM `assets`"), ElementsAre(pool));
    EXPECT_THAT(trace->threads_of("UPDATE `projects` SET `status`"), ElementsAre(pool));

    // Each stage's counts rise to the whole shoot, and the last is out before any event
    // shows the stage's bit.
    const auto sent = h.events();
    struct Stage {
        const char* attribute;
        std::int64_t bit;
    };
    for (const Stage stage :
         {Stage{"metadata_read_processed", 0x2}, Stage{"assessments_processed", 0x4},
          Stage{"scenes_processed", 0x8}}) {
        SCOPED_TRACE(stage.attribute);
        std::vector<std::uint64_t> counts;
        // Moves forward with each event that carries the count, while first_done keeps the first
        // event that shows the bit. Requiring last_count < first_done therefore rules out any
        // count sent with or after the bit.
        std::optional<std::size_t> last_count;
        std::optional<std::size_t> first_done;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (sent[i].first != "project_status_changed") continue;
            const auto& attributes = sent[i].second["data"]["attributes"];
            if (attributes.contains(stage.attribute)) {
                counts.push_back(attributes[stage.attribute].get<std::uint64_t>());
                last_count = i;
            }
            if (!first_done && (attributes["status"].get<std::int64_t>() & stage.bit) != 0)
                first_done = i;
        }
        ASSERT_FALSE(counts.empty());
        // Equal neighbours are allowed: the counts may repeat but must not fall.
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        // The final count must be the whole shoot of 120, even if the last step of progress was
        // smaller than the usual one.
        EXPECT_EQ(counts.back(), 120u);
        ASSERT_TRUE(last_count && first_done);
        EXPECT_LT(*last_count, *first_done);
    }
}

}  // namespace
}  // namespace tavo::engine::scan::project
