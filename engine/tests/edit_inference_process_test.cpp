// Edit inference over HTTP against the engine program: generated levelling and
// cluster-embedding networks in --models-dir, a generated packed style in the edit
// workspace's model cache, the stand-in DNG converter, and a folder of generated DNGs. The
// event stream and exiftool's reading of the sidecars are what a client sees: develop
// settings where asked for, every other byte of the photographer's files as it was.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/edit_fixtures.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/tests/test_support.hpp"
#include "xmp/tests/xmp_oracle.hpp"

namespace tavo::engine::edit_inference_process_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using Json = nlohmann::json;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The event names and tags counted in these tests cannot overlap themselves, which
// makes this a plain count for them.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Waits until the stream holds `n` copies of `needle`; the stream read so far, or nothing.
std::optional<std::string> read_count(Client& stream, std::string_view needle, std::size_t n,
                                      std::chrono::seconds timeout) {
    // A fixed end point on the steady clock, so the rounds share one timeout and a change of the
    // wall clock does not matter.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // This relies on read_until giving back the text from the start of the stream, earlier
        // matches included. With n = 2 the first copy is found at once and the count decides
        // whether the second has come.
        auto data = stream.read_until(needle, 1ms);
        if (data && count_of(*data, std::string(needle)) >= n) return data;
        // Looked at only after the count, so a stream that already holds enough copies succeeds
        // however small the timeout. The read below asks for text that is not expected to come,
        // which makes it a 200 ms wait that still takes in data, and the timeout can be overrun by
        // about that much.
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        (void)stream.read_until("\x01 not in any stream", 200ms);
    }
}

// Each test runs on a new fixture object, with its own folder, engine process, port and style ids.
// post() and events() read `port_` when they are called, so a test that replaces `child_` must set
// `port_` again before it sends anything.
class EditInferenceProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random part keeps test processes that run at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("tavo-edit-infer-" + base::Uuid::new_v4().to_simple());
        // The program in a folder of its own, so that the generated networks lie beside it
        // where the engine looks for its bundled models.
        program_ = engine::testing::program_with_edit_models(dir_ / "bin", TAVO_ENGINE_BINARY,
                                                             TAVO_TEST_MODELS_DIR)
                       .string();
        // Written before the engine starts and with the ids that the requests send later, since
        // the packed file's path is built from them.
        engine::testing::write_packed_style(dir_ / "edit", style_, sharelink_,
                                            TAVO_TEST_MODELS_DIR);

        child_ = std::make_unique<engine::testing::EngineChild>(dir_);
        // A fatal failure in SetUp keeps the test body from running, which is why the bodies and
        // helpers dereference `port_` without a check. TearDown still runs and removes the folder.
        ASSERT_TRUE(child_->start(program_, {"--dng-converter", TAVO_DNG_CONVERT_BINARY}));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    void TearDown() override {
        // The child was built on this folder, so it is let go first; the other order could take
        // files away from under a running engine.
        child_.reset();
        fs::remove_all(dir_);
    }

    // `count` generated DNGs in a folder of their own.
    std::vector<fs::path> shoot(const std::string& folder, int count) {
        const fs::path dir = dir_ / folder;
        fs::create_directories(dir);
        std::vector<fs::path> photos;
        // Numbering starts at 1, so photos[0] is IMG_0001.dng. The tests that look for
        // IMG_0001.backup.xmp rely on this.
        for (int n = 1; n <= count; ++n) {
            libraw::testing::DngLayout layout;
            layout.raw_width = 320;
            layout.raw_height = 240;
            // One flat grey per photo: photo 1 is filled with 41, photo 60 with 100. The remainder
            // keeps the value between 40 and 189, inside a byte, and the previews differ for up to
            // 150 photos. The buffer size must match the width, height and channels given after
            // it.
            jaypeg::PixelImage preview{
                std::vector<std::uint8_t>(300 * 200 * 3, static_cast<std::uint8_t>(40 + n % 150)),
                std::nullopt, 300, 200, 3};
            layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 85).into_result();
            layout.jpeg_width = 300;
            layout.jpeg_height = 200;
            // Each photo is taken one second after the one before: photo 1 at 12:00:01, photo 60
            // at 12:01:00. The minutes stay valid up to a count of 3599.
            layout.date_time_original = fmt::format("2023:08:15 12:{:02}:{:02}", n / 60, n % 60);
            photos.push_back(dir / fmt::format("IMG_{:04}.dng", n));
            libraw::testing::write_file(photos.back(), libraw::testing::make_dng(layout).bytes);
        }
        return photos;
    }

    // Opens a connection for each call, so a reply cannot mix with the event stream, which has a
    // client of its own. The content type is JSON even where the body is empty, as in the cancel
    // request.
    http::testing::Response post(const std::string& target, const std::string& body) {
        Client client(*port_);
        return client.request("POST", target,
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                              body);
    }

    // Works on a copy of `style_keys`, so one style object can serve several requests. The photos
    // keep their order, which the error messages that name `files[0]` or `files[1]` depend on. Any
    // "files" or "online" key already in the style is replaced.
    Json request(const std::vector<fs::path>& photos, const Json& style_keys) {
        Json body = style_keys;
        body["files"] = Json::array();
        for (const auto& p : photos) body["files"].push_back(p.string());
        body["online"] = false;
        return body;
    }

    // The tests open this before they post a run, so the run's first events cannot come before
    // there is a listener.
    std::unique_ptr<Client> events() {
        auto events = std::make_unique<Client>(*port_);
        events->write(
            raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port_)}}, ""));
        // The blank line ends the response headers, so the engine has answered the subscription
        // when this returns. The check is an EXPECT because an ASSERT can only be used in a
        // function that returns void.
        EXPECT_TRUE(events->read_until("\r\n\r\n", 10s));
        return events;
    }

    fs::path dir_;
    std::string program_;
    // Fixed for the life of the fixture: SetUp names the packed style's file after both ids and
    // the requests repeat them. They also outlast a restart of the engine within a test.
    base::Uuid style_ = base::Uuid::new_v4();
    base::Uuid sharelink_ = base::Uuid::new_v4();
    std::unique_ptr<engine::testing::EngineChild> child_;
    // Empty until the engine listens, and set again by the tests that restart it, since the new
    // process may listen elsewhere.
    std::optional<std::uint16_t> port_;
};

// Two runs over the same three photos: the first writes develop settings, with one photo already
// holding another program's sidecar, and the second adds a snapshot. What the second run must keep
// is what the first one wrote.
TEST_F(EditInferenceProcessTest, SidecarsAndSnapshotsWrittenWithTheirEvents) {
    const auto photos = shoot("shoot", 3);
    // The temperature of 3000 differs from the 7000 expected later, so the check on this photo
    // shows a replaced value and not just a missing one filled in.
    const std::string foreign = xmp::testing::xmp_doc("xmp:Rating=\"4\" crs:Temperature=\"3000\"");
    xmp::testing::write_file(fs::path(photos[0]).replace_extension("xmp"), foreign);
    auto stream = events();

    const Json style = {{"style_id", style_.to_hyphenated()},
                        {"sharelink_id", sharelink_.to_hyphenated()},
                        {"camera_raw", true}};
    const auto started = post("/edit/infer", request(photos, style).dump());
    ASSERT_EQ(started.status, 202u) << started.body;
    // The 202 says only that the run was accepted, and results come over the event stream.
    EXPECT_TRUE(started.body.empty());
    const auto seen = stream->read_until("event:edit_inference_completed", 120s);
    ASSERT_TRUE(seen) << child_->log();
    // One increment per photo, three in all, and they must lie before the completed event, because
    // the text was read only until that event appeared.
    EXPECT_EQ(count_of(*seen, "event:edit_inference_increment"), 3u) << *seen << child_->log();
    const auto completed = seen->substr(seen->rfind("event:edit_inference_completed"));
    for (const auto& photo : photos) {
        SCOPED_TRACE(photo.string());
        auto tags = xmp::testing::exiftool_read(fs::path(photo).replace_extension("xmp"),
                                                xmp::testing::ExiftoolForm::Structures);
        EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
        EXPECT_EQ(tags["XMP-crs:Tint"], 150);
        EXPECT_EQ(tags["XMP-tavo_core:StyleId"], style_.to_hyphenated());
    }
    // The backup holds the sidecar byte for byte as it was before the run, with its 3000 still in
    // it.
    EXPECT_EQ(xmp::testing::read_file(photos[0].parent_path() / "IMG_0001.backup.xmp"), foreign);

    // A snapshot on top keeps the camera-raw values.
    Json snapshot = {{"style_id", style_.to_hyphenated()},
                     {"sharelink_id", sharelink_.to_hyphenated()},
                     {"snapshot_info", {{"name", "Wedding"}}}};
    ASSERT_EQ(post("/edit/infer", request(photos, snapshot).dump()).status, 202u);
    // The first run's completed event is still in the stream's text, so waiting for a single copy
    // would return at once, before the second run had written anything.
    ASSERT_TRUE(read_count(*stream, "event:edit_inference_completed", 2, 120s)) << child_->log();
    for (const auto& photo : photos) {
        SCOPED_TRACE(photo.string());
        auto tags = xmp::testing::exiftool_read(fs::path(photo).replace_extension("xmp"),
                                                xmp::testing::ExiftoolForm::Structures);
        // Fatal, because the next check takes element 0 of the array.
        ASSERT_TRUE(tags["XMP-crss:SavedSettings"].is_array()) << tags.dump(1);
        EXPECT_EQ(tags["XMP-crss:SavedSettings"][0].value("Name", ""), "Wedding (via TavoCore )");
        // The second request has no camera_raw key, so this value can only be the one the first
        // run wrote.
        EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
    }
    (void)completed;
}

// Reads in binary mode so that the comparison covers each byte. A file that cannot be opened gives
// an empty string and no error, which then fails against any text that is not empty.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sidecar another program wrote: keywords, a creator, a develop value the style does not
// set, and a namespace of its own.
std::string catalogued_sidecar() {
    // Returns the same text on each call, which the test needs: one call writes the sidecar and a
    // later one is what the backup is compared with.
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:studio=\"http://ns.example.org/studio/1.0/\" crs:Sharpness=\"61\" "
           "studio:Client=\"Ngo family\"><dc:subject><rdf:Bag><rdf:li>wedding</rdf:li>"
           "</rdf:Bag></dc:subject><dc:creator><rdf:Seq><rdf:li>Lan Pham</rdf:li></rdf:Seq>"
           "</dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// The same list is sent twice, with an edit by another program in between. The second run has to
// build on the sidecar as it then stands, keep the added keyword, and leave the first backup
// alone.
TEST_F(EditInferenceProcessTest, AFolderListWithItsSidecarsChangesOnlyTheDevelopSettings) {
    // A client that sends the folder's whole listing: photos and their sidecars.
    const auto photos = shoot("listing", 2);
    const fs::path sidecar = fs::path(photos[0]).replace_extension("xmp");
    xmp::testing::write_file(sidecar, catalogued_sidecar());
    const std::string raw_one = bytes_of(photos[0]);
    const std::string raw_two = bytes_of(photos[1]);
    auto stream = events();
    const Json style = {{"style_id", style_.to_hyphenated()},
                        {"sharelink_id", sharelink_.to_hyphenated()},
                        {"camera_raw", true}};
    // `completed` is the total on the stream so far, not the number for this run: 1 for the first
    // call and 2 for the second, since the text keeps the earlier events.
    const auto run = [&](std::size_t completed) {
        const auto started =
            post("/edit/infer", request({photos[0], sidecar, photos[1]}, style).dump());
        ASSERT_EQ(started.status, 202u) << started.body;
        const auto seen = read_count(*stream, "event:edit_inference_completed", completed, 120s);
        ASSERT_TRUE(seen) << child_->log();
        // The sidecar in the list fails as an item of its own, before anything is staged.
        const std::string file = "\"file\":" + Json(sidecar.string()).dump();
        std::optional<std::string> increment;
        // The loop goes on to the end and keeps the last matching frame. In the second run the
        // stream still holds the first run's frame for this file, and stopping at the first match
        // would test that one again.
        for (auto at = seen->find("event:edit_inference_increment"); at != std::string::npos;
             at = seen->find("event:edit_inference_increment", at + 1)) {
            // A blank line ends an event. If it has not arrived yet, the length computed from npos
            // is larger than what is left and substr takes the rest.
            const auto frame = seen->substr(at, seen->find("\n\n", at) - at);
            if (frame.find(file) != std::string::npos) increment = frame;
        }
        ASSERT_TRUE(increment) << *seen;
        EXPECT_NE(increment->find("\"inference_succeeded\":false"), std::string::npos)
            << *increment;
        EXPECT_NE(increment->find("\"error\":"), std::string::npos) << *increment;
    };
    run(1);
    // Between the runs another program adds a keyword.
    const std::string add = fmt::format(
        "exiftool -q -overwrite_original -XMP-dc:Subject+=bride '{}'", sidecar.string());
    // exiftool's += appends to the keyword list, and -overwrite_original stops it from leaving a
    // second copy of the file in the folder. The quotes keep the path one word for the shell.
    ASSERT_EQ(std::system(add.c_str()), 0);
    run(2);

    // The raw files must be byte for byte the same after both runs; the settings go into the
    // sidecars alone.
    EXPECT_EQ(bytes_of(photos[0]), raw_one);
    EXPECT_EQ(bytes_of(photos[1]), raw_two);
    // The backup has no "bride" keyword, so it dates from before the first run and the second run
    // did not replace it.
    EXPECT_EQ(bytes_of(photos[0].parent_path() / "IMG_0001.backup.xmp"), catalogued_sidecar());
    const auto tags = xmp::testing::exiftool_read(sidecar, xmp::testing::ExiftoolForm::Structures);
    // Both keywords in this order: the first from the original sidecar, the second from the edit
    // between the runs.
    EXPECT_EQ(tags["XMP-dc:Subject"], Json({"wedding", "bride"})) << tags.dump(1);
    EXPECT_EQ(tags["XMP-dc:Creator"], Json({"Lan Pham"}));
    EXPECT_EQ(tags["XMP-crs:Sharpness"], 61);
    EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
    // Looked up by namespace URI and property name, so the check does not hang on the prefix the
    // writer chose.
    EXPECT_EQ(xmp::testing::xmp_toolkit_property(bytes_of(sidecar),
                                                 "http://ns.example.org/studio/1.0/", "Client"),
              "Ngo family");
    // No render workspace of this engine is left in its temporary folder, which the test's
    // engine child keeps in the test's own folder.
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(
            fmt::format("tavo_ai-edit-workspace-{}-", child_->pid())))
            << e.path();
    }
}

// The render workspaces directly in the temporary folder `temp` that name `pid` as their
// writer.
std::vector<fs::path> workspaces_of(pid_t pid, const fs::path& temp) {
    std::vector<fs::path> out;
    // The closing dash matters: pid 12 gives a prefix ending in "-12-", which a folder of pid 123
    // does not match.
    const std::string prefix = fmt::format("tavo_ai-edit-workspace-{}-", pid);
    for (const auto& e : fs::directory_iterator(temp)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
}

// SIGKILL cannot be caught, so the engine gets no chance to clean up and its render workspaces
// stay behind. A second engine on the same temporary folder then has to remove them.
TEST_F(EditInferenceProcessTest, AKilledRunLeavesNoWorkspaceOnceTheEngineIsBack) {
    // A temporary folder of this test's own: every engine sweeps its temporary folder as it
    // starts, so in the shared one an engine of another test could take the leftovers first.
    const fs::path temp = dir_ / "tmp";
    fs::create_directories(temp);
    // Used for both engines of this test, so that they share `temp`; the second could not find the
    // first one's leftovers otherwise. It sets `port_` to that of the new process.
    const auto start = [&] {
        child_ = std::make_unique<engine::testing::EngineChild>(dir_);
        child_->add_env("TMPDIR=" + temp.string());
        ASSERT_TRUE(child_->start(program_, {"--dng-converter", TAVO_DNG_CONVERT_BINARY}));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << child_->log();
    };
    // The assignment in `start` builds the new child before it destroys the old one. Letting go of
    // SetUp's engine here keeps the two from overlapping on one folder.
    child_.reset();
    start();
    // An ASSERT inside the lambda leaves only the lambda, so the test has to look for the failure
    // itself and stop.
    if (HasFatalFailure()) return;
    // Enough photos that others are still being rendered when the first one is done.
    const auto photos = shoot("killed", 40);
    auto stream = events();
    const Json style = {{"style_id", style_.to_hyphenated()},
                        {"sharelink_id", sharelink_.to_hyphenated()},
                        {"camera_raw", true}};
    ASSERT_EQ(post("/edit/infer", request(photos, style).dump()).status, 202u);
    // Renders are under way once the first photo is done; the others are in flight.
    ASSERT_TRUE(stream->read_until("event:edit_inference_increment", 120s)) << child_->log();
    // Kept in a variable because `start` replaces `child_`, and the leftovers carry the pid of the
    // dead process.
    const pid_t killed = child_->pid();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // Waits for the process to be gone before the folder is listed, so the list cannot change
    // afterwards.
    ASSERT_TRUE(child_->exited(10s));
    const auto left = workspaces_of(killed, temp);
    // Without this, a kill that came too late would leave nothing to sweep and the checks below
    // would prove nothing.
    ASSERT_FALSE(left.empty()) << "no render was in flight when the engine was killed";

    start();
    if (HasFatalFailure()) return;
    // The sweep runs beside the first requests; the engine logs what it removed once it has
    // removed it, so both are awaited.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Goes on while either condition is missing and gives up at the deadline. The two checks after
    // the loop tell which one was not met.
    while ((!workspaces_of(killed, temp).empty() ||
            child_->log().find("stale edit workspaces") == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(workspaces_of(killed, temp).empty()) << child_->log();
    EXPECT_NE(child_->log().find("stale edit workspaces"), std::string::npos) << child_->log();
    // The sweep may take only the workspaces; the photos of the interrupted run must still be
    // there.
    for (const auto& photo : photos) EXPECT_TRUE(fs::is_regular_file(photo)) << photo;
}

// Each request is refused as a whole. The first case puts a good photo ahead of the bad path, and
// at the end that photo must have no sidecar, so the list is checked before work starts on its
// first item.
TEST_F(EditInferenceProcessTest, PathsThatAreNotPlainAbsolutePathsAre400sNamingTheItem) {
    const auto photos = shoot("paths", 1);
    const std::string raw = bytes_of(photos[0]);
    const Json style = {{"style_id", style_.to_hyphenated()},
                        {"sharelink_id", sharelink_.to_hyphenated()},
                        {"camera_raw", true}};
    // The NUL is added as a one-character string because a literal would end at it. A C file call
    // would read this path only up to the NUL, which is the path of the real photo.
    const std::string nul_path = photos[0].string() + std::string(1, '\0') + ".DNG";
    // The index in a message is the position of the bad item, hence `files[1]` where a good path
    // comes first. The third path leads back to the existing photo through "..", and is refused
    // all the same: the spelling counts, not whether the file exists.
    const struct {
        std::string target;
        std::string body;
        std::string message;
    } cases[] = {
        {"/edit/infer", request({photos[0], fs::path(nul_path)}, style).dump(),
         "`files[1]` contains a control or invisible character"},
        {"/edit/infer", request({fs::path("../bad-photos/DSC_0001.DNG")}, style).dump(),
         "`files[0]` is not an absolute path"},
        {"/edit/infer",
         request({photos[0].parent_path() / ".." / "paths" / photos[0].filename()}, style).dump(),
         "`files[0]` has a \".\" or \"..\" component"},
        {"/edit/reship", R"({"items":[{"file":"x.DNG","snapshot_names":["A"]}]})",
         "`items[0].file` is not an absolute path"},
        {"/edit/reship",
         Json{{"items", {{{"file", "/p/../../../etc/passwd"}, {"snapshot_names", {"A"}}}}}}.dump(),
         "`items[0].file` has a \".\" or \"..\" component"},
        {"/edit/apply_snapshots",
         R"({"snapshot_name":"W","files":["/p/A.DNG"],"catalog_path":"c.lrcat?mode=rwc"})",
         "`catalog_path` is not an absolute path"},
        {"/edit/lrcat/submit/dry_run", R"({"lrcats":[["rel/c.lrcat"]]})",
         "`lrcats[0].lrcat_path` is not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        const auto reply = post(c.target, c.body);
        // Not fatal, so one wrong reply does not hide the results of the cases after it.
        EXPECT_EQ(reply.status, 400u) << reply.body;
        EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    }
    EXPECT_EQ(bytes_of(photos[0]), raw);
    EXPECT_FALSE(fs::exists(fs::path(photos[0]).replace_extension("xmp")));
}

// The increment frame of `file` in what the stream has read so far, or nothing.
std::optional<std::string> increment_of(const std::string& seen, const fs::path& file) {
    // Json quotes and escapes the path the way it stands in the event data. The closing quote is
    // part of the text searched for, so a longer path with the same beginning does not match.
    const std::string named = "\"file\":" + Json(file.string()).dump();
    // Returns the first match, so it suits a stream with a single run. After a second run over the
    // same file it would still give the frame of the first.
    for (auto at = seen.find("event:edit_inference_increment"); at != std::string::npos;
         at = seen.find("event:edit_inference_increment", at + 1)) {
        const auto frame = seen.substr(at, seen.find("\n\n", at) - at);
        if (frame.find(named) != std::string::npos) return frame;
    }
    return std::nullopt;
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so an engine
// that just read these sidecars would hang or fill its memory. The test asks for an error on those
// photos, normal results for the others, and a process that still ends on SIGTERM.
TEST_F(EditInferenceProcessTest, SidecarsThatAreNoFileFailTheirPhotoAndTheEngineStillStops) {
    const auto photos = shoot("hostile", 4);
    const auto sidecar = [](const fs::path& photo) {
        return fs::path(photo).replace_extension("xmp");
    };
    // A FIFO where a sidecar would be, a sidecar linked to /dev/zero, a FIFO named as a
    // photo in the list, and a photo reached through a relative link from another folder.
    ASSERT_EQ(::mkfifo(sidecar(photos[0]).c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", sidecar(photos[1]));
    const fs::path fifo = photos[0].parent_path() / "IMG_0900.dng";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_directories(dir_ / "linked");
    const fs::path linked = dir_ / "linked" / "IMG_0004.dng";
    // A relative target is resolved from the folder of the link, so this leads from "linked" to
    // the fourth photo in "hostile". The request names only the link, not the photo itself.
    fs::create_symlink("../hostile/IMG_0004.dng", linked);
    auto stream = events();
    const Json style = {{"style_id", style_.to_hyphenated()},
                        {"sharelink_id", sharelink_.to_hyphenated()},
                        {"camera_raw", true}};
    const auto started =
        post("/edit/infer", request({photos[0], photos[1], fifo, photos[2], linked}, style).dump());
    ASSERT_EQ(started.status, 202u) << started.body;
    const auto seen = stream->read_until("event:edit_inference_completed", 120s);
    ASSERT_TRUE(seen) << child_->log();
    // The three refusals come as the photos are taken, before the others are inferred: the
    // stream's order says so, however long a loaded machine takes to begin.
    const auto increment_at = [&](const fs::path& file) {
        const auto frame = increment_of(*seen, file);
        return frame ? seen->find(*frame) : std::string::npos;
    };
    // Six pairs, three refusals against two results. The order within either group is left open.
    for (const auto& refused : {photos[0], photos[1], fifo}) {
        for (const auto& inferred : {photos[2], linked})
            EXPECT_LT(increment_at(refused), increment_at(inferred)) << refused << *seen;
    }
    const struct {
        fs::path file;
        std::string error;  // empty: inferred and written
    } expected[] = {
        {photos[0], "is not a regular file"},
        {photos[1], "is a symbolic link"},
        {fifo, "is not a photo file"},
        {photos[2], ""},
        {linked, ""},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file.string());
        const auto frame = increment_of(*seen, e.file);
        ASSERT_TRUE(frame) << *seen;
        if (e.error.empty()) {
            EXPECT_NE(frame->find("\"inference_succeeded\":true"), std::string::npos) << *frame;
        } else {
            EXPECT_NE(frame->find("\"inference_succeeded\":false"), std::string::npos) << *frame;
            // The event names the step that failed; the engine's log line, the cause.
            const auto log = child_->log();
            // The search runs on one copy of the log, so the position stays right while the engine
            // goes on logging. The path and its colon tie the line to this photo.
            const auto line =
                log.find(fmt::format("Failed to infer edit parameters for {}:", e.file.string()));
            ASSERT_NE(line, std::string::npos) << log;
            // Cut at the end of the line, so that a cause logged for another photo cannot satisfy
            // the check.
            EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(e.error),
                      std::string::npos)
                << log.substr(line, log.find('\n', line) - line);
        }
    }
    // The photo behind the relative link got its sidecar beside the link.
    const auto tags = xmp::testing::exiftool_read(sidecar(linked));
    EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
    // Both refused sidecars must still be what they were. Replacing either with a regular file
    // would also lose the link or the FIFO, which these type checks would show.
    EXPECT_TRUE(fs::is_fifo(sidecar(photos[0])));
    EXPECT_TRUE(fs::is_symlink(sidecar(photos[1])));
    EXPECT_EQ(fs::read_symlink(sidecar(photos[1])), "/dev/zero");

    // The image-id lookup reads past the FIFO, and refuses paths that are no plain absolute
    // path with a 400 naming the item.
    const Json lookup = {photos[0].string(), photos[2].string()};
    // The third photo has an id to find only because the run above wrote its sidecar, so this part
    // depends on that one. The first photo, with the FIFO, is left out of the answer while the
    // request as a whole succeeds.
    const auto ids = post("/edit/tavo_core_image_ids", lookup.dump());
    ASSERT_EQ(ids.status, 200u) << ids.body;
    const auto found = Json::parse(ids.body);
    EXPECT_FALSE(found.contains(photos[0].string())) << ids.body;
    EXPECT_TRUE(found.contains(photos[2].string())) << ids.body;
    const struct {
        Json body;
        std::string message;
    } refused[] = {
        {Json{photos[2].string(), "shoot/IMG_0001.dng"}, "`[1]` is not an absolute path"},
        {Json{photos[2].string() + std::string(1, '\0') + ".dng"},
         "`[0]` contains a control or invisible character"},
    };
    for (const auto& r : refused) {
        const auto reply = post("/edit/tavo_core_image_ids", r.body.dump());
        EXPECT_EQ(reply.status, 400u) << reply.body;
        EXPECT_NE(reply.body.find(r.message), std::string::npos) << reply.body;
    }

    // And the engine ends as it always does.
    ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
    // A thread stuck in a read of the FIFO or the device could keep the process from ending within
    // this time.
    EXPECT_TRUE(child_->exited(15s)) << child_->log();
}

// A sidecar in the form the engine writes: `lines` under one property of the Description,
// each at the depth the engine's writer gives an array item, so that a rewrite is about the
// size of the file it rewrites.
std::string bounded_sidecar(const std::string& attributes, const std::string& property,
                            const std::string& array, const std::string& items) {
    // With an empty `property` the array element is left out and only the attributes remain. The
    // dc and acme prefixes are declared either way, so the attributes and arrays the callers pass
    // need no declarations of their own.
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n  <rdf:Description "
           "rdf:about=\"\"\n    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n    "
           "xmlns:acme=\"http://acme.example/ns/1.0/\"" +
           attributes + ">\n" +
           (property.empty() ? std::string()
                             : "   <" + property + ">\n    <rdf:" + array + ">\n" + items +
                                   "    </rdf:" + array + ">\n   </" + property + ">\n") +
           "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>";
}

// `count` distinct property attributes.
std::string many_properties(std::size_t count) {
    // Each attribute begins with its own line break, as it is appended straight after the last
    // namespace declaration. The names run from p0 to p{count-1}.
    std::string attributes;
    for (std::size_t i = 0; i < count; ++i)
        attributes += fmt::format("\n   acme:p{}=\"value {}\"", i, i);
    return bounded_sidecar(attributes, "", "", "");
}

// An array whose items make the file `bytes` long: keywords, or one caption in many languages.
std::string sized_array(std::size_t bytes, bool languages) {
    // The same document without items, built to measure the fixed part, so the loop can work with
    // the size of the whole file.
    const std::string empty =
        bounded_sidecar("", languages ? "acme:Note" : "dc:subject", languages ? "Alt" : "Bag", "");
    std::string items;
    // Stops at the first item that reaches `bytes`, so the file is at least that long and over by
    // less than one item. The first keyword line has 32 bytes: if 10 are still needed, it ends 22
    // over. Asking for the limit plus one is thus sure to pass it.
    for (std::size_t i = 0; empty.size() + items.size() < bytes; ++i) {
        items += languages
                     ? fmt::format("     <rdf:li xml:lang=\"x-l{}\">caption {}</rdf:li>\n", i, i)
                     : fmt::format("     <rdf:li>keyword {}</rdf:li>\n", i);
    }
    return bounded_sidecar("", languages ? "acme:Note" : "dc:subject", languages ? "Alt" : "Bag",
                           items);
}

// Each bound is tried from both sides, a little below and just past it. The sidecars below it must
// come back complete with the new settings, and those past it must fail with the file unchanged.
// The stop at the end is tried with the large files again.
TEST_F(EditInferenceProcessTest, SidecarsAtTheBoundsAreRewrittenAndPastThemFailUntouched) {
    // Room for what an inference adds: its develop settings and this system's own values.
    constexpr std::size_t kRoomProperties = 64;
    // 16384 bytes. The item by which sized_array may overshoot comes out of this room too.
    constexpr std::size_t kRoomBytes = 16 << 10;
    // The property message is built from the constant, but the byte message spells out 2 MiB, so a
    // change of the byte limit has to be followed here by hand.
    const struct {
        const char* name;
        std::string sidecar;
        std::string error;  // empty: rewritten
    } cases[] = {
        {"many properties", many_properties(xmp::kMaxSidecarProperties - kRoomProperties), ""},
        {"one property too many", many_properties(xmp::kMaxSidecarProperties + 1),
         fmt::format("names more than {} properties", xmp::kMaxSidecarProperties)},
        {"many languages", sized_array(xmp::kMaxSidecarBytes - kRoomBytes, true), ""},
        {"languages past the bytes", sized_array(xmp::kMaxSidecarBytes + 1, true),
         "is larger than 2 MiB"},
        {"many keywords", sized_array(xmp::kMaxSidecarBytes - kRoomBytes, false), ""},
        {"keywords past the bytes", sized_array(xmp::kMaxSidecarBytes + 1, false),
         "is larger than 2 MiB"},
    };
    // One photo per case: photos[i] gets the sidecar of cases[i], and the loops below rely on that
    // pairing.
    const auto photos = shoot("bounds", static_cast<int>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        xmp::testing::write_file(fs::path(photos[i]).replace_extension("xmp"), cases[i].sidecar);
    auto stream = events();
    const Json style = {{"style_id", style_.to_hyphenated()},
                        {"sharelink_id", sharelink_.to_hyphenated()},
                        {"camera_raw", true}};
    const auto started = post("/edit/infer", request(photos, style).dump());
    ASSERT_EQ(started.status, 202u) << started.body;
    const auto seen = stream->read_until("event:edit_inference_completed", 120s);
    ASSERT_TRUE(seen) << child_->log();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path sidecar = fs::path(photos[i]).replace_extension("xmp");
        const auto frame = increment_of(*seen, photos[i]);
        ASSERT_TRUE(frame) << *seen;
        if (c.error.empty()) {
            EXPECT_NE(frame->find("\"inference_succeeded\":true"), std::string::npos) << *frame;
            const auto tags = xmp::testing::exiftool_read(sidecar);
            EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
            const std::string before = c.sidecar;
            // Every value of the file is there still (exiftool lists the first thousand
            // items of an array only).
            const std::string written = xmp::testing::read_file(sidecar);
            // The array cases are checked on the written text and the property case through
            // exiftool, so the two kinds part here.
            if (std::string_view(c.name) != "many properties") {
                const bool keywords = std::string_view(c.name) == "many keywords";
                const std::string item = keywords ? "<rdf:li>" : "<rdf:li xml:lang";
                const std::string open = keywords ? "<dc:subject>" : "<acme:Note>";
                // Starts at the property's opening tag, and the count below stops at its closing
                // one. Other arrays in the file, such as a tone curve, also use rdf:li items and
                // would spoil the count.
                const std::string after = written.substr(written.find(open));
                EXPECT_EQ(count_of(after.substr(0, after.find("</" + open.substr(1))), item),
                          count_of(before, item));
                // The last item, taken up to its line break, must be in the result as well.
                // Together with the equal count this shows that the end of the list was not cut
                // off or altered.
                const auto last = before.rfind(item);
                EXPECT_NE(after.find(before.substr(last, before.find('\n', last) - last)),
                          std::string::npos);
            } else {
                // Names start at p0, so the last is one less than the count. exiftool puts the
                // first letter of a tag in upper case, hence P where the file has p.
                EXPECT_EQ(
                    tags[fmt::format("XMP-acme:P{}",
                                     xmp::kMaxSidecarProperties - kRoomProperties - 1)],
                    fmt::format("value {}", xmp::kMaxSidecarProperties - kRoomProperties - 1));
            }
        } else {
            // The photo fails with the bound it passed, and its file is as it was.
            EXPECT_NE(frame->find("\"inference_succeeded\":false"), std::string::npos) << *frame;
            // Here the cause is looked for in the event itself, unlike the refusals by file type,
            // whose cause is looked for in the log.
            EXPECT_NE(frame->find(c.error), std::string::npos) << *frame;
            EXPECT_EQ(xmp::testing::read_file(sidecar), c.sidecar);
        }
    }

    // The largest sidecars being read when the engine is told to stop: it still ends.
    for (std::size_t i : {0u, 2u, 4u})
        xmp::testing::write_file(fs::path(photos[i]).replace_extension("xmp"), cases[i].sidecar);
    // Sidecars 0, 2 and 4 were rewritten by the first run and have just been put back to their
    // original text. The others were left unchanged, so the second run starts from the same six
    // files as the first.
    const auto restarted = post("/edit/infer", request(photos, style).dump());
    ASSERT_EQ(restarted.status, 202u) << restarted.body;
    // Sent right after the 202 without waiting for an event, so that the stop meets the run at its
    // beginning.
    ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
    EXPECT_TRUE(child_->exited(15s)) << child_->log();
}

// The engine is held after it has written a sidecar's temporary file and is killed there. The next
// engine must remove that file and must not turn it into a sidecar.
TEST_F(EditInferenceProcessTest, AKillInTheWritingPassLeavesNoTemporaryOnceTheEngineIsBack) {
    const auto start = [&](bool hold) {
        child_ = std::make_unique<engine::testing::EngineChild>(dir_);
        // Only the first engine gets the hold; the second must run through freely.
        if (hold) child_->add_env("TAVO_AI_TEST_HOLD=inference_sidecar_temporary_written");
        ASSERT_TRUE(child_->start(program_, {"--dng-converter", TAVO_DNG_CONVERT_BINARY}));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << child_->log();
    };
    child_.reset();
    start(true);
    if (HasFatalFailure()) return;
    const auto photos = shoot("cut", 2);
    const fs::path folder = photos[0].parent_path();
    const Json style = {{"style_id", style_.to_hyphenated()},
                        {"sharelink_id", sharelink_.to_hyphenated()},
                        {"camera_raw", true}};
    ASSERT_EQ(post("/edit/infer", request(photos, style).dump()).status, 202u);
    // Looks in the photos' own folder, where the temporary lies beside the sidecar it is meant
    // for. The mark is searched for inside the name because more text follows it.
    const auto temporaries = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().find(".xmp.tmp-") != std::string::npos)
                out.push_back(e.path());
        return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (child_->log().find("held at inference_sidecar_temporary_written") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // The loop also ends when the time is up, so the log is checked again before the test goes on.
    ASSERT_NE(child_->log().find("held at inference_sidecar_temporary_written"), std::string::npos)
        << child_->log();
    // One, although two photos were sent: the writing is held at the first.
    ASSERT_EQ(temporaries().size(), 1u);
    ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
    ASSERT_TRUE(child_->exited(10s));
    // Still there after the kill, so its removal later on is the work of the second engine.
    ASSERT_EQ(temporaries().size(), 1u);

    // The new engine gets no word of the photos' folder from the test, so it has to find the
    // temporary by what the first run left on disk.
    start(false);
    if (HasFatalFailure()) return;
    const auto swept = std::chrono::steady_clock::now() + 30s;
    while ((!temporaries().empty() ||
            child_->log().find("sidecar write temporaries") == std::string::npos) &&
           std::chrono::steady_clock::now() < swept)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(temporaries().empty()) << child_->log();
    EXPECT_NE(child_->log().find("sidecar write temporaries"), std::string::npos) << child_->log();
    for (const auto& photo : photos) EXPECT_TRUE(fs::is_regular_file(photo)) << photo;
    // The kill came before the first photo's sidecar had its final name, and the sweep deletes the
    // temporary without finishing the write.
    EXPECT_FALSE(fs::exists(fs::path(photos[0]).replace_extension("xmp")));
}

// Covers two ways in which a run yields nothing: it is cancelled right after it was accepted, or
// it is refused because the request has no styles.
TEST_F(EditInferenceProcessTest, ACancelledRunWritesNothingAndEmptyStylesAreRefused) {
    // A long list, so that the run is still going when the cancel request arrives.
    const auto photos = shoot("many", 60);
    auto stream = events();
    const Json style = {{"style_id", style_.to_hyphenated()},
                        {"sharelink_id", sharelink_.to_hyphenated()}};
    ASSERT_EQ(post("/edit/infer", request(photos, style).dump()).status, 202u);
    const auto cancelled = post("/edit/cancel_inference", "");
    EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
    // The first cancel has already used up the run, so a second one finds nothing to cancel,
    // without any wait for the completed event in between.
    EXPECT_EQ(post("/edit/cancel_inference", "").status, 404u);
    // A cancelled run also ends with a completed event. The test waits for it before it looks for
    // sidecars, since a photo still in work could otherwise be written after the check.
    const auto seen = stream->read_until("event:edit_inference_completed", 300s);
    ASSERT_TRUE(seen) << child_->log();
    const auto tail = seen->substr(seen->rfind("event:edit_inference_completed"));
    const auto frame_end = stream->read_until("\n\n", 5s);
    EXPECT_EQ(count_of(*seen, "event:edit_inference_progress"), 0u);
    for (const auto& photo : photos)
        EXPECT_FALSE(fs::exists(fs::path(photo).replace_extension("xmp"))) << photo;

    const auto empty = post("/edit/infer", R"({"files":[],"online":false,"styles":[]})");
    EXPECT_EQ(empty.status, 400u) << empty.body;
    // The reply carries both the step that failed and, in the next check, the cause.
    EXPECT_NE(empty.body.find("Failed to start edit parameter inference task"), std::string::npos)
        << empty.body;
    EXPECT_NE(empty.body.find("No styles provided for edit inference"), std::string::npos)
        << empty.body;
    (void)tail;
    (void)frame_end;
}

}  // namespace
}  // namespace tavo::engine::edit_inference_process_test
