// A page of cloud results, read from the service's wire form, saved into a migrated engine
// database with the event stream recorded: what is stored, marked and announced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "cloud/cloud_image.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/tests/result_page.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/scan/project/cloud/results.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::cloud {
namespace {

using Json = nlohmann::json;
using query::testing::lit;
using query::testing::TestDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The photo ids the service uses for photos 0 to 9.
std::string wire_id(int n) { return fmt::format("00000001-0000-4000-8000-{:012x}", n); }
// Parses the same text the wire form carries, so the ids in the database and those in a page
// agree. SQL takes them through to_simple(), without hyphens.
base::Uuid photo(int n) { return base::Uuid::parse(wire_id(n)).value(); }

// One image resource: `metadata` null leaves it out; scene < 0 gives no scene.
Json image(int n, const std::string& status, int second, int scene = -1, int faces = 1,
           std::optional<std::string> error = std::nullopt, bool metadata = true) {
    // The `second` argument is the seconds part of updated-at, from which the cursor is taken: 40
    // gives "2025-03-01T11:15:40.250Z". It must stay below 60 to remain a time.
    Json attributes = {{"project-id", "00000000-0000-4000-8000-000000000001"},
                       {"file-path", fmt::format("/Shoots/Wedding/IMG_{:04}.CR3", n)},
                       {"capture-time", "2025-03-01T10:00:00"},
                       {"updated-at", fmt::format("2025-03-01T11:15:{:02}.250Z", second)},
                       {"status", status}};
    if (error) attributes["error"] = *error;
    // An image that is not "processed" gets no metadata whatever the flag says, so `scene` and
    // `faces` have no effect for registered and failed images.
    if (metadata && status == "processed") {
        Json m = {{"faces", Json::array()}, {"bodies", Json::array()}, {"animals", Json::array()}};
        for (int f = 0; f < faces; ++f) {
            // The seed n * 10 + f differs between photos while a photo has at most ten faces:
            // photo 0 with two faces uses 0 and 1, photo 3 starts at 30.
            Json face = Json::parse(
                ::tavo::cloud::testing::cloud_face_json(static_cast<std::size_t>(n * 10 + f)));
            // The body takes the id the face refers to, so the link between the two holds when
            // they are stored. Emptying "bodies" afterwards is how the last test breaks that link.
            m["bodies"].push_back(
                {{"id", face["body-id"]},
                 {"bbox", {{"xmin", 0.1}, {"xmax", 0.6}, {"ymin", 0}, {"ymax", 1}}}});
            m["faces"].push_back(face);
        }
        // Zero is a scene number like any other here; a negative number leaves the key out.
        if (scene >= 0) {
            m["scene"] = {{"scene-id", scene},   {"distill-result", 2},
                          {"distill-rank", 1},   {"focus-score-calculation", 1},
                          {"focus-score", 0.75}, {"context-type", 1}};
        }
        attributes["metadata"] = m;
    }
    return {{"type", "images"}, {"id", wire_id(n)}, {"attributes", attributes}};
}

// The page as the service sends it, read as the poller reads it.
std::vector<::tavo::cloud::CloudImage> page(const std::vector<Json>& images) {
    // Dumped to text and parsed again, so the test covers the reading of the wire form and not
    // just the saving.
    const Json doc = {{"data", images}};
    auto parsed = ::tavo::cloud::jsonapi::parse_document(doc.dump());
    EXPECT_TRUE(parsed.ok());
    auto read = ::tavo::cloud::jsonapi::list_from_document<::tavo::cloud::CloudImage>(
        std::get<::tavo::cloud::jsonapi::DataDocument>(*parsed), &::tavo::cloud::read_cloud_image);
    EXPECT_TRUE(read.ok());
    // A page that cannot be read becomes an empty one. The expectation above has by then failed
    // the test, so the empty page does not pass unnoticed.
    return read.ok() ? read.value() : std::vector<::tavo::cloud::CloudImage>{};
}

// An event as a client would see it, cut down to its "data". That is one object for
// "asset_status_changed" and an array of members for "scene_ready".
struct Event {
    std::string name;
    Json data;
};

// Runs the saving and announcing functions on a real test database, with a receiver on the event
// stream. The tracker lives as long as the test, so pages saved one after another build on each
// other's cursor, saved photos and announced scenes.
class CloudResultsPage : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1, ", project_type", ", 1");  // a Cloud project
        // Photos 0 to 4 exist and are planned, both of which a photo needs to have its results
        // stored. Status 17 is bits 16 and 1, so a test can see that marking adds bits and keeps
        // these.
        for (int n = 0; n < 5; ++n) {
            db.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, 17, '/p/{}')",
                photo(n).to_simple(), lit(1), n));
            tracker.planned.insert(photo(n));
        }
        notifier = sse::SseNotifier::create(shutdown.token());
        // Subscribed before a test saves anything, so the first announcement is received too.
        events = notifier->sender().subscribe();
        context = scan::testing::make_context(db.pool(), notifier);
    }

    // Drains the receiver: a call returns what was sent since the call before, and nothing if
    // nothing was. Tests rely on this to tie events to the step just taken.
    std::vector<Event> sent() {
        std::vector<Event> out;
        for (auto r = events.try_recv(); r.ok(); r = events.try_recv()) {
            // Goes through the serialized document, so the checks see the names and values that
            // are sent and not the C++ fields.
            out.push_back(
                {r->name, Json::parse(http::serialize_jsonapi_document(r->document))["data"]});
        }
        return out;
    }
    std::int64_t status(int n) {
        return db.integer(
            fmt::format("SELECT status FROM assets WHERE id = x'{}'", photo(n).to_simple()));
    }
    // Works for tables with an asset_id column. Eye assessments are counted over their whole table
    // instead.
    std::int64_t count(const char* table, int n) {
        return db.integer(fmt::format("SELECT COUNT(*) FROM {} WHERE asset_id = x'{}'", table,
                                      photo(n).to_simple()));
    }
    // The scene numbers of the "scene_ready" events, and their member counts.
    static std::vector<std::string> scene_events(const std::vector<Event>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            // Saving a page puts "asset_status_changed" events in the same stream; they are passed
            // over here.
            if (e.name != "scene_ready") continue;
            // "3x2" is scene 3 with two members. The number is read from the first member, so an
            // event without members would throw.
            out.push_back(
                fmt::format("{}x{}", e.data.at(0)["attributes"]["scene_id"].dump(), e.data.size()));
        }
        return out;
    }

    // Declared first and therefore destroyed last, after the context that was made with its pool.
    TestDb db;
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> events;
    std::shared_ptr<ScanContext> context;
    // Handed to the calls by the tests, which also read it back: `planned` is filled in SetUp, the
    // rest starts empty.
    CloudResultsTracker tracker;
};

// The times are out of order on purpose: 10, 40, then the failure at 20, and 30 after it. The
// cursor must end at 40, the latest time met, and photo 3 must show that the page stops at the
// failure.
TEST_F(CloudResultsPage, ProcessedRegisteredFailedUnread) {
    base::log::ScopedCapture capture(base::log::Level::Trace);
    const auto images = page({image(0, "processed", 10, 3, 2), image(1, "registered", 40),
                              image(2, "failed", 20), image(3, "processed", 30, 3)});
    auto saved = save_cloud_results_page(images, tracker, *context);
    // The page fails as a whole, yet what was saved before the failed image stays, as the checks
    // on photo 0 show.
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(),
              fmt::format("Cloud image {} (/Shoots/Wedding/IMG_0002.CR3) failed processing: "
                          "no reason given",
                          wire_id(2)));

    // The first photo: stored, marked ASSESSED on top of its bits, announced once.
    EXPECT_EQ(count("faces", 0), 2);
    EXPECT_EQ(count("bodies", 0), 2);
    EXPECT_EQ(count("scenes", 0), 1);
    // Counted over the whole table: two rows for the two faces of photo 0 leave no room for one
    // from photo 3.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM eye_assessments"), 2);
    EXPECT_EQ(status(0), 17 | 6);
    const auto announced = sent();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].name, "asset_status_changed");
    // 17 | 6 is 23: the event carries the full status after marking, not just the added bits.
    EXPECT_EQ(announced[0].data["attributes"]["status"], 23);
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "Cloud results saved; asset assessed and announced"));
    // The check above proves that such a record exists; without it this loop could pass by finding
    // none.
    for (const auto& r : capture->records()) {
        if (r.message != "Cloud results saved; asset assessed and announced") continue;
        EXPECT_EQ(r.target, kResultsTarget);
        EXPECT_EQ(r.fields, (base::log::Fields{{"image_id", wire_id(0)},
                                               {"wire_updated_at", "2025-03-01T11:15:10.250Z"}}));
    }
    // Nothing after the failed image was looked at; the registered one moved the cursor.
    EXPECT_EQ(count("faces", 3), 0);
    EXPECT_EQ(status(3), 17);
    EXPECT_THAT(tracker.saved, ::testing::UnorderedElementsAre(photo(0)));
    ASSERT_TRUE(tracker.cursor);
    EXPECT_EQ(base::format_rfc3339(*tracker.cursor, true), "2025-03-01T11:15:40.250Z");

    // A reason given is quoted.
    auto failed = save_cloud_results_page(page({image(4, "failed", 1, -1, 0, "corrupt JPEG")}),
                                          tracker, *context);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(),
                HasSubstr("IMG_0004.CR3) failed processing: corrupt JPEG"));
    // The second page's image has the time 11:15:01, earlier than the cursor.
    EXPECT_EQ(base::format_rfc3339(*tracker.cursor, true),
              "2025-03-01T11:15:40.250Z");  // never back
}

// The second delivery differs from the first by one more face, so replacing gives two faces where
// adding would give three.
TEST_F(CloudResultsPage, AnImageDeliveredTwiceIsStoredTwiceAndAnnouncedOnce) {
    auto first =
        save_cloud_results_page(page({image(0, "processed", 10, 1, 1)}), tracker, *context);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    EXPECT_TRUE(*first);
    // One face means one row in the table, so the query needs no filter.
    const auto eye_id = db.text("SELECT hex(id) FROM eye_assessments");
    // Again, now with two faces: the stored results are replaced, not added to.
    auto again =
        save_cloud_results_page(page({image(0, "processed", 12, 1, 2)}), tracker, *context);
    ASSERT_TRUE(again.ok()) << again.error().chain();
    EXPECT_EQ(count("faces", 0), 2);
    EXPECT_EQ(count("bodies", 0), 2);
    // A changed id shows that the assessment was written anew and the old row not kept.
    EXPECT_NE(db.text("SELECT hex(id) FROM eye_assessments LIMIT 1"), eye_id);
    const auto announced = sent();
    // The events of both saves are read here together, so one event means that the second save
    // announced nothing.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].name, "asset_status_changed");
    EXPECT_EQ(tracker.saved.size(), 1u);
}

// Covers three reasons for not writing a photo. In the first its row is gone but it is still
// planned; in the second the result is empty; in the third the row is there but the photo is not
// planned.
TEST_F(CloudResultsPage, SkippedPhotosAndTheSceneFlag) {
    base::log::ScopedCapture capture(base::log::Level::Trace);
    // Photo 1 was deleted locally before its results came; photo 2 has no metadata; a photo
    // of another project's scan is not this scan's to write.
    db.exec(fmt::format("DELETE FROM assets WHERE id = x'{}'", photo(1).to_simple()));
    db.asset(9, 1);
    // The row stays in the database, so nothing but the missing plan can keep photo 4 from being
    // written.
    tracker.planned.erase(photo(4));
    auto saved = save_cloud_results_page(
        page({image(1, "processed", 1, 2), image(2, "processed", 2, -1, 1, std::nullopt, false),
              image(4, "processed", 3, 5), image(3, "processed", 4, -1, 1)}),
        tracker, *context);
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    EXPECT_TRUE(*saved);  // photo 1 had a scene and counts as saved
    EXPECT_TRUE(capture->contains(
        base::log::Level::Debug,
        fmt::format("Skipping cloud results for asset {} — deleted locally", wire_id(1))));
    // Photo 2, processed but without metadata, is not counted as saved, unlike the deleted photo
    // 1.
    EXPECT_THAT(tracker.saved, ::testing::UnorderedElementsAre(photo(1), photo(3)));
    EXPECT_EQ(count("faces", 1), 0);
    EXPECT_EQ(count("faces", 4), 0);
    EXPECT_EQ(status(4), 17);
    EXPECT_EQ(status(2), 17);
    EXPECT_EQ(status(3), 23);
    const auto announced = sent();
    ASSERT_EQ(announced.size(), 1u);  // photo 3 only
    // Events give the id without hyphens, while the wire form and the log use them.
    EXPECT_EQ(announced[0].data["id"], photo(3).to_simple());

    // A page of photos without scenes leaves the flag cleared.
    auto plain =
        save_cloud_results_page(page({image(0, "processed", 5, -1, 1)}), tracker, *context);
    ASSERT_TRUE(plain.ok()) << plain.error().chain();
    // The flag speaks for the page just saved: the scenes of the page before do not carry over.
    EXPECT_FALSE(*plain);
}

// Follows scenes 1 and 3 through several rounds. The tracker remembers who was in a scene when it
// was last announced, and a provisional round compares against that.
TEST_F(CloudResultsPage, ProvisionalAnnouncementsSendOnlyChangedScenesAndTheFinalOneSendsAll) {
    ASSERT_TRUE(
        save_cloud_results_page(page({image(0, "processed", 1, 1), image(1, "processed", 2, 3)}),
                                tracker, *context)
            .ok());
    ASSERT_TRUE(announce_provisional_scenes(tracker, query::testing::uid(1), *context).ok());
    // Both scenes are new to the tracker, so both are sent, in order of scene number.
    EXPECT_THAT(scene_events(sent()), ElementsAre("1x1", "3x1"));

    // Scene 3 gains a member; scene 1 is unchanged.
    ASSERT_TRUE(
        save_cloud_results_page(page({image(2, "processed", 3, 3)}), tracker, *context).ok());
    ASSERT_TRUE(announce_provisional_scenes(tracker, query::testing::uid(1), *context).ok());
    // The changed scene is sent with both its members, not just the one that joined.
    EXPECT_THAT(scene_events(sent()), ElementsAre("3x2"));
    EXPECT_THAT(tracker.announced_scenes[3], ElementsAre(photo(1), photo(2)));

    // Nothing changed: nothing announced.
    ASSERT_TRUE(announce_provisional_scenes(tracker, query::testing::uid(1), *context).ok());
    EXPECT_TRUE(scene_events(sent()).empty());

    // Copied before the final announcement, to show that it sends the scenes without touching the
    // tracker's memory of them.
    const auto before = tracker.announced_scenes;
    ASSERT_TRUE(announce_final_scenes(query::testing::uid(1), tracker, *context).ok());
    EXPECT_THAT(scene_events(sent()), ElementsAre("1x1", "3x2"));
    EXPECT_EQ(tracker.announced_scenes, before);

    // A scene table that cannot be read fails both with their own context.
    db.exec("ALTER TABLE scenes RENAME TO scenes_gone");
    auto provisional = announce_provisional_scenes(tracker, query::testing::uid(1), *context);
    ASSERT_FALSE(provisional.ok());
    EXPECT_EQ(provisional.error().message(), "loading scenes for a provisional announcement");
    auto final_ = announce_final_scenes(query::testing::uid(1), tracker, *context);
    ASSERT_FALSE(final_.ok());
    EXPECT_EQ(final_.error().message(), "loading scenes to announce after cloud processing");
}

TEST_F(CloudResultsPage, AStoreFailureOfAPhotoStillThereFailsThePage) {
    // A face pointing at a body the image does not have: the store is refused and rolled
    // back, and since the photo is still there the page fails with the photo named.
    Json bad = image(0, "processed", 1, 1, 1);
    // The face keeps its body id, which now names nothing.
    bad["attributes"]["metadata"]["bodies"] = Json::array();
    auto saved = save_cloud_results_page(page({bad}), tracker, *context);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(),
              fmt::format("saving cloud results for asset {}", wire_id(0)));
    EXPECT_EQ(count("faces", 0), 0);
    EXPECT_EQ(count("scenes", 0), 0);
    // Marking, announcing and counting as saved all depend on the store having worked, so none of
    // them shows after a refused one.
    EXPECT_EQ(status(0), 17);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(tracker.saved.empty());
}

}  // namespace
}  // namespace tavo::engine::scan::project::cloud
