// The cloud scan of a Cloud project against a fake cloud service and its object store on
// 127.0.0.1, over real JPEG files and a migrated engine database, with the event stream
// recorded: creation or resumption of the cloud project, the uploads and the seal, the
// results saved as the photos' own, the poller's limits, and the first error ending both
// halves.
#include "engine/scan/project/cloud_scan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/stop.hpp"
#include "base/concurrency/watch.hpp"
#include "base/log.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/result_page.hpp"
#include "cloud/tests/run_sync.hpp"
#include "engine/scan/project/project_status.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"
#include "features/active_asset_priority.hpp"
#include "image/util.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::cloud_scan_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using query::testing::lit;
using query::testing::TestDb;
using ::tavo::cloud::testing::FakeCloud;
using ::tavo::cloud::testing::FakeReply;
using ::tavo::cloud::testing::run_sync;
using ::tavo::cloud::testing::SeenRequest;
using Level = base::log::Level;

const base::Uuid kCloudProject = base::Uuid::parse("0000000c-0000-4000-8000-0000000000aa").value();
std::string cp() { return kCloudProject.to_hyphenated(); }
std::string project_path() { return "/api/cloud-projects/" + cp(); }
// Ends in a slash: registrations and listings use it as it stands, and the upload confirmation
// appends "uploaded" to it.
std::string images_path() { return project_path() + "/images/"; }

// Only the status differs between replies; the id and the rest stay fixed, so a test can walk the
// project from pending through processing to completed or failed.
std::string project_json(const std::string& status) {
    return Json{{"data",
                 {{"type", "cloud-projects"},
                  {"id", cp()},
                  {"attributes",
                   {{"name", "Wedding"},
                    {"status", status},
                    {"user-id", "u-1"},
                    {"created-at", "2025-03-01T10:00:00Z"},
                    {"updated-at", "2025-03-01T10:05:00Z"}}}}}}
        .dump();
}

// A picture in one flat shade of grey. The width is widened to size_t before multiplying, so the
// byte count of three per pixel is not worked out in 32 bits.
std::vector<std::uint8_t> jpeg_of(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
    image::Rgb8Image pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.pixels.assign(std::size_t{width} * height * 3, shade);
    return *image::encode_jpeg(std::move(pixels), 90);
}

// Two fake services stand behind each test: `cloud` answers the API calls and `store` takes the
// image bytes. They are linked only by the upload addresses in the registration replies, so
// requests to each can be counted separately.
class CloudScan : public ::testing::Test {
  protected:
    // Prepares what all tests share: a stored project, a session on the fake service, an event
    // subscription and the inputs of the stage. Replies for registrations, listings and the
    // project's status are left to each test, because those are what the tests vary.
    void SetUp() override {
        db.project(1, ", project_type, name", ", 1, 'Wedding'");
        store.act_as_object_store();
        auth.set({"tok", "1", "user"});
        const std::string base = cloud.base_url();
        auto session = ::tavo::cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(base).value()), auth, std::nullopt);
        ASSERT_TRUE(session.ok()) << session.error().chain();
        notifier = sse::SseNotifier::create(shutdown.token());
        // Subscribed before any scan can run, so sent() later finds the events from the very first
        // one.
        events = notifier->sender().subscribe();
        context = scan::testing::make_context(db.pool(), notifier);
        context->cloud = std::make_shared<const ::tavo::cloud::Session>(std::move(*session));
        auto [tx, rx] = base::watch::channel(ScanOrder{});
        order_tx.emplace(std::move(tx));
        handle = std::make_shared<ScanOrderHandle>(
            ScanOrderHandle{rx, std::make_shared<features::ActiveAssetPriority>()});
        inputs.context = context;
        inputs.scan_order = handle;
        inputs.project_id = project_id();
        // The project in memory repeats the id and name of the row inserted above; the scan gets
        // the object while the checks read the row, so the two have to match.
        project.id = project_id();
        project.name = "Wedding";
        project.project_type = data::ProjectType::Cloud;
        // Pauses shrink to milliseconds so that retries and polls finish quickly. The no-progress
        // limit stays long on purpose: only a test that lowers it should ever run into it.
        timings.retry_delay = 5ms;
        timings.seal_pause = 2ms;
        timings.making_retry_floor = 1ms;
        timings.poll_tick = 10ms;
        timings.drain_pause = 2ms;
        timings.no_progress_limit = 10s;
        // Defaults for a scan that goes well: the project is created, uploads are confirmed and
        // the seal is accepted.
        cloud.on("POST", "/api/cloud-projects/", FakeReply::json(201, project_json("pending")));
        cloud.on("POST", images_path() + "uploaded", FakeReply::empty(200));
        cloud.on("POST", project_path() + "/seal", FakeReply::empty(204));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static base::Uuid project_id() { return query::testing::uid(1); }
    // Ids of this test's own: the process-wide preview cache keeps what other tests loaded.
    base::Uuid id(int n) {
        while (ids.size() <= static_cast<std::size_t>(n)) ids.push_back(base::Uuid::new_v4());
        // Ids are made on first use and then kept, so photo n has the same id throughout a test.
        // Asking for id(4) first creates 0 to 4 in one go.
        return ids[static_cast<std::size_t>(n)];
    }
    // Photos 0..count-1 as small JPEG files, stored with `status`.
    std::vector<data::AssetGroup> photos(int count, std::uint32_t status = 0) {
        std::vector<data::AssetGroup> out;
        for (int n = 0; n < count; ++n) {
            const auto path = (dir / fmt::format("IMG_{:02}.JPG", n)).string();
            // The shade sets the files apart: five photos get 0, 20, 40, 60 and 80. The cast to
            // one byte wraps from photo 13 on, where 260 becomes 4.
            const auto bytes = jpeg_of(64, 48, static_cast<std::uint8_t>(n * 20));
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before anything can read it.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
            db.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, {}, '{}')",
                id(n).to_simple(), lit(1), status, path));
            data::AssetGroup g;
            g.asset.id = id(n);
            g.asset.path = path;
            // The group carries the same status as the row just inserted, as if it had been loaded
            // from the database.
            g.asset.status = data::AssetStatus::try_from(status).value();
            data::File f;
            f.path = path;
            f.file_type = data::FileType::JPEG;
            g.files.push_back(f);
            out.push_back(std::move(g));
        }
        return out;
    }
    // Every photo with its own upload address, in one registration reply.
    void answer_registrations(int count, std::chrono::milliseconds delay = 0ms) {
        // The scan registers photos one request at a time, but this one reply answers each of them
        // and lists all the photos, so the photo asked for is always in it. The addresses lead to
        // `store`. A delay holds the uploads back while the poller goes on.
        Json data = Json::array();
        for (int n = 0; n < count; ++n) {
            data.push_back({{"type", "images"},
                            {"id", id(n).to_hyphenated()},
                            {"attributes",
                             {{"upload-url", fmt::format("{}/store/{}?sig=1", store.base_url(),
                                                         id(n).to_hyphenated())}}}});
        }
        auto reply = FakeReply::json(200, Json{{"data", data}}.dump());
        reply.delay = delay;
        cloud.on("POST", images_path(), reply);
    }
    // One processed image of photo n with a face, a body and scene `scene`.
    Json processed(int n, int scene, int second) {
        // The body below takes its id from this face's body-id, which ties the two together as one
        // person in the photo.
        Json face =
            Json::parse(::tavo::cloud::testing::cloud_face_json(static_cast<std::size_t>(n)));
        Json metadata = {
            {"faces", Json::array({face})},
            {"bodies",
             Json::array({{{"id", face["body-id"]},
                           {"bbox", {{"xmin", 0.1}, {"xmax", 0.6}, {"ymin", 0}, {"ymax", 1}}}}})},
            {"animals", Json::array()},
            {"scene",
             {{"scene-id", scene},
              {"distill-result", 2},
              {"distill-rank", 1},
              {"focus-score-calculation", 1},
              {"focus-score", 0.75},
              {"context-type", 1}}}};
        // `second` ends up in updated-at, the time the poller uses to decide where its next
        // listing starts: second 4 gives 11:15:04.250.
        return {{"type", "images"},
                {"id", id(n).to_hyphenated()},
                {"attributes",
                 {{"project-id", cp()},
                  {"file-path", fmt::format("IMG_{:02}.JPG", n)},
                  {"capture-time", "2025-03-01T10:00:00"},
                  {"updated-at", fmt::format("2025-03-01T11:15:{:02}.250Z", second)},
                  {"status", "processed"},
                  {"metadata", metadata}}}};
    }
    static FakeReply page(const std::vector<Json>& images) {
        return FakeReply::json(200, Json{{"data", images}}.dump());
    }
    // Photos 0 to 2 fall into scene 1 and the rest into scene 2. Each photo is one second newer
    // than the one before, so among five the newest is photo 4.
    std::vector<Json> results(int count) {
        std::vector<Json> out;
        for (int n = 0; n < count; ++n) out.push_back(processed(n, n < 3 ? 1 : 2, n));
        return out;
    }

    // Compares the path without its query, so listings with different parameters count together. A
    // target without a question mark is taken whole, because find() then returns npos. The match
    // is exact: confirmations under "uploaded" are not counted as registrations.
    std::vector<SeenRequest> seen(const std::string& method, const std::string& path) const {
        std::vector<SeenRequest> out;
        for (auto& r : cloud.requests()) {
            if (r.method == method && r.target.substr(0, r.target.find('?')) == path)
                out.push_back(r);
        }
        return out;
    }
    // Counts the uploads that reached the object store; requests to the API service are not
    // included.
    std::size_t puts() const {
        std::size_t n = 0;
        for (auto& r : store.requests()) n += r.method == "PUT" ? 1 : 0;
        return n;
    }
    // The whole message has to match, not a part of it, and so does the level. Tests that go
    // through several rows clear the capture first so that counts do not add up.
    std::size_t records(Level level, const std::string& message) {
        std::size_t n = 0;
        for (const auto& r : capture.sink().records())
            n += r.level == level && r.message == message;
        return n;
    }
    std::int64_t status(int n) {
        return db.integer(
            fmt::format("SELECT status FROM assets WHERE id = x'{}'", id(n).to_simple()));
    }
    // Takes the events out of the subscription, so each call returns only what has arrived since
    // the last one.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto r = events.try_recv(); r.ok(); r = events.try_recv()) out.push_back(r->name);
        return out;
    }

    // The whole stage, with the cloud scan bound to the test's timings.
    base::Result<void> stage(std::vector<data::AssetGroup> work) {
        // Goes through asset_scanning and not straight to the cloud scan, so the project's status
        // changes around it are tested too. The wrapper exists to pass the short timings in.
        // run_sync returns only when the stage has ended, which keeps the local `services` alive
        // long enough.
        AssetScanningServices services;
        services.cloud = [this](std::vector<data::AssetGroup> w, data::Project& p,
                                const ProjectScanInputs& in) {
            return run_cloud_scan(std::move(w), p, in, timings);
        };
        return run_sync(asset_scanning(std::move(work), project, inputs, services));
    }

    // Declared first and therefore destroyed last, so log lines written while the other members
    // are torn down still land in the capture.
    base::log::ScopedCapture capture{Level::Debug};
    std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "cloud-scan-XXXXXX").string();
        // mkdtemp replaces the X characters inside `pattern` and returns a pointer into that same
        // buffer. The path copies the text before the string goes away.
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    std::vector<base::Uuid> ids;
    // Members are destroyed in reverse order: inputs, context and notifier are released before the
    // fake services and the database they were set up with.
    TestDb db{testing::roomy_pool()};
    FakeCloud cloud;
    FakeCloud store;
    ::tavo::cloud::AuthStore auth;
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> events;
    std::shared_ptr<ScanContext> context;
    // Held for the whole test so that the scan order channel keeps its sender; no test here sends
    // a new order.
    std::optional<base::watch::Sender<ScanOrder>> order_tx;
    std::shared_ptr<ScanOrderHandle> handle;
    ProjectScanInputs inputs;
    data::Project project;
    cloud::CloudTimings timings;
};

TEST_F(CloudScan, FivePhotosAreUploadedSealedAndAssessedFromTheirCloudResults) {
    answer_registrations(5);
    // Replies are given in order and the last one repeats. The first two listings are empty, so
    // results arrive only on the third, and the final drain then reads the same five photos again.
    cloud.on("GET", images_path(), {page({}), page({}), page(results(5))});
    cloud.on("GET", project_path(),
             {FakeReply::json(200, project_json("processing")),
              FakeReply::json(200, project_json("processing")),
              FakeReply::json(200, project_json("completed"))});

    auto r = stage(photos(5));
    ASSERT_TRUE(r.ok()) << r.error().chain();

    const auto created = seen("POST", "/api/cloud-projects/");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(Json::parse(created[0].body)["data"]["attributes"]["name"], "Wedding");
    // The id has to be stored with the project, since this is what a later scan needs to resume
    // the cloud project and not create a second one.
    EXPECT_EQ(
        db.text(fmt::format("SELECT lower(hex(cloud_project_id)) FROM projects WHERE id = x'{}'",
                            project_id().to_simple())),
        kCloudProject.to_simple());
    // One registration, one PUT and one confirmation per photo: nothing is sent twice when all
    // goes well.
    EXPECT_EQ(seen("POST", images_path()).size(), 5u);
    EXPECT_EQ(puts(), 5u);
    EXPECT_EQ(seen("POST", images_path() + "uploaded").size(), 5u);
    const auto seals = seen("POST", project_path() + "/seal");
    ASSERT_EQ(seals.size(), 1u);
    EXPECT_EQ(Json::parse(seals[0].body)["data"]["attributes"]["image-count"], 5);
    for (const auto& list : seen("GET", images_path()))
        EXPECT_NE(list.target.find("limit=500"), std::string::npos) << list.target;

    for (int n = 0; n < 5; ++n) {
        // 0x10 is the uploaded mark, stored as 16 in the resume test below. It stays set beside
        // the 6 when the results are saved, which makes 22.
        EXPECT_EQ(status(n), 0x10 | 6) << n;
        EXPECT_EQ(db.integer(fmt::format("SELECT COUNT(*) FROM faces WHERE asset_id = x'{}'",
                                         id(n).to_simple())),
                  1);
        EXPECT_EQ(db.integer(fmt::format("SELECT COUNT(*) FROM scenes WHERE asset_id = x'{}'",
                                         id(n).to_simple())),
                  1);
    }
    // The same final value as for a scan without photos, so both ways through the stage leave the
    // project in the same state.
    EXPECT_EQ(db.integer(fmt::format("SELECT status FROM projects WHERE id = x'{}'",
                                     project_id().to_simple())),
              0x16e);
    const auto names = sent();
    // Exactly one event per photo, although the final drain lists every result again: a result
    // already saved is not announced a second time.
    EXPECT_EQ(std::count(names.begin(), names.end(), "asset_status_changed"), 5);
    // Two scenes make at least two events; a scene may be announced more often as its photos come
    // in.
    EXPECT_GE(std::count(names.begin(), names.end(), "scene_ready"), 2);
    for (const char* message :
         {"Created cloud project", "Sealed cloud project", "Cloud upload complete",
          "Cloud results complete", "Cloud scan complete"})
        EXPECT_EQ(records(Level::Info, message), 1u) << message;
}

// The creation of the cloud project tried again when no reply came or the service could
// not take it now (5xx, 429), never for an answer that will not change.
TEST_F(CloudScan, CreateTable) {
    // `asked` counts all creation requests including the first, so 6 means one try and five
    // retries.
    struct Case {
        std::string name;
        std::vector<FakeReply> replies;
        std::size_t asked;
        bool created;
    };
    // A reply cut off on its way leaves the scan without an answer, which has to be handled like
    // no reply at all and tried again.
    FakeReply cut = FakeReply::json(201, project_json("pending"));
    cut.close_after = 3;
    const std::vector<Case> cases = {
        {"a reply cut short, then one",
         {cut, FakeReply::json(201, project_json("pending"))},
         2,
         true},
        {"a 503 and a 429, then one",
         {FakeReply::json(503, "{}"), FakeReply::json(429, "{}"),
          FakeReply::json(201, project_json("pending"))},
         3,
         true},
        // A 500 may have made the project: one more try, no further.
        {"always 500", {FakeReply::json(500, "{}")}, 2, false},
        {"always 503", {FakeReply::json(503, "{}")}, 6, false},
        {"a 422 at once", {FakeReply::json(422, "{}")}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row that succeeds stores the id it was given. Without clearing it, the next row would
        // resume that project and send no creation request.
        db.exec(fmt::format("UPDATE projects SET cloud_project_id = NULL WHERE id = x'{}'",
                            project_id().to_simple()));
        // A service of its own gives every row a fresh request count and a fresh sequence of
        // replies.
        FakeCloud service;
        service.on("POST", "/api/cloud-projects/", c.replies);
        auto session = ::tavo::cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(service.base_url()).value()), auth,
            std::nullopt);
        ASSERT_TRUE(session.ok());
        const ::tavo::cloud::Session api = std::move(*session);
        auto r = run_sync(ensure_cloud_project(project, *context, api, timings));
        EXPECT_EQ(r.ok(), c.created) << (r.ok() ? "" : r.error().chain());
        std::size_t asked = 0;
        for (const auto& seen_request : service.requests()) asked += seen_request.method == "POST";
        EXPECT_EQ(asked, c.asked);
    }
}

// An empty list counts as success and still moves the project to its final status, but the service
// is not contacted and no cloud project id is stored.
TEST_F(CloudScan, NoPhotosAsksNothingOfTheService) {
    auto r = stage({});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(cloud.request_count(), 0u);
    EXPECT_EQ(
        db.integer(fmt::format("SELECT cloud_project_id IS NULL FROM projects WHERE id = x'{}'",
                               project_id().to_simple())),
        1);
    EXPECT_EQ(db.integer(fmt::format("SELECT status FROM projects WHERE id = x'{}'",
                                     project_id().to_simple())),
              0x16e);
    EXPECT_EQ(records(Level::Info,
                      "Cloud scan has no images; completing without creating a cloud project"),
              1u);
}

TEST_F(CloudScan, AnInterruptedScanResumesItsCloudProjectAndUploadsOnlyWhatIsLeft) {
    // Only the row gets the id, while the project in memory is left as it was, so the scan has to
    // look it up in the database to resume.
    db.exec(fmt::format("UPDATE projects SET cloud_project_id = x'{}' WHERE id = x'{}'",
                        kCloudProject.to_simple(), project_id().to_simple()));
    auto work = photos(5);
    for (int n = 0; n < 3; ++n) {
        // Marked as uploaded both in the list and in the row, as an interrupted scan would have
        // left them: 16 in the database is CLOUD_UPLOADED.
        work[static_cast<std::size_t>(n)].asset.status = data::AssetStatus::CLOUD_UPLOADED;
        db.exec(fmt::format("UPDATE assets SET status = 16 WHERE id = x'{}'", id(n).to_simple()));
    }
    answer_registrations(5);
    cloud.on("GET", images_path(), page(results(5)));
    cloud.on("GET", project_path(), FakeReply::json(200, project_json("completed")));

    auto r = stage(std::move(work));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_TRUE(seen("POST", "/api/cloud-projects/").empty());
    EXPECT_EQ(records(Level::Info, "Resuming existing cloud project"), 1u);
    const auto registered = seen("POST", images_path());
    // Photos 3 and 4 are the only ones left to register. The loop accepts them in either order, as
    // uploads do not have to start in list order.
    ASSERT_EQ(registered.size(), 2u);
    for (const auto& reg : registered) {
        const auto photo = Json::parse(reg.body)["data"][0]["id"].get<std::string>();
        EXPECT_TRUE(photo == id(3).to_hyphenated() || photo == id(4).to_hyphenated()) << photo;
    }
    const auto seals = seen("POST", project_path() + "/seal");
    ASSERT_EQ(seals.size(), 1u);
    // The seal names the whole project and not just this run: 3 photos uploaded earlier and 2 now
    // make 5. Sending 2 would contradict what the service has registered.
    EXPECT_EQ(Json::parse(seals[0].body)["data"]["attributes"]["image-count"], 5);
}

TEST_F(CloudScan, WithoutACloudServiceTheScanFailsAndNothingChanges) {
    auto session = ::tavo::cloud::Session::create(std::nullopt, auth, std::nullopt);
    ASSERT_TRUE(session.ok());
    // Replaces the session from SetUp. The inputs point to this same context, so the stage sees
    // the change.
    context->cloud = std::make_shared<const ::tavo::cloud::Session>(std::move(*session));
    auto r = stage(photos(2));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().chain().find("No cloud service is configured (set TAVO_AI_AWS_ENVIRO)"),
              std::string::npos)
        << r.error().chain();
    // The scan must give up before its first request and before any status is written, so that it
    // can be started again later from the same state.
    EXPECT_EQ(cloud.request_count(), 0u);
    EXPECT_EQ(store.request_count(), 0u);
    EXPECT_EQ(status(0), 0);
    EXPECT_EQ(db.integer(fmt::format("SELECT status FROM projects WHERE id = x'{}'",
                                     project_id().to_simple())),
              0);
}

TEST_F(CloudScan, SealTable) {
    // One seal call per row. `seals` counts every request including the first and `warnings` only
    // the retries, so warnings is always one less than seals in these rows.
    struct Row {
        std::string name;
        std::vector<FakeReply> replies;
        std::string error;  // empty: sealed
        std::size_t seals;
        std::size_t warnings;
        // The pause before each retry, when the row checks it.
        std::vector<std::string> pauses = {};
    };
    // A busy service's Retry-After sets the pause, within the usual pause and the limit.
    auto busy = [](const char* retry_after) {
        FakeReply reply = FakeReply::json(429, R"({"errors":[{"status":"429"}]})");
        reply.headers.emplace_back("Retry-After", retry_after);
        return reply;
    };
    // Kept low so that an absurd Retry-After is cut to something a test can wait for.
    timings.retry_after_limit = 40ms;
    // Five refusals and then an acceptance: the sixth and last try still gets through, which marks
    // the exact edge of the retry limit.
    std::vector<FakeReply> busy5(5, FakeReply::json(503, "{}"));
    busy5.push_back(FakeReply::empty(204));
    const std::string context_text = fmt::format("sealing cloud project {} at 5 images", cp());
    // How the pauses 2, 40 and 8 come about: the usual pause starts at the 2 ms seal pause and
    // doubles to 4 and 8. A Retry-After of 0 is below the usual 2, so 2 stands; 3600 is cut to the
    // limit of 40; "a date" is not a number, so the usual 8 applies.
    const std::vector<Row> rows = {
        {"409",
         {FakeReply::json(409, R"({"errors":[{"detail":"4 registered"}]})")},
         fmt::format("Cloud project {} rejected a seal of 5 images: the service disagrees about "
                     "how many images were registered (JsonApi(",
                     cp()),
         1,
         0},
        {"409 as text",
         {FakeReply::text(409, "four registered")},
         fmt::format("Cloud project {} rejected a seal of 5 images: the service disagrees about "
                     "how many images were registered (four registered)",
                     cp()),
         1,
         0},
        {"422", {FakeReply::json(422, R"({"errors":[{"status":"422"}]})")}, context_text, 1, 0},
        {"404", {FakeReply::text(404, "gone")}, context_text, 1, 0},
        // A 503 shows the service did not take it: five more tries, each logged.
        {"503 five times then sealed", busy5, "", 6, 5},
        {"503 every time", {FakeReply::json(503, "{}")}, context_text, 6, 5},
        // A 500 may have sealed it: one more try.
        {"500 every time", {FakeReply::json(500, "{}")}, context_text, 2, 1},
        {"429 asking for pauses, then sealed",
         {busy("0"), busy("3600"), busy("a date"), FakeReply::empty(204)},
         "",
         4,
         3,
         // Doubling from the seal pause, the service's ask within the limit.
         {"2", "40", "8"}},
        {"429 every time", {busy("0")}, context_text, 6, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeCloud service;
        service.on("POST", project_path() + "/seal", row.replies);
        const std::string base = service.base_url();
        auto session = ::tavo::cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(base).value()), auth, std::nullopt);
        ASSERT_TRUE(session.ok());
        // Without this, the log counts below would include lines from the rows before.
        capture.sink().clear();
        // No photos are passed in, only a planned total of 5, so the upload has nothing to send
        // and goes on to the seal, the part under test.
        CloudUploadInputs in;
        in.cloud_project_id = kCloudProject;
        in.project_id = project_id();
        in.planned_total = 5;
        in.context = context;
        in.api = std::make_shared<const ::tavo::cloud::Session>(std::move(*session));
        in.timings = timings;
        auto r = run_sync(run_cloud_upload(std::move(in)));
        if (row.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().chain();
            EXPECT_EQ(records(Level::Info, "Sealed cloud project"), 1u);
            EXPECT_EQ(records(Level::Info, "Cloud upload complete"), 1u);
        } else {
            ASSERT_FALSE(r.ok());
            // Only the start is compared, since the cause that follows is the service's own text
            // and differs from row to row.
            EXPECT_EQ(r.error().message().substr(0, row.error.size()), row.error);
        }
        std::size_t seals = 0;
        for (auto& q : service.requests()) seals += q.method == "POST";
        EXPECT_EQ(seals, row.seals);
        EXPECT_EQ(records(Level::Warn, "Seal failed; retrying"), row.warnings);
        std::size_t attempt = 0;
        for (const auto& rec : capture.sink().records()) {
            if (rec.message != "Seal failed; retrying") continue;
            ++attempt;
            // The fields are read by position: attempt second, pause third. Changing their order
            // in the log call breaks this test even if the values are right.
            EXPECT_EQ(rec.fields[1],
                      (std::pair<std::string, std::string>{"attempt", std::to_string(attempt)}));
            if (attempt <= row.pauses.size()) {
                EXPECT_EQ(rec.fields[2], (std::pair<std::string, std::string>{
                                             "pause_ms", row.pauses[attempt - 1]}));
            }
        }
        // The pipeline's stage was marked before the seal, whatever the seal's answer.
        EXPECT_TRUE(db.integer(fmt::format("SELECT status FROM projects WHERE id = x'{}'",
                                           project_id().to_simple())) &
                    0x2);
    }
}

TEST_F(CloudScan, PollerTable) {
    // One poller run per row, with scripted listings and status replies and no upload beside it.
    // As before, the last reply of a list repeats, so a single entry means the service always
    // answers that way.
    struct Row {
        std::string name;
        std::vector<FakeReply> lists;
        std::vector<FakeReply> statuses;
        std::string error;  // prefix; empty: complete
        // Long enough that a row meets the limit only if it sets its own.
        std::chrono::milliseconds no_progress{10s};
        // Uploads still under way beside the poller.
        std::vector<std::string> under_way = {};
    };
    const auto processing = FakeReply::json(200, project_json("processing"));
    const auto completed = FakeReply::json(200, project_json("completed"));
    // Used for listings, for status checks, or for both. When only the listings fail, each good
    // status reply breaks the series of failures, so the run ends at the no-progress limit and not
    // at the failure count.
    const auto failing = FakeReply::text(500, "down");
    // The messages say 0 seconds because a limit of 150 ms is shown in whole seconds. The "60" is
    // no message but a marker for the row whose error text can take two forms.
    const std::vector<Row> rows = {
        {"failed",
         {page({})},
         {FakeReply::json(200, project_json("failed"))},
         fmt::format("Cloud project {} failed during processing", cp())},
        {"completed short",
         {page(results(4))},
         {completed},
         fmt::format("Cloud project {} reports completed but only 4 of 5 images have results saved",
                     cp())},
        {"no progress",
         {page({})},
         {processing},
         fmt::format("Cloud project {} has produced no results and no status change for 0 seconds "
                     "(last status processing, 0 images saved); giving up rather than "
                     "polling forever",
                     cp()),
         150ms},
        {"no progress while two uploads stand still",
         {page({})},
         {FakeReply::json(200, project_json("pending"))},
         fmt::format("Cloud project {} has produced no results and no status change for 0 seconds "
                     "while the uploads of IMG_03.JPG, IMG_04.JPG were still under way (last "
                     "status pending, 0 images saved)",
                     cp()),
         150ms,
         {"IMG_03.JPG", "IMG_04.JPG"}},
        {"results failing while the status answers",
         {failing},
         {processing},
         fmt::format("Cloud project {} has produced no results", cp()),
         400ms},
        {"both failing", {failing}, {failing}, "60"},
        {"drain failing",
         {page(results(5)), failing},
         {completed},
         fmt::format("final results drain for cloud project {}", cp())},
        {"complete", {page(results(5))}, {processing, completed}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeCloud service;
        service.on("GET", images_path(), row.lists);
        service.on("GET", project_path(), row.statuses);
        const std::string base = service.base_url();
        auto session = ::tavo::cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(base).value()), auth, std::nullopt);
        ASSERT_TRUE(session.ok());
        capture.sink().clear();
        CloudResultsInputs in;
        in.context = context;
        in.api = std::make_shared<const ::tavo::cloud::Session>(std::move(*session));
        in.cloud_project_id = kCloudProject;
        in.project_id = project_id();
        in.planned_total = 5;
        for (int n = 0; n < 5; ++n) in.planned.push_back(id(n));
        in.timings = timings;
        // Even shorter than the fixture's tick, so that a row can go through 60 failures or many
        // polls in little time.
        in.timings.poll_tick = 1ms;
        in.timings.no_progress_limit = row.no_progress;
        auto under_way = std::make_shared<cloud::UploadsUnderWay>();
        // The names given here are what the error message quotes; the ids only keep the entries
        // apart.
        for (std::size_t n = 0; n < row.under_way.size(); ++n)
            under_way->add(id(static_cast<int>(n)), row.under_way[n]);
        in.under_way = under_way;
        auto r = run_sync(poll_cloud_results(std::move(in)));
        std::vector<std::string> lists;
        std::size_t status_checks = 0;
        for (const auto& q : service.requests()) {
            // Listings are matched by prefix because their query changes from one to the next. The
            // status check needs an exact match, since every listing address also begins with the
            // project's path.
            if (q.target.starts_with(images_path())) lists.push_back(q.target);
            if (q.target == project_path()) ++status_checks;
        }
        if (row.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().chain();
            EXPECT_EQ(records(Level::Info, "Cloud results complete"), 1u);
            // The first poll asks for everything; the next ones from 5 s before the newest
            // result seen (11:15:04.250).
            ASSERT_GE(lists.size(), 3u);
            EXPECT_EQ(lists[0], images_path() + "?limit=500");
            EXPECT_EQ(
                lists[1],
                images_path() + "?limit=500&updated_since=2025-03-01T11%3A14%3A59.250%2B00%3A00");
            // The final drain starts from the beginning and stops when the newest result
            // no longer moves.
            EXPECT_EQ(lists[lists.size() - 2], images_path() + "?limit=500");
            EXPECT_EQ(
                lists.back(),
                images_path() + "?limit=500&updated_since=2025-03-01T11%3A15%3A04.250%2B00%3A00");
            EXPECT_EQ(records(Level::Debug, "Drained final cloud results"), 1u);
            continue;
        }
        if (row.name == "no progress") {
            // The status is asked on the first tick and then on every fifth.
            EXPECT_EQ(status_checks, 1 + lists.size() / 5) << lists.size();
        }
        ASSERT_FALSE(r.ok());
        if (row.error == "60") {
            // One counter for both kinds of call: the run ends at the 60th failure in a row.
            EXPECT_EQ(service.request_count(), 60u);
            // Either call may be the one that brings the shared counter to 60, so both wordings
            // are accepted.
            const auto& message = r.error().message();
            EXPECT_TRUE(message == fmt::format("polling results for cloud project {} failed 60 "
                                               "times in a row",
                                               cp()) ||
                        message == fmt::format("checking status of cloud project {} failed 60 "
                                               "times in a row",
                                               cp()))
                << message;
            continue;
        }
        EXPECT_EQ(r.error().message().substr(0, row.error.size()), row.error);
        // The drain has a retry limit of its own, well below the 60 of the polling: five warnings,
        // then the error.
        if (row.name == "drain failing")
            EXPECT_EQ(records(Level::Warn, "Final drain failed; retrying"), 5u);
    }
}

TEST_F(CloudScan, TheFinalDrainStopsAtItsPageCeiling) {
    FakeCloud service;
    // Every listing answers one photo with a newer time than the last, so the drain
    // would page for ever.
    std::atomic<int> listed{0};
    service.answer("GET", images_path(), [&](const SeenRequest&) {
        const int n = listed++;
        auto image = processed(0, 1, 0);
        // Each answer is one second newer than the last: call 0 says 10:00:00, call 61 says
        // 10:01:01 and call 1000 says 10:16:40. The time therefore moves on every page, and the
        // drain's usual reason to stop never applies.
        image["attributes"]["updated-at"] =
            fmt::format("2025-03-01T{:02}:{:02}:{:02}.000Z", 10 + n / 3600, (n / 60) % 60, n % 60);
        return page({image});
    });
    service.on("GET", project_path(), FakeReply::json(200, project_json("completed")));
    const std::string base = service.base_url();
    auto session = ::tavo::cloud::Session::create(
        boost::urls::url(boost::urls::parse_uri(base).value()), auth, std::nullopt);
    ASSERT_TRUE(session.ok());
    CloudResultsInputs in;
    in.context = context;
    in.api = std::make_shared<const ::tavo::cloud::Session>(std::move(*session));
    in.cloud_project_id = kCloudProject;
    in.project_id = project_id();
    in.planned_total = 1;
    in.planned.push_back(id(0));
    in.timings = timings;
    auto r = run_sync(poll_cloud_results(std::move(in)));
    // Hitting the ceiling is not an error. The one planned photo has its result saved, so the run
    // is complete and only a warning remains.
    ASSERT_TRUE(r.ok()) << r.error().chain();
    // One poll on the tick, then a thousand drain pages.
    EXPECT_EQ(listed.load(), 1 + kDrainPages);
    EXPECT_EQ(records(Level::Warn,
                      "Final drain hit its page ceiling; giving up rather than paging forever"),
              1u);
}

TEST_F(CloudScan, AFailedUploadStopsThePollerAndAFailedPollerStopsTheUpload) {
    // The upload fails at once; the poller would go on for a long time.
    cloud.on("POST", images_path(), FakeReply::json(422, "{}"));
    // With empty listings and a project that keeps processing, the poller has no reason of its own
    // to stop before its 10 s limit; only the failed upload can end it this soon.
    cloud.on("GET", images_path(), page({}));
    cloud.on("GET", project_path(), FakeReply::json(200, project_json("processing")));
    auto r = stage(photos(2));
    ASSERT_FALSE(r.ok());
    // Each photo is tried, and the error names the first that failed and why, once.
    const std::string said = r.error().chain();
    // rfind with position 0 tests whether the text starts this way. The check stops at "IMG_"
    // because either of the two photos may be the first to fail.
    EXPECT_EQ(said.rfind("2 of 2 photos could not be uploaded: uploading IMG_", 0), 0u) << said;
    const auto why = said.find(": registering image ");
    ASSERT_NE(why, std::string::npos) << said;
    // Looks for a second occurrence behind the first, so a cause repeated along the error chain
    // would be caught.
    EXPECT_EQ(said.find(": registering image ", why + 1), std::string::npos) << said;
    // A poll already sent when the run ended may still reach the service; a poller that
    // went on would ask twenty more times in the next 200 ms.
    std::this_thread::sleep_for(50ms);
    // The count is taken after the short wait, so a poll that was already on its way is part of
    // the baseline.
    const auto lists = seen("GET", images_path()).size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen("GET", images_path()).size(), lists);
    EXPECT_EQ(records(Level::Info, "Cloud scan complete"), 0u);

    // The poller fails at once; the registrations would take seconds.
    answer_registrations(2, 3s);
    // Takes the place of the "processing" reply set above for the same address.
    cloud.on("GET", project_path(), FakeReply::json(200, project_json("failed")));
    capture.sink().clear();
    // Built by hand because photos(2) would insert rows with these ids a second time. The files
    // from the first half are still in the directory.
    std::vector<data::AssetGroup> work;
    for (int n = 0; n < 2; ++n) {
        data::AssetGroup g;
        g.asset.id = id(n);
        g.asset.path = (dir / fmt::format("IMG_{:02}.JPG", n)).string();
        data::File f;
        f.path = g.asset.path;
        f.file_type = data::FileType::JPEG;
        g.files.push_back(f);
        work.push_back(std::move(g));
    }
    r = stage(std::move(work));
    ASSERT_FALSE(r.ok());
    // The poller's error comes through as the result of the whole stage, without any mention of
    // the uploads it cut short.
    EXPECT_EQ(r.error().message(), fmt::format("Cloud project {} failed during processing", cp()));
    // Longer than the 3 s delay of the registrations, so an upload that had survived would have
    // received its reply and gone on to confirm by now.
    std::this_thread::sleep_for(3500ms);
    // The uploads were dropped where they stood: nothing was confirmed or sealed.
    EXPECT_TRUE(seen("POST", images_path() + "uploaded").empty());
    EXPECT_TRUE(seen("POST", project_path() + "/seal").empty());
    for (int n = 0; n < 2; ++n) EXPECT_EQ(status(n) & 0x10, 0) << n;
}

}  // namespace
}  // namespace tavo::engine::scan::project::cloud_scan_test
