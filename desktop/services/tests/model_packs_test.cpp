/*
 * Drives the model pack code end to end: proving installed files, fingerprint writing, manifest
 * checks and download runs against a local HTTP server. The fixture builds nine small files,
 * describes them in its settings and serves both the manifest and the bodies, while a fake app
 * records the progress events. A test usually damages or removes some files, sets an answer hook,
 * starts a run and then judges the last event, the requests seen and what lies on disk. The
 * download control is shared by the whole process, so the fixture resets it on entry and waits for
 * a live run on exit. A second run within one test needs a new fake app with the account
 * registered again, so that old events are not read as new ones.
 */
#include "desktop/services/model_packs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "desktop/services/account_state.hpp"
#include "desktop/services/tests/ota_fixtures.hpp"
#include "desktop/services/tests/update_test_server.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"
#include "ml/model_delivery/fingerprint_cache.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::HttpAnswer;
using testing::SeenHttpRequest;
using testing::TempDir;
using testing::UpdateTestServer;

// Nine small "models" whose bytes depend on their place in the pack.
std::string model_bytes(std::size_t index) {
    // Sizes run from 1000 bytes for index 0 to 3400 for index 8, 19800 in total, so no two files
    // share a size. The bytes are all lower-case letters, which is why tests can damage a file
    // with '#' and be sure that it changed.
    std::string out;
    for (std::size_t i = 0; i < 1000 + index * 300; ++i)
        out.push_back(static_cast<char>('a' + (i * 7 + index) % 26));
    return out;
}

// Base of the tests that need a folder, a server and an app. Hooks left unset give the behaviour
// of a healthy service, so a test states only what departs from it.
class ModelPack : public ::testing::Test {
  protected:
    // The handler reads members that are declared after the server, so nothing may send a request
    // until construction is over. The first request comes from a test body.
    ModelPack() : server([this](const SeenHttpRequest& req) { return serve(req); }) {
        for (std::size_t i = 0; i < model_pack_file_names().size(); ++i) {
            const std::string name(model_pack_file_names()[i]);
            contents.push_back(model_bytes(i));
            // The component is the file name without its last six characters, "_b.nml":
            // "gaze_b.nml" gives "gaze". Fingerprints are keyed by this shorter name.
            settings.files.push_back(ModelPackFile{name, name.substr(0, name.size() - 6),
                                                   contents.back().size(),
                                                   testing::sha256_hex(contents.back())});
        }
        settings.offered = true;
        settings.models_dir = dir.path() / "models";
        fs::create_directories(*settings.models_dir);
        // No least gap between downloading events, so that these small files still give progress
        // to look at. The throttling test sets 250 ms itself.
        settings.progress_interval = std::chrono::milliseconds(0);
        settings.restart_engine = [this] { ++restarts; };
        account = std::make_shared<AccountState>(server.base_url());
        account->set_session("device-hash", "secret-token");
        // A run takes its session from the app's states, so each replacement app in a test has to
        // be given the account again.
        app->states().manage(account);
        ModelDownloadControl& c = model_download_control();
        // The control outlives the fixture. A flag left by an earlier test would make a start look
        // like a second run, or end a new run at once.
        c.running = false;
        c.cancel = false;
    }
    // The members a run's requests reach are destroyed right after this body, so the run is
    // cancelled and given up to two seconds (200 waits of 10 ms) to end first.
    ~ModelPack() override {
        cancel_model_download();
        // Lets a stopped run wind down before its folder goes.
        for (int i = 0; i < 200 && busy(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Counts runs that have not finished yet, which is not the same as the running flag: a
    // cancelled run stops being reported as downloading while its thread may still be winding
    // down.
    static bool busy() { return model_download_control().live_runs.load() > 0; }

    // Answers the manifest request, then file requests, and 404 for anything else. The hooks come
    // first in each branch, and a file hook that returns nothing falls through to the normal
    // answer, so a test can spoil just one request of a run.
    HttpAnswer serve(const SeenHttpRequest& req) {
        if (req.target == "/v2/raw/models/manifest") {
            // Counted before the addresses are built, so the first manifest hands out
            // /files/1/..., the second /files/2/... A test can thereby tell which manifest an
            // address came from, and refuse the older one alone.
            ++manifests;
            if (manifest_answer) return *manifest_answer;
            json models = json::array();
            for (std::size_t i = 0; i < settings.files.size(); ++i)
                models.push_back({{"url", fmt::format("{}/files/{}/{}?sig=abc", server.base_url(),
                                                      manifests, settings.files[i].name)},
                                  {"sha256", settings.files[i].sha256},
                                  {"size", settings.files[i].size},
                                  {"name", settings.files[i].name}});
            return HttpAnswer{200, json{{"ok", true}, {"models", models}}.dump()};
        }
        for (std::size_t i = 0; i < settings.files.size(); ++i) {
            // The query has to match too: a client that dropped the "?sig=abc" part of the address
            // would get 404.
            if (!req.target.ends_with("/" + settings.files[i].name + "?sig=abc")) continue;
            if (file_answer) {
                if (auto a = file_answer(req, i)) return *a;
            }
            std::string body = contents[i];
            const auto range = req.headers.find("range");
            if (range != req.headers.end() && honour_range) {
                // Skips the six characters of "bytes=". For "bytes=400-" the number parse stops at
                // the dash and gives 400.
                const std::uint64_t from = std::stoull(range->second.substr(6));
                // The start is held to the body's size because substr throws beyond it; a range
                // that begins past the end yields an empty 206 body here, not a 416.
                HttpAnswer a{206, body.substr(std::min<std::size_t>(from, body.size()))};
                a.headers.push_back(fmt::format("Content-Range: bytes {}-{}/{}", from,
                                                body.size() - 1, body.size()));
                return a;
            }
            return HttpAnswer{200, body};
        }
        return HttpAnswer{404};
    }

    fs::path models() const { return *settings.models_dir; }
    fs::path model_path(std::size_t i) const { return models() / settings.files[i].name; }
    // Writes a model file with a modification time of its own, so that a rewrite is seen
    // as a change even where the file system's clock is coarse.
    void put(const fs::path& path, const std::string& bytes) {
        // Shared by all tests of the process, so each write gets a time one second later than the
        // one before, starting at 1600000001.
        static std::int64_t stamp = 1600000000;
        testing::write_file(path, bytes);
        testing::set_mtime(path, ++stamp);
    }
    void install(std::size_t i) { put(model_path(i), contents[i]); }
    void install_all() {
        for (std::size_t i = 0; i < contents.size(); ++i) install(i);
    }
    std::uint64_t total() const {
        std::uint64_t t = 0;
        for (const auto& f : settings.files) t += f.size;
        return t;
    }

    // Keeps the order of sending and drops events of other names. It reads the current app, so
    // replacing the app also empties this list.
    std::vector<json> progress_events() {
        std::vector<json> out;
        for (const auto& [name, payload] : app->events())
            if (name == "tavo:models:progress") out.push_back(payload);
        return out;
    }
    // Starts a run and waits for its last event.
    json run() {
        auto started = start_model_download(app, settings);
        EXPECT_TRUE(started.ok()) << started.error().message();
        return wait_for_end();
    }
    // A terminal state alone is not enough: the last event may be sent while the run is still
    // finishing, and the test would then look at the files or start again too soon. It gives up
    // after about 20 seconds with a failure and a null value.
    json wait_for_end() {
        for (int i = 0; i < 2000; ++i) {
            const auto events = progress_events();
            if (!events.empty()) {
                const std::string state = events.back()["state"];
                if ((state == "ready" || state == "error" || state == "paused") && !busy())
                    return events.back();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the run did not end";
        return json();
    }
    // Manifest requests are left out, so the count is that of attempts to fetch a body, retries
    // included.
    std::vector<SeenHttpRequest> file_requests() {
        std::vector<SeenHttpRequest> out;
        for (const auto& r : server.seen())
            if (r.target.starts_with("/files/")) out.push_back(r);
        return out;
    }

    // Declared first and therefore destroyed last, after the server and the app that may still
    // refer to paths inside it.
    TempDir dir{"model-pack"};
    // The true bytes by index. The sizes and digests in the settings are taken from these, so a
    // test that changes an answer must change a copy.
    std::vector<std::string> contents;
    ModelPackSettings settings;
    UpdateTestServer server;
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<AccountState> account;
    // When set, replaces the manifest answer for each later request; the request is still counted.
    std::optional<HttpAnswer> manifest_answer;
    // Called with the request and the file's index. It stays in force across runs until a test
    // assigns another.
    std::function<std::optional<HttpAnswer>(const SeenHttpRequest&, std::size_t)> file_answer;
    // False makes the server behave as one that does not know ranges: status 200 and the whole
    // body.
    bool honour_range = true;
    int manifests = 0;
    int restarts = 0;
};

// Walks the ways a file can be present yet unproved, then the complete pack, then a file that
// changes after it was proved.
TEST_F(ModelPack, StatusCountsOnlyProvedFiles) {
    ModelPackStatus s = compute_model_pack_status(models(), settings);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.installed_files, 0u);
    EXPECT_EQ(s.missing_files.size(), 9u);
    EXPECT_EQ(s.missing_files.front(), "foreground_segmentation_decoder_b.nml");
    EXPECT_EQ(s.missing_files.back(), "scene_semantic_tagging_b.nml");
    EXPECT_EQ(s.downloaded_bytes, 0u);
    EXPECT_EQ(s.missing_bytes, total());

    install(0);
    put(model_path(1), contents[1] + "x");  // one byte too many
    put(model_path(2), contents[2].substr(1));
    // The right size but other bytes: not trusted by its size.
    std::string forged = contents[3];
    // Size 1900 as expected, so only the digest can reject it.
    forged[0] = '#';
    put(model_path(3), forged);
    // A part file counts up to the expected size; beside a final file it is not counted.
    testing::write_file(models() / (settings.files[4].name + ".part"), contents[4] + "extra");
    testing::write_file(models() / (settings.files[0].name + ".part"), "zz");
    s = compute_model_pack_status(models(), settings);
    EXPECT_EQ(s.installed_files, 1u);
    // File 0 gives 1000 bytes. The part of file 4 holds 2205 bytes but counts as 2200, its
    // expected size. That makes 3200 downloaded and 16600 missing; the wrong files 1 to 3 add
    // nothing, and neither does the two-byte part beside file 0.
    EXPECT_EQ(s.downloaded_bytes, settings.files[0].size + settings.files[4].size);
    EXPECT_EQ(s.missing_bytes, total() - s.downloaded_bytes);
    EXPECT_EQ(to_json(s)["missingFiles"][0], settings.files[1].name);

    install_all();
    s = compute_model_pack_status(models(), settings);
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.installed_files, 9u);
    const ordered_json j = to_json(s);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The ordered JSON type keeps insertion order, so this pins the order of the keys as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"ready", "downloading", "totalFiles",
                                              "installedFiles", "missingFiles", "totalBytes",
                                              "downloadedBytes", "missingBytes", "offered"}));

    // A changed file is proved again.
    put(model_path(5), std::string(contents[5].size(), 'q'));
    // The length is unchanged, so an earlier proof must not be reused on the strength of the size
    // alone; the new modification time is what shows the change.
    EXPECT_FALSE(compute_model_pack_status(models(), settings).ready);
}

// Pins the exact text of the fingerprint file, then checks that it can be read back, that foreign
// entries survive a merge and that a failed write leaves the old file alone.
TEST_F(ModelPack, FingerprintsAreTheEnginesForm) {
    install_all();
    testing::set_mtime(model_path(4), 1700000000, 123456789);
    ASSERT_TRUE(write_model_fingerprints(models(), settings.files).ok());
    const std::string text = testing::read_file(models() / ".fingerprints.json");
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    // A search from the end limited to position 0 is a test of the beginning. With the entries
    // sorted by component, body_detection comes first, and its own keys are sorted as well.
    EXPECT_EQ(text.rfind("{\"body_detection\":{\"mtime_nanos\":123456789,\"mtime_secs\":1700000000,"
                         "\"sha256\":\"" +
                             settings.files[4].sha256 +
                             "\",\"size\":" + std::to_string(settings.files[4].size) + "}",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\"semantic_embedding\":{"), std::string::npos);
    // First and last occurrence are the same place, so the component is written exactly once.
    EXPECT_EQ(text.rfind("\"semantic_embedding\""), text.find("\"semantic_embedding\""));
    // Sorted order again: "sc" comes before "se".
    EXPECT_GT(text.find("\"semantic_embedding\""), text.find("\"scene_semantic_tagging\""));

    // The engine's own reader takes it, with the digest that proves each file.
    auto cache = ml::model_delivery::parse_fingerprint_cache(text);
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    ASSERT_EQ(cache->size(), 9u);
    const auto& body = cache->at("body_detection");
    EXPECT_EQ(body.size, settings.files[4].size);
    EXPECT_EQ(body.sha256, settings.files[4].sha256);
    // The two stored parts joined again: 1700000000 seconds times 1000000000, plus 123456789
    // nanoseconds. A reader that dropped the fraction would see the file as changed.
    EXPECT_EQ(body.mtime.time_since_epoch().count(), 1700000000123456789LL);
    // Looks for leftovers of the temporary name, which a finished write must not leave in the
    // folder.
    for (const auto& name : testing::list_names(models()))
        EXPECT_FALSE(name.starts_with(".fingerprints.json.tmp")) << name;

    // The engine's entries for its other models stay.
    const std::string mouth = "\"mouth\":{\"mtime_nanos\":1,\"mtime_secs\":2,\"sha256\":\"" +
                              std::string(64, 'd') + "\",\"size\":3}";
    // This replaces the whole file with one entry that is not part of the pack, so the next write
    // has to add its nine to it: ten in all, with the foreign entry's text unchanged.
    testing::write_file(models() / ".fingerprints.json", "{" + mouth + "}");
    ASSERT_TRUE(write_model_fingerprints(models(), settings.files).ok());
    const std::string merged = testing::read_file(models() / ".fingerprints.json");
    EXPECT_NE(merged.find(mouth), std::string::npos) << merged;
    auto both = ml::model_delivery::parse_fingerprint_cache(merged);
    ASSERT_TRUE(both.ok()) << both.error().message();
    EXPECT_EQ(both->size(), 10u);
    ASSERT_TRUE(write_model_fingerprints(models(), settings.files).ok());
    const std::string text_again = testing::read_file(models() / ".fingerprints.json");

    // One file gone: nothing is written and the old file stays.
    fs::remove(model_path(2));
    auto r = write_model_fingerprints(models(), settings.files);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("Missing model gaze_b.nml for fingerprints: ", 0), 0u);
    // Compared with the text of the last successful write, so this also shows that the failure
    // came before anything was replaced.
    EXPECT_EQ(testing::read_file(models() / ".fingerprints.json"), text_again);
}

// Reading the status creates the fingerprint file when there is none, but leaves an existing one
// alone even if it lacks the entries, as "{}" does here.
TEST_F(ModelPack, StatusCommandWritesMissingFingerprintsOnly) {
    install_all();
    auto s = read_model_pack_status(settings);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->ready);
    ASSERT_TRUE(fs::exists(models() / ".fingerprints.json"));
    testing::write_file(models() / ".fingerprints.json", "{}");
    ASSERT_TRUE(read_model_pack_status(settings).ok());
    EXPECT_EQ(testing::read_file(models() / ".fingerprints.json"), "{}");
}

// Unlike a status read, a start on a complete pack rewrites the fingerprints even where a file
// exists. It still sends no event, makes no request and leaves the running flag down.
TEST_F(ModelPack, ACompletePackStartsNothing) {
    install_all();
    testing::write_file(models() / ".fingerprints.json", "{}");
    auto s = start_model_download(app, settings);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->ready);
    EXPECT_FALSE(model_download_control().running);
    EXPECT_NE(testing::read_file(models() / ".fingerprints.json"), "{}");
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(ModelPack, APackNotOfferedIsNeverFetched) {
    settings.offered = false;
    auto s = start_model_download(app, settings);
    ASSERT_FALSE(s.ok());
    // The refusal comes from the call itself, not as a progress event, so a caller has to look at
    // the returned error.
    EXPECT_EQ(s.error().message().rfind("MODEL_PACK_NOT_OFFERED", 0), 0u);
    EXPECT_FALSE(to_json(compute_model_pack_status(models(), settings))["offered"]);
    EXPECT_TRUE(server.seen().empty());

    // This build names no pack and no service.
    const ModelPackSettings built = model_pack_settings();
    EXPECT_FALSE(built.offered);
    ASSERT_EQ(built.files.size(), 9u);
    // An empty file under a pack name must not pass as installed when the build has no sizes or
    // digests to prove it by.
    testing::write_file(models() / "gaze_b.nml", "");
    const ModelPackStatus unknown = compute_model_pack_status(models(), built);
    EXPECT_FALSE(unknown.ready);
    EXPECT_EQ(unknown.total_files, 9u);
    EXPECT_EQ(unknown.installed_files, 0u);
    EXPECT_EQ(unknown.missing_files.size(), 9u);
    auto commanded = start_model_download(app, built);
    ASSERT_FALSE(commanded.ok());
    EXPECT_EQ(commanded.error().message().rfind("MODEL_PACK_NOT_OFFERED", 0), 0u);
}

TEST_F(ModelPack, ARunDownloadsEveryFileAndRestartsTheEngine) {
    // One file in the middle is already there, which shows that the run skips it yet counts its
    // bytes, and that the file index still goes by place in the full list.
    install(2);
    const json last = run();
    EXPECT_EQ(last, json({{"state", "ready"},
                          {"fileIndex", 9},
                          {"totalFiles", 9},
                          {"downloadedBytes", total()},
                          {"totalBytes", total()},
                          {"speedBps", 0}}));
    for (std::size_t i = 0; i < contents.size(); ++i)
        EXPECT_EQ(testing::read_file(model_path(i)), contents[i]) << i;
    EXPECT_TRUE(fs::exists(models() / ".fingerprints.json"));
    // Once for the whole run, not once for each file.
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(model_download_control().running);
    // Nine files less the installed one.
    EXPECT_EQ(file_requests().size(), 8u);  // the installed one is not fetched

    const auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
    EXPECT_EQ(seen[0].body,
              "{\"device_key_hash\":\"device-hash\",\"product_id\":\"tavo-raw\",\"refreshToken\":"
              "\"secret-token\"}");
    for (const auto& r : file_requests()) EXPECT_EQ(r.headers.count("range"), 0u);

    std::uint64_t previous = 0;
    bool first_downloading = true;
    for (const json& e : progress_events()) {
        if (e["state"] == "downloading") {
            // The event's index counts from 1. For index 2 the bound is 1600 for the file
            // installed beforehand plus 1000 and 1300 for the first two, 3900 bytes; more would
            // mean that something was counted twice.
            const std::size_t index = e["fileIndex"].get<std::size_t>() - 1;
            // The file installed beforehand counts from the start.
            std::uint64_t done_and_current = settings.files[2].size;
            for (std::size_t i = 0; i <= index; ++i)
                if (i != 2) done_and_current += settings.files[i].size;
            EXPECT_LE(e["downloadedBytes"].get<std::uint64_t>(), done_and_current);
            if (first_downloading) EXPECT_EQ(e["currentFile"], settings.files[0].name);
            first_downloading = false;
        }
        // The count must not go back, not even where one file ends and the next begins.
        EXPECT_GE(e["downloadedBytes"].get<std::uint64_t>(), previous);
        previous = e["downloadedBytes"];
    }
}

TEST_F(ModelPack, TheCommandsReportStartAndCancelAsTheFrontEndCallsThem) {
    // The commands take no settings and use those of the process, so the test puts its own in
    // place and restores the old ones afterwards.
    const ModelPackSettings before = model_pack_settings();
    set_model_pack_settings(settings);
    const auto status = testing::call(app, "tavo_models_status");
    ASSERT_TRUE(status && status->outcome.ok()) << (status ? status->text() : "");
    EXPECT_EQ((*status->outcome)["ready"], false);
    EXPECT_EQ((*status->outcome)["offered"], true);
    EXPECT_EQ((*status->outcome)["missingFiles"].size(), 9u);
    const auto started = testing::call(app, "tavo_models_start_download");
    ASSERT_TRUE(started && started->outcome.ok()) << (started ? started->text() : "");
    EXPECT_EQ(wait_for_end()["state"], "ready");
    // Asked before the settings are put back, otherwise the command would report on the build's
    // own pack.
    const auto done = testing::call(app, "tavo_models_status");
    set_model_pack_settings(before);
    EXPECT_EQ((*done->outcome)["ready"], true);
    EXPECT_EQ((*done->outcome)["downloadedBytes"], total());
    EXPECT_EQ(*testing::call(app, "tavo_models_cancel_download")->outcome, nullptr);
}

// Three parts in one run, one for each case: shorter than the file, of equal size, and longer.
// Only the first and the third need the server.
TEST_F(ModelPack, PartFilesAreResumedOrRestarted) {
    install_all();
    fs::remove(model_path(0));
    fs::remove(model_path(1));
    fs::remove(model_path(2));
    const std::string half = contents[0].substr(0, 400);
    testing::write_file(models() / (settings.files[0].name + ".part"), half);
    // A part file as large as the file: verified without a request.
    testing::write_file(models() / (settings.files[1].name + ".part"), contents[1]);
    // Larger than the file: discarded.
    testing::write_file(models() / (settings.files[2].name + ".part"), contents[2] + "more");
    EXPECT_EQ(run()["state"], "ready");
    const auto requests = file_requests();
    ASSERT_EQ(requests.size(), 2u);
    // File 0 has 1000 bytes, 400 of them in the part, so 600 are left to fetch. The second request
    // belongs to file 2, whose oversized part gives nothing to resume.
    EXPECT_EQ(requests[0].headers.at("range"), "bytes=400-");
    EXPECT_EQ(requests[1].headers.count("range"), 0u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(testing::read_file(model_path(i)), contents[i]);

    // A server that ignores the range sends the whole file, which starts it afresh.
    fs::remove(model_path(0));
    testing::write_file(models() / (settings.files[0].name + ".part"), half);
    honour_range = false;
    app = std::make_shared<testing::FakeApp>();
    app->states().manage(account);
    EXPECT_EQ(run()["state"], "ready");
    // Had the whole body been added to the part, the file would hold 1400 bytes.
    EXPECT_EQ(testing::read_file(model_path(0)), contents[0]);
}

TEST_F(ModelPack, OneRunAtATimeAndACancelIsSilent) {
    // Slows the first file to ten chunks of 100 bytes with 100 ms between them, about a second,
    // which leaves time for a second start and a cancel in mid-file.
    file_answer = [this](const SeenHttpRequest&, std::size_t i) {
        HttpAnswer a{200, contents[i]};
        a.chunk = 100;
        a.pause = std::chrono::milliseconds(100);
        return std::optional<HttpAnswer>(a);
    };
    auto first = start_model_download(app, settings);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->downloading);
    auto second = start_model_download(app, settings);
    ASSERT_TRUE(second.ok());
    // The second start reports the run already going. The single manifest request checked below
    // shows that it did not begin another.
    EXPECT_TRUE(second->downloading);
    // The cancel comes once the first bytes are in the part file, which must then stay.
    const auto part = models() / (settings.files[0].name + ".part");
    for (int i = 0; i < 500 && (file_requests().empty() || !fs::exists(part)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(manifests, 1);
    ASSERT_TRUE(fs::exists(part));

    cancel_model_download();
    // The status changes as soon as the cancel is given, before the run is known to have ended.
    EXPECT_FALSE(compute_model_pack_status(models(), settings).downloading);
    for (int i = 0; i < 500 && busy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A little longer than the end of the run, to catch an error event or another file request
    // that might come late.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const json& e : progress_events()) EXPECT_NE(e["state"], "error") << e.dump();
    EXPECT_EQ(file_requests().size(), 1u);
    EXPECT_FALSE(fs::exists(model_path(0)));
    // The part file stays for the next run.
    EXPECT_TRUE(fs::exists(part));
}

TEST_F(ModelPack, DownloadingEventsComeAtMostEveryQuarterSecond) {
    auto timed = std::make_shared<testing::FakeApp>();
    timed->states().manage(account);
    app = timed;
    settings.progress_interval = std::chrono::milliseconds(250);
    install_all();
    fs::remove(model_path(8));
    // The missing file has 3400 bytes: 85 chunks of 40, 15 ms apart, take about 1.3 seconds,
    // enough for several intervals of 250 ms.
    file_answer = [this](const SeenHttpRequest&, std::size_t i) {
        HttpAnswer a{200, contents[i]};
        a.chunk = 40;
        a.pause = std::chrono::milliseconds(15);
        return std::optional<HttpAnswer>(a);
    };
    EXPECT_EQ(run()["state"], "ready");
    const auto events = timed->events();
    const auto times = timed->event_times();
    ASSERT_EQ(events.size(), times.size());
    std::optional<std::chrono::steady_clock::time_point> last;
    int downloading = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].second["state"] != "downloading") continue;
        // The first chunk is reported at once, long before the file is complete.
        if (downloading++ == 0)
            EXPECT_LT(events[i].second["downloadedBytes"].get<std::uint64_t>(), total() - 1000);
        // Less a margin for the recorder's own thread being late on a busy machine; an
        // unthrottled download would send one every 15 ms.
        if (last) EXPECT_GE(times[i] - *last, std::chrono::milliseconds(220));
        last = times[i];
    }
    EXPECT_GE(downloading, 2);
}

// A 206 answer may be added to a part only if it names the byte where the part ends. Otherwise the
// run has to drop the part and ask again for the whole file.
TEST_F(ModelPack, APartThatStartsElsewhereRestartsTheFile) {
    install_all();
    fs::remove(model_path(0));
    const std::string& whole = contents[0];
    testing::write_file(models() / (settings.files[0].name + ".part"), whole.substr(0, 400));
    // Each answer to a range: as many bytes as the rest of the file, but taken from byte
    // 200, or with no range named at all; appended, either would corrupt the file.
    for (const std::string& range_header :
         {std::string("Content-Range: bytes 200-"), std::string()}) {
        SCOPED_TRACE(range_header);
        file_answer = [&](const SeenHttpRequest& req, std::size_t) -> std::optional<HttpAnswer> {
            if (req.headers.count("range") == 0) return std::nullopt;
            // With 1000 bytes in the file and 400 in the part, this sends the 600 bytes from 200
            // to 799. The final size would come out right, so the length alone cannot reveal the
            // wrong start.
            HttpAnswer a{206, whole.substr(200, whole.size() - 400)};
            if (!range_header.empty())
                a.headers.push_back(
                    fmt::format("{}{}/{}", range_header, whole.size() - 201, whole.size()));
            return a;
        };
        fs::remove(model_path(0));
        testing::write_file(models() / (settings.files[0].name + ".part"), whole.substr(0, 400));
        app = std::make_shared<testing::FakeApp>();
        app->states().manage(account);
        const auto before = file_requests().size();
        EXPECT_EQ(run()["state"], "ready");
        EXPECT_EQ(testing::read_file(model_path(0)), whole);
        const auto requests = file_requests();
        // The refused range and one plain request, with no further attempt.
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before].headers.at("range"), "bytes=400-");
        EXPECT_EQ(requests[before + 1].headers.count("range"), 0u);
    }
}

// A 416 answer to a range leads to one more try without it. A 416 to that plain request ends the
// run, so a server that keeps refusing cannot hold it in a loop.
TEST_F(ModelPack, RangeRefusedTwiceEndsTheRun) {
    install_all();
    fs::remove(model_path(0));
    testing::write_file(models() / (settings.files[0].name + ".part"), contents[0].substr(0, 10));
    file_answer = [](const SeenHttpRequest&, std::size_t) {
        return std::optional<HttpAnswer>(HttpAnswer{416});
    };
    const json last = run();
    EXPECT_EQ(last["state"], "error");
    EXPECT_EQ(last["error"], "DOWNLOAD_HTTP_416");
    EXPECT_EQ(last["currentFile"], settings.files[0].name);
    EXPECT_EQ(last["fileIndex"], 1);
    const auto requests = file_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("range"), "bytes=10-");
    EXPECT_EQ(requests[1].headers.count("range"), 0u);
    // The part goes when its range is refused, so the next run does not repeat the same request.
    EXPECT_FALSE(fs::exists(models() / (settings.files[0].name + ".part")));
}

TEST_F(ModelPack, AnExpiredAddressIsAskedForOnceMore) {
    install_all();
    fs::remove(model_path(3));
    file_answer = [](const SeenHttpRequest& r, std::size_t) -> std::optional<HttpAnswer> {
        // Only addresses from the first manifest are refused, so success proves that the retry
        // used the address of the second one.
        if (r.target.starts_with("/files/1/")) return HttpAnswer{401};
        return std::nullopt;
    };
    EXPECT_EQ(run()["state"], "ready");
    EXPECT_EQ(manifests, 2);
    EXPECT_EQ(testing::read_file(model_path(3)), contents[3]);

    // Expired twice: the run ends.
    fs::remove(model_path(3));
    file_answer = [](const SeenHttpRequest&, std::size_t) {
        return std::optional<HttpAnswer>(HttpAnswer{403});
    };
    app = std::make_shared<testing::FakeApp>();
    app->states().manage(account);
    const json last = run();
    EXPECT_EQ(last["error"], "DOWNLOAD_TOKEN_EXPIRED");
    // Two manifests from the first run and two from this one: a new address is asked for once in a
    // run, whether the refusal is 401 or 403.
    EXPECT_EQ(manifests, 4);
}

// Each case spoils the same file in another way. The part stays when its bytes may be the true
// beginning of the file, and goes when the digest has shown that they are not.
TEST_F(ModelPack, BadBodiesEndTheRunAndKeepWhatCanBeResumed) {
    install_all();
    struct Case {
        const char* what;
        std::function<std::optional<HttpAnswer>(const SeenHttpRequest&, std::size_t)> answer;
        std::string error;
        bool part_kept;
    };
    const std::vector<Case> cases = {
        {"digest",
         [this](const SeenHttpRequest&, std::size_t i) {
             // Right length, one wrong byte, so the fault shows only once the file is complete.
             // Keeping such a part would make the next run fail in the same way.
             std::string body = contents[i];
             body[5] = '#';
             return std::optional<HttpAnswer>(HttpAnswer{200, body});
         },
         "MODEL_CHECKSUM_MISMATCH", false},
        {"short",
         [this](const SeenHttpRequest&, std::size_t i) {
             return std::optional<HttpAnswer>(HttpAnswer{200, contents[i].substr(0, 100)});
         },
         "DOWNLOAD_INCOMPLETE", true},
        {"long",
         [this](const SeenHttpRequest&, std::size_t i) {
             // 70000 bytes too many, sent in small chunks, so that a run which wrote first and
             // checked later would leave a part far above the 2800 bytes of this file.
             HttpAnswer a{200, contents[i] + std::string(70000, 'x')};
             a.chunk = 512;
             return std::optional<HttpAnswer>(a);
         },
         "DOWNLOAD_INCOMPLETE", true},
        {"status",
         [](const SeenHttpRequest&, std::size_t) {
             return std::optional<HttpAnswer>(HttpAnswer{500, "x"});
         },
         "DOWNLOAD_HTTP_500", false},
        {"broken off",
         [this](const SeenHttpRequest&, std::size_t i) {
             HttpAnswer a{200, contents[i]};
             // The connection ends after 50 bytes although more were announced, which is a
             // transport failure and not a short but finished body.
             a.cut_after = 50;
             return std::optional<HttpAnswer>(a);
         },
         "NETWORK_ERROR: ", true},
    };
    for (const Case& c : cases) {
        fs::remove(model_path(6));
        fs::remove(models() / (settings.files[6].name + ".part"));
        file_answer = c.answer;
        app = std::make_shared<testing::FakeApp>();
        app->states().manage(account);
        const json last = run();
        EXPECT_EQ(last["state"], "error") << c.what;
        // Only the beginning is compared, because a network error carries further text after its
        // code.
        EXPECT_EQ(last["error"].get<std::string>().rfind(c.error, 0), 0u)
            << c.what << ": " << last.dump();
        // The query of a file address must not reach the front end through that further text.
        EXPECT_EQ(last["error"].get<std::string>().find("sig=abc"), std::string::npos);
        EXPECT_EQ(fs::exists(models() / (settings.files[6].name + ".part")), c.part_kept) << c.what;
        // Whatever was sent, a part is not left longer than the file it stands for.
        EXPECT_LE(fs::exists(models() / (settings.files[6].name + ".part"))
                      ? fs::file_size(models() / (settings.files[6].name + ".part"))
                      : 0,
                  settings.files[6].size);
        EXPECT_FALSE(fs::exists(model_path(6)));
        EXPECT_EQ(restarts, 0);
    }
}

TEST_F(ModelPack, ManifestFailuresEndTheRunBeforeAnyFile) {
    // Without a session the run ends before it contacts the server, and file index 0 says that no
    // file had been reached.
    account->sign_out();
    json last = run();
    EXPECT_EQ(last, json({{"state", "error"},
                          {"fileIndex", 0},
                          {"totalFiles", 9},
                          {"downloadedBytes", 0},
                          {"totalBytes", total()},
                          {"speedBps", 0},
                          {"error", "SESSION_EXPIRED"}}));
    EXPECT_TRUE(server.seen().empty());
    EXPECT_EQ(progress_events().size(), 1u);

    account->set_session("device-hash", "secret-token");
    manifest_answer = HttpAnswer{200, json{{"ok", true}, {"models", nullptr}}.dump()};
    app = std::make_shared<testing::FakeApp>();
    app->states().manage(account);
    last = run();
    EXPECT_EQ(last["error"], "MANIFEST_INCOMPLETE");
    EXPECT_TRUE(file_requests().empty());

    // The request that carries the token never follows a redirect.
    UpdateTestServer elsewhere([](const SeenHttpRequest&) { return HttpAnswer{200, "{}"}; });
    // A 307 asks the client to repeat the same POST with its body, so following it would hand the
    // token to the other server. The empty answer is read as a manifest instead and fails to
    // parse.
    manifest_answer = HttpAnswer{307, ""};
    manifest_answer->headers = {"Location: " + elsewhere.base_url() + "/v2/raw/models/manifest"};
    app = std::make_shared<testing::FakeApp>();
    app->states().manage(account);
    last = run();
    EXPECT_EQ(last["error"].get<std::string>().rfind("MANIFEST_PARSE_ERROR: ", 0), 0u);
    EXPECT_TRUE(elsewhere.seen().empty());
}

// The manifest agrees with the pack in name, size and digest, so the scheme of the address is all
// that is left to refuse. The error must again leave out the query.
TEST_F(ModelPack, FileAddressesMustBeHttps) {
    install_all();
    fs::remove(model_path(0));
    json models = json::array();
    for (const auto& f : settings.files)
        models.push_back({{"url", "http://cdn.example/" + f.name + "?sig=abc"},
                          {"sha256", f.sha256},
                          {"size", f.size},
                          {"name", f.name}});
    manifest_answer = HttpAnswer{200, json{{"ok", true}, {"models", models}}.dump()};
    const json last = run();
    EXPECT_EQ(last["error"].get<std::string>().rfind("NETWORK_ERROR: ", 0), 0u) << last.dump();
    EXPECT_EQ(last.dump().find("sig=abc"), std::string::npos);
}

TEST(ModelPackManifest, AnswersAreCheckedWhole) {
    std::vector<ModelPackFile> files;
    json models = json::array();
    for (std::size_t i = 0; i < model_pack_file_names().size(); ++i) {
        const std::string name(model_pack_file_names()[i]);
        // The pack's digests are lower case and the manifest's below are upper case, so acceptance
        // shows that letter case does not count.
        files.push_back({name, name.substr(0, name.size() - 6), 100 + i,
                         std::string(64, 'a' + static_cast<char>(i))});
        models.push_back({{"url", "https://cdn.example/" + name},
                          {"sha256", std::string(64, 'A' + static_cast<char>(i))},
                          {"size", 100 + i},
                          {"name", name}});
    }
    // Folds the result into one string, "ok" or the error text, so that each case below is a
    // single comparison.
    const auto answer = [&files](long status, const std::string& body) {
        auto r = read_model_manifest_answer(status, body, files);
        return r.ok() ? std::string("ok") : r.error().message();
    };
    const json good = {{"ok", true}, {"models", models}};
    EXPECT_EQ(answer(200, good.dump()), "ok");
    auto urls = read_model_manifest_answer(200, good.dump(), files);
    EXPECT_EQ(urls->at("gaze_b.nml"), "https://cdn.example/gaze_b.nml");
    // Extra items and unknown keys are ignored; the array forms are accepted.
    json extra = good;
    extra["models"].push_back(
        {{"url", "x"}, {"sha256", "y"}, {"size", 1}, {"name", "other.nml"}, {"more", 1}});
    extra["note"] = "hi";
    EXPECT_EQ(answer(200, extra.dump()), "ok");
    // The answer as a list holds ok first, null, then the models. Each model is a list in the
    // order url, sha256, size, name, and that order is what gives the values their meaning.
    json arrays = json::array({true, nullptr, json::array()});
    for (const auto& m : models) arrays[2].push_back({m["url"], m["sha256"], m["size"], m["name"]});
    EXPECT_EQ(answer(200, arrays.dump()), "ok");

    // A refusal with no text of its own is named by its status, even when that is 200. Where the
    // answer has an error text, that text is passed on unchanged.
    EXPECT_EQ(answer(200, "{\"ok\":false}"), "MANIFEST_HTTP_200");
    EXPECT_EQ(answer(200, "{\"ok\":false,\"error\":\"Hết hạn dùng thử\"}"), "Hết hạn dùng thử");
    // A status other than success wins over "ok": true in the body.
    EXPECT_EQ(answer(403, "{\"ok\":true,\"error\":\"denied\"}"), "denied");
    EXPECT_EQ(answer(403, "{}"), "MANIFEST_HTTP_403");
    // The body is parsed before the status is judged, so a proxy's HTML page gives a parse error
    // and not MANIFEST_HTTP_502.
    EXPECT_EQ(answer(502, "<html>Bad gateway</html>").rfind("MANIFEST_PARSE_ERROR: ", 0), 0u);
    json no_url = good;
    no_url["models"][0].erase("url");
    EXPECT_EQ(answer(200, no_url.dump()), "MANIFEST_PARSE_ERROR: missing field `url`");
    // Written as raw text because a JSON object built in code cannot hold the same key twice.
    EXPECT_EQ(answer(200, "{\"ok\":true,\"ok\":true}"),
              "MANIFEST_PARSE_ERROR: duplicate field `ok`");
    json wrong_type = good;
    wrong_type["models"][0]["size"] = "100";
    EXPECT_EQ(answer(200, wrong_type.dump()).rfind("MANIFEST_PARSE_ERROR: ", 0), 0u);
    // A well-formed answer that does not cover the pack is incomplete, not malformed, whether the
    // list is absent, null or empty.
    for (const char* body :
         {"{\"ok\":true}", "{\"ok\":true,\"models\":null}", "{\"ok\":true,\"models\":[]}"})
        EXPECT_EQ(answer(200, body), "MANIFEST_INCOMPLETE") << body;
    json wrong_size = good;
    wrong_size["models"][4]["size"] = 1;
    EXPECT_EQ(answer(200, wrong_size.dump()), "MANIFEST_INCOMPLETE");
    json wrong_digest = good;
    // The expected digest of this item is 64 times 'e', so only the digest differs while name and
    // size agree.
    wrong_digest["models"][4]["sha256"] = std::string(64, 'f');
    EXPECT_EQ(answer(200, wrong_digest.dump()), "MANIFEST_INCOMPLETE");
    // A later valid item for the same name still counts.
    wrong_size["models"].push_back(models[4]);
    EXPECT_EQ(answer(200, wrong_size.dump()), "ok");
}

// The table is a comma-separated list of size:digest pairs without names. The place in the list
// decides the file, so changing the order of the pairs gives a file another one's size and digest.
TEST(ModelPackTable, TheBuildSettingNamesNineFiles) {
    std::string text;
    // Sizes run from 10 to 18, so the entry at index 3 must come out as 13. The upper-case digests
    // come back in lower case.
    for (int i = 0; i < 9; ++i)
        text += fmt::format("{}{}:{}", i ? "," : "", 10 + i, std::string(64, 'A'));
    const auto pack = parse_model_pack_table(text);
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->at(3).name, "scene_ranking_b.nml");
    EXPECT_EQ(pack->at(3).component, "scene_ranking");
    EXPECT_EQ(pack->at(3).size, 13u);
    EXPECT_EQ(pack->at(3).sha256, std::string(64, 'a'));
    EXPECT_FALSE(parse_model_pack_table(""));
    // A tenth pair makes the whole table invalid; it is not cut down to nine.
    EXPECT_FALSE(parse_model_pack_table(text + ",1:" + std::string(64, 'a')));
    // Leaves the last digest with 63 digits, and one bad entry is enough to refuse the table.
    EXPECT_FALSE(parse_model_pack_table(text.substr(0, text.size() - 1)));
    EXPECT_FALSE(built_in_model_pack());
}

}  // namespace
}  // namespace tavo::desktop
