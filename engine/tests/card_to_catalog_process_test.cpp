// The engine's second half as a photographer meets it, on the engine program run as a child
// process: a card in camera layout (JPEG photos, RAW+JPEG pairs, XMP sidecars and a file that
// is no photo) imported into a new project with one backup root; a learned style applied to
// its RAW photos, written as sidecars other programs read; a styled preview; the edits sent
// to the catalog editor through its plug-in (a peer that long-polls the bridge routes); the
// editor's catalog on a drive browsed and found again by a preset assembly. The engine is
// killed in the middle of the import and of the inference and started again: the import
// resumes and the inference is run again, and nothing is lost, copied twice or left half
// written under its final name. The cloud and edit services are a loopback fake, so nothing
// leaves the machine.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/operators/image_list_buffer.hpp"
#include "engine/tests/catalog_previews.hpp"
#include "engine/tests/edit_fixtures.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "ml/model_delivery/verifier.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"
#include "xmp/tests/test_support.hpp"
#include "xmp/tests/xmp_oracle.hpp"
#include "zivivuzev/plugin_files.hpp"

namespace tavo::engine::card_to_catalog_process_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using testing::query_escape;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr auto kWait = 180s;  // a sanitizer build on a busy machine
constexpr int kJpegOnly = 10;
constexpr int kPairs = 10;
constexpr const char* kRoll = "100TAVO0";
const Headers kJsonApi{{"Content-Type", "application/vnd.api+json"}};
const Headers kJsonBody{{"Content-Type", "application/json"}};
// The front-end's sign-in, which the edit routes ask for.
const Headers kSignedIn{{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};

std::string sha256_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    ml::model_delivery::Sha256 hash;
    std::vector<char> chunk(1 << 16);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        hash.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    return ml::model_delivery::hex_digest(hash.finish());
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

template <typename F>
bool within(std::chrono::seconds limit, F condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The photo files and sidecars below `root` (hidden files and names of other extensions,
// such as a copy's temporary name, left out): name -> SHA-256, with the number of files.
struct Tree {
    std::multimap<std::string, std::string> files;
    [[nodiscard]] std::multiset<std::string> digests() const {
        std::multiset<std::string> out;
        for (const auto& [name, digest] : files) out.insert(digest);
        return out;
    }
};
Tree tree_of(const fs::path& root) {
    Tree out;
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto name = entry.path().filename().string();
        const auto ext = lower(entry.path().extension().string());
        if (name.starts_with('.') || (ext != ".jpg" && ext != ".dng" && ext != ".xmp")) continue;
        out.files.emplace(name, sha256_of(entry.path()));
    }
    return out;
}

// An engine event stream on its own connection.
class Events {
  public:
    explicit Events(std::uint16_t port) : client_(port) {
        client_.write(
            raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", port)}}, ""));
        opened_ = client_.read_until("\r\n\r\n", 10s).has_value();
    }
    [[nodiscard]] bool opened() const { return opened_; }
    // The stream so far once it holds `n` copies of `needle`; nothing after `timeout`.
    std::optional<std::string> until(std::string_view needle, std::size_t n = 1,
                                     std::chrono::seconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto data = client_.read_until(needle, 1ms);
            if (data && count_of(*data, std::string(needle)) >= n) return data;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            (void)client_.read_until("\x01 not in any stream", 100ms);
        }
    }
    // The stream so far once an event named `event` arrived whose data holds `text`: its own
    // frame, never another event's that happens to name the same words.
    std::optional<std::string> event(std::string_view event, std::string_view text = {},
                                     std::chrono::seconds timeout = kWait) {
        return http::testing::read_event(
            client_, event,
            [&](std::string_view data) { return data.find(text) != std::string_view::npos; },
            timeout);
    }

  private:
    Client client_;
    bool opened_ = false;
};

// The data records of the events named `event` in a stream, in order.
std::vector<Json> records(const std::string& stream, const std::string& event) {
    std::vector<Json> out;
    const std::string tag = "event:" + event + "\n";
    for (auto at = stream.find(tag); at != std::string::npos; at = stream.find(tag, at + 1)) {
        const auto data = stream.find("data:", at) + 5;
        out.push_back(
            Json::parse(stream.substr(data, stream.find('\n', data) - data), nullptr, false));
    }
    return out;
}

class CardToCatalogProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resolved, since the engine reports the paths it found resolved and the test
        // compares them with its own, whatever spelling TMPDIR has.
        dir_ = fs::canonical(fs::temp_directory_path()) /
               ("tavo-card-to-catalog-" + base::Uuid::new_v4().to_simple());
        home_ = dir_ / "home";
        card_ = dir_ / "card";
        project_ = dir_ / "Projects" / "Wedding";
        destination_ = project_ / "card-1";
        backup_ = dir_ / "backup";
        drive_ = dir_ / "drive";
        for (const auto& d : {home_, card_, destination_, backup_, drive_, dir_ / "lrc"})
            fs::create_directories(d);
        prepare_program();
        // The learned style's packed model in the edit workspace's model cache.
        testing::write_packed_style(home_ / "edit", style_, sharelink_, TAVO_TEST_MODELS_DIR);
        write_card();
        // Something of the photographer's already at the destination under a card photo's
        // name: the import must leave it as it is.
        occupant_ = destination_ / "IMG_0001.JPG";
        std::ofstream(occupant_) << "an earlier photo of the same name";
        occupant_digest_ = sha256_of(occupant_);

        // The photo editor's catalog, with its previews, on a drive of its own when this
        // machine lets the test mount one in a mount namespace of the engine; otherwise in
        // the home folder, where the assembly's home search looks.
        mounted_drive_ = mount_namespace_works();
        const fs::path catalog_folder = mounted_drive_ ? drive_ : home_ / "Pictures";
        fs::create_directories(catalog_folder);
        catalog_ = rurerizivo::testing::write_wedding_catalog(catalog_folder);
        testing::write_preview_cache(catalog_folder);
    }
    void TearDown() override {
        engine_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The program hard-linked into a folder of its own with its bundled models beside it
    // (the rotation model the style needs and the cluster embedding of the post-processor),
    // and the script that starts it in a mount namespace with the drive mounted.
    void prepare_program() {
        program_ = testing::program_with_edit_models(dir_ / "bin", TAVO_ENGINE_BINARY,
                                                     TAVO_TEST_MODELS_DIR);
        launcher_ = dir_ / "bin" / "with-drive";
        std::ofstream(launcher_) << "#!/bin/sh\n"
                                    "exec unshare -m sh -c 'mount --bind \"$0\" \"$0\" && exec "
                                    "\"$@\"' \""
                                 << drive_.string() << "\" \"" << program_.string()
                                 << "\" \"$@\"\n";
        fs::permissions(launcher_, fs::perms::owner_all);
    }

    static bool mount_namespace_works() {
        const fs::path probe =
            fs::temp_directory_path() / ("tavo-mount-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(probe);
        const auto command = fmt::format(
            "unshare -m sh -c 'mount --bind \"{0}\" \"{0}\"' >/dev/null 2>&1", probe.string());
        const bool works = std::system(command.c_str()) == 0;
        fs::remove_all(probe);
        return works;
    }

    // DCIM/100TAVO0: JPEG photos with rating sidecars, RAW+JPEG pairs (every other one with
    // another program's sidecar) and a file with a photo's name that is no photo. The JPEGs
    // carry a megabyte of trailing data, as large camera JPEGs do, so that the import takes
    // long enough to be killed in its middle.
    void write_card() {
        const fs::path roll = card_ / "DCIM" / kRoll;
        fs::create_directories(roll);
        fs::create_directories(card_ / "MISC");
        std::ofstream(card_ / "MISC" / "AUTPRINT.MRK") << "[HDR]\n";
        auto jpeg =
            jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
        const auto tail = jaypeg::testing::noise(1 << 20, 7);
        jpeg.insert(jpeg.end(), tail.begin(), tail.end());
        const auto write = [](const fs::path& path, const std::vector<std::uint8_t>& bytes,
                              std::uint8_t mark) {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            out.put(static_cast<char>(mark));  // every photo's bytes its own
        };
        for (int n = 1; n <= kJpegOnly + kPairs; ++n) {
            const auto stem = roll / fmt::format("IMG_{:04}", n);
            write(stem.string() + ".JPG", jpeg, static_cast<std::uint8_t>(n));
            if (n <= kJpegOnly) {
                xmp::testing::write_file(stem.string() + ".xmp",
                                         xmp::testing::xmp_doc("xmp:Rating=\"3\""));
                continue;
            }
            libraw::testing::DngLayout layout;
            layout.raw_width = 320;
            layout.raw_height = 240;
            jaypeg::PixelImage preview{
                std::vector<std::uint8_t>(300 * 200 * 3, static_cast<std::uint8_t>(40 + n * 5)),
                std::nullopt, 300, 200, 3};
            layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 85).into_result();
            layout.jpeg_width = 300;
            layout.jpeg_height = 200;
            layout.date_time_original = fmt::format("2024:06:01 15:{:02}:00", n);
            libraw::testing::write_file(stem.string() + ".DNG",
                                        libraw::testing::make_dng(layout).bytes);
            if (n % 2 == 1) {
                const auto foreign = xmp::testing::xmp_doc(
                    fmt::format("xmp:Rating=\"{}\" crs:Temperature=\"3000\"", n % 5));
                xmp::testing::write_file(stem.string() + ".xmp", foreign);
                foreign_sidecars_[fmt::format("IMG_{:04}", n)] = foreign;
            }
        }
        unreadable_ = roll / "IMG_0099.JPG";
        std::ofstream(unreadable_) << "this card sector could not be read";
    }

    // Starts the engine (in its mount namespace when the drive can be mounted) against the
    // fake cloud and edit services; its port. `hold` names the places where its jobs stop
    // and wait, so that a kill finds them there.
    std::uint16_t start_engine(const std::string& hold = {}) {
        engine_.reset();
        engine_ = std::make_unique<testing::EngineChild>(home_);
        engine_->set_log_filter("info");
        if (!hold.empty()) engine_->add_env("TAVO_AI_TEST_HOLD=" + hold);
        const std::vector<std::string> args = {
            "--dng-converter",    TAVO_DNG_CONVERT_BINARY,    "--cloud-base-url",
            services_.base_url(), "--edit-services-base-url", services_.base_url() + "/"};
        EXPECT_TRUE(engine_->start((mounted_drive_ ? launcher_ : program_).string(), args));
        const auto port = engine_->wait_listening();
        EXPECT_TRUE(port) << "the engine never listened:\n" << engine_->log();
        port_ = port.value_or(0);
        return port_;
    }

    // Whether the engine's log says a job stopped at `place` within the wait.
    bool held_at(const std::string& place) {
        return within(kWait,
                      [&] { return engine_->log().find("held at " + place) != std::string::npos; });
    }

    void kill_engine() {
        ASSERT_EQ(::kill(engine_->pid(), SIGKILL), 0);
        ASSERT_TRUE(engine_->exited(30s));
    }

    http::testing::Response send(const std::string& method, const std::string& target,
                                 const Headers& headers = {}, const std::string& body = {}) {
        Client client(port_);
        return client.request(method, target, headers, body);
    }

    // The import request for every listed photo, into the new project with the style as its
    // primary style.
    Json import_request(const Json& listing) const {
        Json assets = Json::array();
        for (const auto& a : listing["data"])
            assets.push_back({{"type", "asset"}, {"id", a["id"]}});
        Json included = listing["data"];
        for (const auto& f : listing["included"]) included.push_back(f);
        included.push_back({{"type", "project"},
                            {"id", project_id_},
                            {"attributes",
                             {{"name", "Wedding"},
                              {"path", project_.string()},
                              {"generate_previews", false},
                              {"primary_style",
                               {{"style_id", style_.to_hyphenated()},
                                {"model_id", sharelink_.to_hyphenated()}}}}}});
        return {{"data",
                 {{"type", "ingest"},
                  {"id", ingestion_id_},
                  {"attributes",
                   {{"source", card_.string()},
                    {"destination", destination_.string()},
                    {"backup_destinations", {backup_.string()}},
                    {"copy_duplicates", false},
                    {"flatten", true}}},
                  {"relationships",
                   {{"project", {{"data", {{"type", "project"}, {"id", project_id_}}}}},
                    {"assets", {{"data", assets}}}}}}},
                {"included", included}};
    }

    // The card's photo files and sidecars, as they must land in the project and the backup.
    Tree card_tree() const { return tree_of(card_ / "DCIM"); }
    // The project folder without the photographer's earlier file.
    Tree project_tree() const {
        Tree project = tree_of(destination_);
        for (auto it = project.files.begin(); it != project.files.end();) {
            if (it->second == occupant_digest_)
                it = project.files.erase(it);
            else
                ++it;
        }
        return project;
    }

    // Every copied file under a card file's name holds that file's bytes; a copy still being
    // written may only be under another name.
    void expect_no_half_written_file(const Tree& at) const {
        const auto card = card_tree().digests();
        for (const auto& [name, digest] : at.files)
            EXPECT_TRUE(card.contains(digest)) << name << " is not byte-identical to a card file";
    }

    // The project's DNG files.
    std::vector<fs::path> raw_photos() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(destination_))
            if (entry.path().extension() == ".DNG") out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    Json inference_request(const std::vector<fs::path>& photos,
                           std::optional<std::string> snapshot) const {
        Json body = {{"style_id", style_.to_hyphenated()},
                     {"sharelink_id", sharelink_.to_hyphenated()},
                     {"online", false}};
        if (snapshot)
            body["snapshot_info"] = {{"name", *snapshot}};
        else
            body["camera_raw"] = true;
        body["files"] = Json::array();
        for (const auto& p : photos) body["files"].push_back(p.string());
        return body;
    }

    // One long poll of the plug-in peer with the catalog it has open.
    Json heartbeat(const fs::path& open_catalog, std::optional<double> progress = std::nullopt,
                   int timeout = 10) {
        Json state = {{"timestamp", 1700000000},
                      {"lr_version", "13.3"},
                      {"current_catalog", open_catalog.string()},
                      {"module", "Library"},
                      {"hash", zivivuzev::plugin_hash()}};
        if (progress) state["progress"] = *progress;
        const auto poll = send("POST", fmt::format("/zivivuzev/heartbeat?timeout={}", timeout),
                               kJsonBody, state.dump());
        EXPECT_EQ(poll.status, 200u) << poll.body;
        return Json::parse(poll.body, nullptr, false);
    }

    void import_with_a_kill();
    void infer_with_a_kill();
    void styled_preview();
    void edits_to_the_catalog_editor();
    void catalog_and_assembly();

    fs::path dir_, home_, card_, project_, destination_, backup_, drive_;
    fs::path program_, launcher_, catalog_, occupant_, unreadable_;
    std::string occupant_digest_;
    std::map<std::string, std::string> foreign_sidecars_;  // stem -> the card's sidecar
    bool mounted_drive_ = false;
    base::Uuid style_ = base::Uuid::new_v4();
    base::Uuid sharelink_ = base::Uuid::new_v4();
    std::string project_id_ = base::Uuid::new_v4().to_simple();
    std::string ingestion_id_ = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloud services_;
    std::unique_ptr<testing::EngineChild> engine_;
    std::uint16_t port_ = 0;
};

void CardToCatalogProcessTest::import_with_a_kill() {
    ASSERT_NE(start_engine("ingest_asset_copied"), 0);
    const auto listed = send("GET", "/ingest/list?_path=" + query_escape(card_.string()));
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const auto listing = Json::parse(listed.body);
    ASSERT_EQ(listing["data"].size(), std::size_t{kJpegOnly + kPairs + 1}) << listed.body;

    // The file that is no photo is reported when its details are asked for.
    Json unreadable;
    for (const auto& a : listing["data"])
        if (a["attributes"].value("path", "") == (unreadable_.parent_path() / "IMG_0099").string())
            unreadable = a;
    ASSERT_FALSE(unreadable.is_null()) << listed.body;
    Json own_files = Json::array();
    for (const auto& f : listing["included"])
        if (f["relationships"]["asset"]["data"]["id"] == unreadable["id"]) own_files.push_back(f);
    const auto thumb =
        send("GET", "/ingest/thumb?_asset=" +
                        query_escape(Json{{"data", unreadable}, {"included", own_files}}.dump()));
    EXPECT_GE(thumb.status, 400u) << thumb.body;
    EXPECT_NE(thumb.body.find("errors"), std::string::npos) << thumb.body;

    Events events(port_);
    ASSERT_TRUE(events.opened());
    const auto started = send("POST", "/ingest?_check_available_space=true", kJsonApi,
                              import_request(listing).dump());
    ASSERT_EQ(started.status, 201u) << started.body;

    // Killed once the first photo is in, with the import held before the next.
    ASSERT_TRUE(events.event("project_asset_added")) << engine_->log();
    ASSERT_TRUE(held_at("ingest_asset_copied")) << engine_->log();
    const auto killed = engine_->pid();
    ASSERT_NO_FATAL_FAILURE(kill_engine());
    const auto at_kill = project_tree();
    EXPECT_LT(at_kill.files.size(), card_tree().files.size()) << "the import ended before the kill";
    expect_no_half_written_file(at_kill);
    expect_no_half_written_file(tree_of(backup_));
    // Whatever copy the kill cut short is under its hidden temporary name; the test leaves
    // one of its own for a photo not copied yet, as the killed engine would have.
    const auto last_photo = fmt::format("IMG_{:04}.JPG", kJpegOnly + kPairs);
    ASSERT_EQ(at_kill.files.count(last_photo), 0u);
    std::ofstream(destination_ / fmt::format(".{}.part-{}-0123456789ab", last_photo, killed))
        << "half a photo";

    // Started again, the import is listed as incomplete and resumed to the end. This
    // engine's inference, next, holds once every photo is inferred.
    ASSERT_NE(start_engine("inference_items_inferred"), 0);
    const auto incomplete = send("GET", "/ingest/incomplete");
    ASSERT_EQ(incomplete.status, 200u) << incomplete.body;
    ASSERT_EQ(Json::parse(incomplete.body)["data"].size(), 1u) << incomplete.body;
    Events resumed_events(port_);
    ASSERT_TRUE(resumed_events.opened());
    const auto resumed = send("GET", "/ingest/" + project_id_ + "/resume");
    ASSERT_EQ(resumed.status, 202u) << resumed.body;
    const auto stream = resumed_events.event("ingest_status_changed", R"("status":"Complete")");
    ASSERT_TRUE(stream) << engine_->log();

    // Every card file byte-identical, exactly once, in the project and in the backup; the
    // earlier file untouched.
    const auto card = card_tree().digests();
    EXPECT_TRUE(within(kWait, [&] { return tree_of(backup_).digests() == card; }))
        << engine_->log();
    EXPECT_EQ(project_tree().digests(), card);
    EXPECT_EQ(sha256_of(occupant_), occupant_digest_);
    EXPECT_EQ(tree_of(destination_).files.size(), card.size() + 1);
    const auto backed_up = resumed_events.until("ingest_backup_status_changed");
    ASSERT_TRUE(backed_up) << engine_->log();
    EXPECT_EQ(Json::parse(send("GET", "/ingest/incomplete").body)["data"], Json::array());
    // The killed run's unfinished copies are gone from both places.
    for (const auto& root : {destination_, backup_})
        for (const auto& entry : fs::recursive_directory_iterator(root))
            EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
                << entry.path();

    // The project's scan picks up every photo.
    std::set<std::string> expected;
    for (const auto& entry : fs::directory_iterator(destination_)) {
        const auto ext = lower(entry.path().extension().string());
        if (ext == ".jpg" || ext == ".dng")
            expected.insert((entry.path().parent_path() / entry.path().stem()).string());
    }
    std::set<std::string> scanned;
    ASSERT_TRUE(within(kWait,
                       [&] {
                           const auto assets = send("GET", "/projects/" + project_id_ + "/assets");
                           if (assets.status != 200u) return false;
                           scanned.clear();
                           const auto document = Json::parse(assets.body, nullptr, false);
                           if (!document.is_object()) return false;
                           for (const auto& a : document["data"])
                               scanned.insert(a["attributes"].value("path", ""));
                           return scanned == expected;
                       }))
        << fmt::format("{}", fmt::join(scanned, "\n")) << engine_->log();
}

void CardToCatalogProcessTest::infer_with_a_kill() {
    const auto photos = raw_photos();
    ASSERT_EQ(photos.size(), std::size_t{kPairs});
    {
        Events events(port_);
        ASSERT_TRUE(events.opened());
        const auto started =
            send("POST", "/edit/infer", kSignedIn, inference_request(photos, std::nullopt).dump());
        ASSERT_EQ(started.status, 202u) << started.body;
        ASSERT_TRUE(events.until("event:edit_inference_increment")) << engine_->log();
    }
    // Killed with every photo inferred and no sidecar written yet.
    ASSERT_TRUE(held_at("inference_items_inferred")) << engine_->log();
    ASSERT_NO_FATAL_FAILURE(kill_engine());
    // Whatever sidecar the killed run left is whole: the card's own or the style's.
    std::size_t styled = 0;
    for (const auto& photo : photos) {
        const auto sidecar = fs::path(photo).replace_extension("xmp");
        if (!fs::exists(sidecar)) continue;
        const auto text = xmp::testing::read_file(sidecar);
        EXPECT_NE(text.find("</x:xmpmeta>"), std::string::npos) << sidecar << ":\n" << text;
        if (text.find(style_.to_hyphenated()) != std::string::npos) ++styled;
    }
    EXPECT_LT(styled, photos.size()) << "the inference ended before the kill";

    // Run again on a new engine, to the end.
    ASSERT_NE(start_engine(), 0);
    Events events(port_);
    ASSERT_TRUE(events.opened());
    const auto started =
        send("POST", "/edit/infer", kSignedIn, inference_request(photos, std::nullopt).dump());
    ASSERT_EQ(started.status, 202u) << started.body;
    const auto seen = events.until("event:edit_inference_completed");
    ASSERT_TRUE(seen) << engine_->log();
    EXPECT_EQ(count_of(*seen, "event:edit_inference_increment"), std::size_t{kPairs}) << *seen;
    for (const auto& photo : photos) {
        SCOPED_TRACE(photo.string());
        auto tags = xmp::testing::exiftool_read(fs::path(photo).replace_extension("xmp"),
                                                xmp::testing::ExiftoolForm::Structures);
        EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
        EXPECT_EQ(tags["XMP-crs:Tint"], 150);
        EXPECT_EQ(tags["XMP-tavo_core:StyleId"], style_.to_hyphenated());
        // The card's own sidecar is kept beside it, as it came from the card.
        const auto stem = photo.stem().string();
        if (const auto it = foreign_sidecars_.find(stem); it != foreign_sidecars_.end()) {
            EXPECT_EQ(xmp::testing::read_file(photo.parent_path() / (stem + ".backup.xmp")),
                      it->second);
        }
    }

    // A snapshot of the style on top, for the catalog editor.
    const auto snapshot =
        send("POST", "/edit/infer", kSignedIn, inference_request(photos, "Wedding").dump());
    ASSERT_EQ(snapshot.status, 202u) << snapshot.body;
    ASSERT_TRUE(events.until("event:edit_inference_completed", 2)) << engine_->log();
    for (const auto& photo : photos) {
        SCOPED_TRACE(photo.string());
        auto tags = xmp::testing::exiftool_read(fs::path(photo).replace_extension("xmp"),
                                                xmp::testing::ExiftoolForm::Structures);
        ASSERT_TRUE(tags["XMP-crss:SavedSettings"].is_array()) << tags.dump(1);
        EXPECT_EQ(tags["XMP-crss:SavedSettings"][0].value("Name", ""), "Wedding (via TavoCore )");
    }
}

void CardToCatalogProcessTest::styled_preview() {
    const auto listed = send("GET", "/projects/" + project_id_ + "/assets");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    std::string asset;
    const auto raw = (destination_ / fmt::format("IMG_{:04}", kJpegOnly + 1)).string();
    const auto assets = Json::parse(listed.body);
    for (const auto& a : assets["data"])
        if (a["attributes"].value("path", "") == raw) asset = a.value("id", "");
    ASSERT_FALSE(asset.empty()) << listed.body;
    const auto asset_id = base::Uuid::parse(asset);
    ASSERT_TRUE(asset_id.ok()) << asset;
    const auto project_id = base::Uuid::parse(project_id_);
    ASSERT_TRUE(project_id.ok());
    const auto target =
        fmt::format("/projects/{}/assets/{}/preview?style_id={}", project_id->to_hyphenated(),
                    asset_id->to_hyphenated(), style_.to_hyphenated());

    Events events(port_);
    ASSERT_TRUE(events.opened());
    const auto first = send("GET", target);
    EXPECT_EQ(first.status, 202u) << first.body;
    // The project's own events name the style too, as its primary style: what is waited for
    // is this photo's preview event with the style, not the first text that names it.
    const std::string style = style_.to_hyphenated();
    bool announced = false;
    for (std::size_t n = 1; !announced; ++n) {
        const auto stream = events.until("event:asset_preview_generated", n);
        ASSERT_TRUE(stream) << engine_->log();
        for (const Json& record : records(*stream, "asset_preview_generated")) {
            if (!record.is_object()) continue;
            const Json meta = record.value("meta", Json::object());
            const Json data = record.value("data", Json::object());
            announced =
                announced || (meta.value("style_id", "") == style && data.value("id", "") == asset);
        }
    }
    const auto second = send("GET", target);
    EXPECT_EQ(second.status, 200u) << second.body;
    EXPECT_EQ(second.header("content-type"), "image/jpeg");
    ASSERT_GE(second.body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(second.body[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(second.body[1]), 0xD8);
}

void CardToCatalogProcessTest::edits_to_the_catalog_editor() {
    const auto photos = raw_photos();
    Events events(port_);
    ASSERT_TRUE(events.opened());

    // Reship: the snapshot read from each sidecar goes to the plug-in with its settings.
    Json items = Json::array();
    for (const auto& p : photos)
        items.push_back({{"file", p.string()}, {"snapshot_names", {"Wedding"}}});
    const auto reship = send("POST", "/edit/reship", kJsonBody, Json{{"items", items}}.dump());
    ASSERT_EQ(reship.status, 200u) << reship.body;
    const auto open_catalog = dir_ / "lrc" / "Catalog.lrcat";
    const auto command = heartbeat(open_catalog);
    ASSERT_EQ(command["type"], "Reship") << command << engine_->log();
    ASSERT_EQ(command["data"]["items"].size(), photos.size()) << command;
    for (const auto& item : command["data"]["items"]) {
        EXPECT_EQ(item["snapshot_name"], "Wedding (via TavoCore )") << item;
        EXPECT_EQ(item["settings"]["Temperature"], 7000) << item;
    }
    EXPECT_EQ(send("POST", "/zivivuzev/message", kJsonBody,
                   Json{{"id", command["id"]},
                        {"status", "completed"},
                        {"type", "Reship"},
                        {"data", {{"errors", Json::object()}}}}
                       .dump())
                  .status,
              200u);
    const auto reshipped = events.event("reship_progress", R"("state":"completed")");
    ASSERT_TRUE(reshipped) << engine_->log();
    const auto reship_records = records(*reshipped, "reship_progress");
    ASSERT_FALSE(reship_records.empty());
    EXPECT_EQ(reship_records.back()["data"]["attributes"]["processed"], photos.size());
    EXPECT_EQ(reship_records.back()["data"]["attributes"]["errors"], Json::object());

    // Apply-snapshots: the catalog the editor imported the project's RAW photos into; the
    // plug-in gets their image ids.
    rurerizivo::testing::load_small_catalog(open_catalog);
    std::string sql = "INSERT INTO AgLibraryImport VALUES (2, '2024-06-01T18:00:00Z', " +
                      std::to_string(photos.size()) + ");";
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const auto name = photos[i].filename().string();
        const auto size = fs::file_size(photos[i]);
        sql += fmt::format(
            "INSERT INTO AgLibraryFile VALUES ({0}, 'F{0}', 10, '{1}', 1.0, 'x:{1}:{2}');"
            "INSERT INTO Adobe_images (id_local, id_global, rootFile, fileFormat) VALUES "
            "({3}, 'IMG-{0}', {0}, 'DNG');"
            "INSERT INTO AgLibraryImportImage (import, image) VALUES (2, {3});",
            300 + i, name, size, 3000 + i);
        expected[fmt::format("IMG-{}", 300 + i)] = "Wedding (via TavoCore )";
    }
    rurerizivo::testing::run_sql(open_catalog, sql);
    Json files = Json::array();
    for (const auto& p : photos) files.push_back(p.string());
    const auto applying = send("POST", "/edit/apply_snapshots", kJsonBody,
                               Json{{"files", files},
                                    {"catalog_path", open_catalog.string()},
                                    {"snapshot_name", "Wedding"},
                                    {"wait_for_import", false}}
                                   .dump());
    ASSERT_EQ(applying.status, 200u) << applying.body;
    const auto apply = heartbeat(open_catalog);
    ASSERT_EQ(apply["type"], "ApplyImageSnapshots") << apply << engine_->log();
    std::map<std::string, std::string> applied;
    for (const auto& item : apply["data"]["items"])
        applied[item["image_uuid"].get<std::string>()] = item["snapshot_name"].get<std::string>();
    EXPECT_EQ(applied, expected);
    EXPECT_EQ(send("POST", "/zivivuzev/message", kJsonBody,
                   Json{{"id", apply["id"]},
                        {"status", "completed"},
                        {"type", "ApplyImageSnapshots"},
                        {"data", {{"errors", Json::object()}}}}
                       .dump())
                  .status,
              200u);
    const auto done = events.event("apply_snapshots_progress", R"("state":"completed")");
    ASSERT_TRUE(done) << engine_->log();
    const auto apply_records = records(*done, "apply_snapshots_progress");
    ASSERT_FALSE(apply_records.empty());
    EXPECT_EQ(apply_records.back()["data"]["attributes"]["state"], "completed");
    EXPECT_TRUE(apply_records.back()["data"]["attributes"]["error"].is_null())
        << apply_records.back();
}

void CardToCatalogProcessTest::catalog_and_assembly() {
    if (mounted_drive_) {
        // The drive list reports the mounted drive.
        const auto disks = send("GET", "/disk_info");
        ASSERT_EQ(disks.status, 200u) << disks.body;
        EXPECT_NE(disks.body.find(fmt::format(R"("mount_point":"{}/")", drive_.string())),
                  std::string::npos)
            << disks.body;
    }

    // The preset assembly walks the drive, finds the catalog and indexes it.
    {
        http::testing::WsClient ws(port_, "/edit/preset_assembly_ws");
        std::vector<Json> frames;
        for (;;) {
            auto frame = ws.read(60s);
            if (!frame) break;
            frames.push_back(Json::parse(*frame));
        }
        std::vector<std::string> types;
        for (const auto& f : frames) types.push_back(f["message"]["type"].get<std::string>());
        const auto first = [&](const std::string& type) -> const Json* {
            const auto at = std::find(types.begin(), types.end(), type);
            return at == types.end() ? nullptr
                                     : &frames[static_cast<std::size_t>(at - types.begin())];
        };
        const auto* found = first("LrcCatalogFound");
        ASSERT_NE(found, nullptr) << fmt::format("{}", fmt::join(types, " ")) << engine_->log();
        EXPECT_EQ((*found)["message"]["data"], catalog_.string());
        const auto* indexed = first("LrcCatalogIndexingComplete");
        ASSERT_NE(indexed, nullptr) << engine_->log();
        EXPECT_EQ((*indexed)["message"]["data"]["succeeded"], true) << *indexed;
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(types.back(), "End");
        EXPECT_TRUE(
            frames.back()["checkpoint_state"]["indexed_lrc_catalogs"].contains(catalog_.string()));
    }

    // Browsing it: the index built over HTTP, its folders and collections, and a folder's
    // thumbnail drawn from the editor's previews.
    const Json filter = Json::object();
    const auto build = send("POST", "/edit/lrcat/build_index", kJsonBody,
                            Json{{"lrcat_path", catalog_.string()},
                                 {"index_batch_id", "batch"},
                                 {"index_id", "index"},
                                 {"requested_at", 1.5},
                                 {"catalogs_image_count_filter_options", filter},
                                 {"catalogs_available_image_count_filter_options", filter},
                                 {"catalogs_edited_image_count_filter_options", filter},
                                 {"catalogs_exports_and_edited_image_count_filter_options", filter}}
                                .dump());
    ASSERT_EQ(build.status, 202u) << build.body;
    const fs::path index =
        rurerizivo::lrcat_index_folder(home_ / "edit" / "derived-data", catalog_) / "index.db";
    ASSERT_TRUE(within(60s, [&] { return fs::exists(index); })) << engine_->log();
    Json folders;
    ASSERT_TRUE(within(30s, [&] {
        const auto r = send("POST", "/edit/lrcat/folders", kJsonBody,
                            Json{{"lrcat_path", catalog_.string()}}.dump());
        folders = Json::parse(r.body, nullptr, false);
        return r.status == 200u && folders.is_array() && folders.size() == 2u;
    })) << folders;
    const auto collections =
        send("POST", "/edit/lrcat/collections", kJsonBody,
             Json{{"lrcat_path", catalog_.string()}, {"filters", filter}}.dump());
    ASSERT_EQ(collections.status, 200u) << collections.body;
    bool favourites = false;
    for (const auto& c : Json::parse(collections.body))
        favourites = favourites || c.value("name", "") == "Favourites";
    EXPECT_TRUE(favourites) << collections.body;
    const auto thumbnail =
        send("POST", "/edit/lrcat/folders/thumbnail", kJsonBody,
             Json{{"lrcat_path", catalog_.string()}, {"folder_ids", {10, 11}}}.dump());
    ASSERT_EQ(thumbnail.status, 200u) << thumbnail.body;
    const auto images = operators::read_image_list_buffer(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(thumbnail.body.data()), thumbnail.body.size()));
    ASSERT_TRUE(images.ok()) << images.error().chain();
    EXPECT_EQ(images->size(), 1u);
}

TEST_F(CardToCatalogProcessTest, ACardImportedStyledSentToTheCatalogEditorAndACatalogAssembled) {
    ASSERT_NO_FATAL_FAILURE(import_with_a_kill());
    ASSERT_NO_FATAL_FAILURE(infer_with_a_kill());
    ASSERT_NO_FATAL_FAILURE(styled_preview());
    ASSERT_NO_FATAL_FAILURE(edits_to_the_catalog_editor());
    ASSERT_NO_FATAL_FAILURE(catalog_and_assembly());
    EXPECT_TRUE(engine_->stop()) << engine_->log();
}

}  // namespace
}  // namespace tavo::engine::card_to_catalog_process_test
