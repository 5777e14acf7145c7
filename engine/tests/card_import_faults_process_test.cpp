// Card imports on the engine program run as a child process, tried the way a wedding
// assistant meets them: killed after "Complete" while the backup still copies, killed
// between a photo's two files, a second card of the same file names and sizes, two projects
// sharing a backup root, flattened folders whose names meet, and requests that must mean
// what they say ("Day 1", one photo named twice, a whole card of up to 120,000 photos, a link
// on the card), a photo rewritten while it is copied, and
// names of other Unicode forms. A kill always lands where the engine holds a copy for the test,
// never after a wait.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium/crypto_hash_sha256.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "os/tests/folding_volume.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using http::testing::read_event;
using nlohmann::json;
using testing::query_escape;

constexpr auto kWait = 120s;  // a sanitizer build on a busy machine
const std::vector<std::pair<std::string, std::string>> kJsonApi{
    {"Content-Type", "application/vnd.api+json"}};

class Engine : public testing::EngineChild {
  public:
    Engine(const fs::path& dir, const std::vector<std::string>& env) : EngineChild(dir) {
        for (const auto& e : env) add_env(e);
        start(TAVO_ENGINE_BINARY);
    }
};

// `size` bytes that no other call gives (the seed picks them).
std::string bytes_of(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The contents of the regular files below `root`, hidden temporaries left out.
std::multiset<std::string> contents(const fs::path& root) {
    std::multiset<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.path().filename().string().starts_with('.'))
            out.insert(read_file(e.path()));
    return out;
}

bool holds_all(const std::multiset<std::string>& have, const std::multiset<std::string>& want) {
    return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

// The names of the copies' temporaries below `root`.
std::vector<std::string> temporaries(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".part-") != std::string::npos)
            out.push_back(e.path().string());
    return out;
}

// The file names below `root`, by name.
std::multiset<std::string> names(const fs::path& root) {
    std::multiset<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(e.path().filename().string());
    return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

struct Options {
    std::string destination;
    std::vector<fs::path> backups;
    std::optional<fs::path> new_project;
    bool flatten = true;
    bool copy_duplicates = false;
};

class CardImportFaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-import-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::uint16_t listening(testing::EngineChild& engine) {
        const auto port = engine.wait_listening();
        EXPECT_TRUE(port) << "the engine never listened:\n" << engine.log();
        return port.value_or(0);
    }

    static json listing(std::uint16_t port, const fs::path& card) {
        const auto listed =
            Client(port).request("GET", "/ingest/list?_path=" + query_escape(card.string()));
        EXPECT_EQ(listed.status, 200u) << listed.body;
        return json::parse(listed.body);
    }

    // One ingestion resource taking `asset_ids` from the card at `card`.
    static json ingestion(const std::string& id, const std::string& project_id,
                          const fs::path& card, const Options& o, const json& asset_ids) {
        json backups = json::array();
        for (const auto& b : o.backups) backups.push_back(b.string());
        return {{"type", "ingest"},
                {"id", id},
                {"attributes",
                 {{"source", card.string()},
                  {"destination", o.destination},
                  {"backup_destinations", backups},
                  {"copy_duplicates", o.copy_duplicates},
                  {"flatten", o.flatten}}},
                {"relationships",
                 {{"project", {{"data", {{"type", "project"}, {"id", project_id}}}}},
                  {"assets", {{"data", asset_ids}}}}}};
    }

    static json request(const json& listed, const std::string& project_id, const fs::path& card,
                        const Options& o) {
        json ids = json::array();
        for (const auto& a : listed["data"]) ids.push_back({{"type", "asset"}, {"id", a["id"]}});
        json included = listed["data"];
        for (const auto& f : listed["included"]) included.push_back(f);
        if (o.new_project) {
            included.push_back({{"type", "project"},
                                {"id", project_id},
                                {"attributes",
                                 {{"name", "Wedding"},
                                  {"path", o.new_project->string()},
                                  {"generate_previews", false}}}});
        }
        return {{"data", ingestion(base::Uuid::new_v4().to_hyphenated(), project_id, card, o, ids)},
                {"included", included}};
    }

    static http::testing::Response post(std::uint16_t port, const json& body) {
        Client client(port);
        const std::string text = body.dump();
        client.write(raw_request("POST", "/ingest?_check_available_space=false",
                                 {{"Host", fmt::format("127.0.0.1:{}", port)},
                                  {"Content-Type", "application/vnd.api+json"},
                                  {"Content-Length", std::to_string(text.size())}},
                                 text));
        return client.read_response(kWait);
    }

    // A start of a project whose last import has just ended. Its rows go before its run has
    // ended, and a start in between is rightly refused as one while another runs: the start
    // is tried again until that run is over.
    static http::testing::Response post_after_the_last(std::uint16_t port, const json& body) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            auto answer = post(port, body);
            if (answer.status != 409u ||
                answer.body.find("An ingestion is already running for this project") ==
                    std::string::npos ||
                std::chrono::steady_clock::now() > deadline)
                return answer;
            std::this_thread::sleep_for(20ms);
        }
    }

    static json incomplete(std::uint16_t port) {
        const auto listed = Client(port).request("GET", "/ingest/incomplete");
        EXPECT_EQ(listed.status, 200u) << listed.body;
        return json::parse(listed.body)["data"];
    }

    // The import (and its backup) has ended: nothing of it is stored any more.
    static bool imported(std::uint16_t port) { return incomplete(port).empty(); }

    static std::size_t asset_count(std::uint16_t port, const std::string& project_id) {
        const auto listed = Client(port).request("GET", "/projects/" + project_id + "/assets");
        EXPECT_EQ(listed.status, 200u) << listed.body;
        return json::parse(listed.body)["data"].size();
    }

    static void kill_hard(testing::EngineChild& engine) {
        ASSERT_EQ(::kill(engine.pid(), SIGKILL), 0);
        ASSERT_TRUE(engine.exited(30s));
    }

    fs::path dir_;
};

// A kill after the project copy was announced complete, while the backup still copied:
// the import is listed as incomplete after the restart, and its resume completes the
// backup and removes the cut copy's temporary.
TEST_F(CardImportFaultsTest, AKillBeforeTheBackupEndsIsListedAndItsResumeCompletesTheBackup) {
    const fs::path card = dir_ / "card";
    const fs::path project = dir_ / "Wedding";
    const fs::path backup = dir_ / "backup";
    std::map<std::string, std::string> photos;
    for (int i = 1; i <= 12; ++i) {
        const auto name = fmt::format("IMG_{:04}.JPG", 30 + i);
        photos[name] = bytes_of(256 * 1024, static_cast<unsigned>(i));
        write_file(card / "DCIM" / "100CANON" / name, photos[name]);
    }
    fs::create_directories(backup);
    const std::string project_id = base::Uuid::new_v4().to_simple();
    {
        Engine engine(dir_ / "data", {"TAVO_AI_TEST_BACKUP_HOLD=IMG_0040.JPG"});
        const auto port = listening(engine);
        ASSERT_NE(port, 0);
        Client events(port);
        events.write(
            raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", port)}}, ""));
        ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));
        const auto started =
            post(port, request(listing(port, card), project_id, card,
                               {project.string(), {backup}, project, true, false}));
        ASSERT_EQ(started.status, 201u) << started.body;
        ASSERT_TRUE(read_event(
            events, "ingest_status_changed",
            [](std::string_view data) {
                return data.find(R"("status":"Complete")") != std::string_view::npos;
            },
            kWait))
            << engine.log();
        ASSERT_TRUE(wait_until([&] {
            return engine.log().find("Holding the backup copy") != std::string::npos;
        })) << engine.log();
        kill_hard(engine);
    }
    ASSERT_FALSE(temporaries(backup).empty()) << "the backup was not cut in a copy";

    Engine engine(dir_ / "data", {});
    const auto port = listening(engine);
    ASSERT_NE(port, 0);
    const auto listed = incomplete(port);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["attributes"].value("status", ""), "Interrupted");
    // The same card posted again is no new import: the answer names the unfinished one.
    const auto again = post(port, request(listing(port, card), project_id, card,
                                          {project.string(), {backup}, std::nullopt}));
    EXPECT_EQ(again.status, 409u) << again.body;
    EXPECT_NE(again.body.find(listed[0].value("id", "?")), std::string::npos) << again.body;
    const auto resumed = Client(port).request("GET", "/ingest/" + project_id + "/resume");
    ASSERT_EQ(resumed.status, 202u) << resumed.body;
    ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();

    for (const auto& root : {project, backup}) {
        for (const auto& [name, bytes] : photos) {
            ASSERT_TRUE(fs::exists(root / name)) << root / name;
            EXPECT_TRUE(read_file(root / name) == bytes) << root / name;
        }
        EXPECT_EQ(names(root).size(), photos.size()) << root;
        EXPECT_EQ(temporaries(root), std::vector<std::string>{}) << root;
    }
    EXPECT_EQ(asset_count(port, project_id), photos.size());
}

// With copy_duplicates set, a kill between a photo's two files (one in place, the other
// half written): the resume finishes that photo under the names it had chosen, as one photo,
// and the half-written temporary goes.
TEST_F(CardImportFaultsTest, AKillBetweenAPhotosTwoFilesResumesThePhotoUnderItsNames) {
    const fs::path card = dir_ / "card";
    const fs::path project = dir_ / "Wedding";
    std::map<std::string, std::string> files{
        {"IMG_0040.JPG", bytes_of(64 * 1024, 1)},
        {"IMG_0041.JPG", bytes_of(96 * 1024, 2)},
        {"IMG_0041.CR2", bytes_of(3 * 1024 * 1024, 3)},
    };
    for (const auto& [name, bytes] : files) write_file(card / "DCIM" / "100CANON" / name, bytes);
    const std::string project_id = base::Uuid::new_v4().to_simple();
    {
        // The listing's order of IMG_0041's files decides which is copied second: that one
        // is held, the first is then in place.
        Engine lister(dir_ / "lister", {});
        const auto port = listening(lister);
        ASSERT_NE(port, 0);
        const auto listed = listing(port, card);
        std::string second;
        for (const auto& f : listed["included"]) {
            const fs::path p = f["attributes"].value("path", "");
            if (p.stem() == "IMG_0041") second = p.filename().string();
        }
        ASSERT_FALSE(second.empty()) << listed.dump();
        ASSERT_TRUE(lister.stop());

        Engine engine(dir_ / "data", {"TAVO_AI_TEST_IMPORT_HOLD=" + second});
        const auto engine_port = listening(engine);
        ASSERT_NE(engine_port, 0);
        const auto started =
            post(engine_port, request(listing(engine_port, card), project_id, card,
                                      {project.string(), {}, project, true, true}));
        ASSERT_EQ(started.status, 201u) << started.body;
        ASSERT_TRUE(wait_until([&] {
            return engine.log().find("Holding the copy") != std::string::npos;
        })) << engine.log();
        kill_hard(engine);
    }
    ASSERT_FALSE(temporaries(project).empty()) << "the copy was not cut";

    Engine engine(dir_ / "data", {});
    const auto port = listening(engine);
    ASSERT_NE(port, 0);
    const auto resumed = Client(port).request("GET", "/ingest/" + project_id + "/resume");
    ASSERT_EQ(resumed.status, 202u) << resumed.body;
    ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();

    std::multiset<std::string> want;
    for (const auto& [name, bytes] : files) {
        want.insert(name);
        EXPECT_TRUE(read_file(project / name) == bytes) << name;
    }
    EXPECT_EQ(names(project), want);
    EXPECT_EQ(temporaries(project), std::vector<std::string>{});
    EXPECT_EQ(asset_count(port, project_id), 2u);
}

// Files of the same names and sizes but other bytes: a second shooter's card into the same
// project and backup root, another project sharing that backup root, and two folders of one
// card flattened into one, whose JPEG also meets the other folder's RAW by its stem. Every
// photo arrives whole, in the project and in the backup.
TEST_F(CardImportFaultsTest, FilesOfTheSameNamesAndSizesAreKeptByTheirBytes) {
    const fs::path backup = dir_ / "backup";
    fs::create_directories(backup);
    const auto card = [&](const std::string& label, unsigned seed) {
        const fs::path root = dir_ / label;
        for (int i = 1; i <= 5; ++i)
            write_file(root / "DCIM" / "100CANON" / fmt::format("IMG_{:04}.JPG", i),
                       bytes_of(48 * 1024, seed + static_cast<unsigned>(i)));
        return root;
    };
    const fs::path first = card("first", 100);
    const fs::path second = card("second", 200);
    const fs::path third = card("third", 300);
    const fs::path wedding = dir_ / "Wedding";
    const fs::path other = dir_ / "Other wedding";

    Engine engine(dir_ / "data", {});
    const auto port = listening(engine);
    ASSERT_NE(port, 0);
    const std::string wedding_id = base::Uuid::new_v4().to_simple();
    const std::string other_id = base::Uuid::new_v4().to_simple();
    const struct {
        fs::path card;
        std::string project_id;
        Options options;
    } imports[] = {
        {first, wedding_id, {wedding.string(), {backup}, wedding}},
        {second, wedding_id, {wedding.string(), {backup}, std::nullopt}},
        {third, other_id, {other.string(), {backup}, other}},
    };
    for (const auto& i : imports) {
        const auto started = post_after_the_last(
            port, request(listing(port, i.card), i.project_id, i.card, i.options));
        ASSERT_EQ(started.status, 201u) << started.body;
        ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();
    }
    const auto first_photos = contents(first);
    const auto second_photos = contents(second);
    const auto third_photos = contents(third);
    EXPECT_TRUE(holds_all(contents(wedding), first_photos));
    EXPECT_TRUE(holds_all(contents(wedding), second_photos));
    EXPECT_TRUE(holds_all(contents(other), third_photos));
    EXPECT_EQ(asset_count(port, wedding_id), 10u);
    EXPECT_EQ(asset_count(port, other_id), 5u);
    auto everything = first_photos;
    everything.insert(second_photos.begin(), second_photos.end());
    everything.insert(third_photos.begin(), third_photos.end());
    // Compared whole, not printed: the photos are random bytes.
    EXPECT_TRUE(contents(backup) == everything)
        << contents(backup).size() << " files in the backup root, " << everything.size()
        << " photos on the cards";
    // The other wedding's photos found their names taken in the backup root: each one that
    // is stored under another name is written down there with the project's file it holds.
    {
        std::ifstream record(backup / ".tavo-backup-names.jsonl");
        std::set<std::string> photos;
        for (std::string line; std::getline(record, line);) {
            const auto entry = json::parse(line);
            const fs::path photo = entry["photo"].get<std::string>();
            EXPECT_EQ(photo.parent_path(), other) << line;
            EXPECT_EQ(read_file(backup / entry["stored_as"].get<std::string>()), read_file(photo))
                << line;
            photos.insert(photo.filename());
        }
        EXPECT_EQ(photos.size(), 5u);
    }

    // Two folders of one card flattened: IMG_0001.JPG in both, of one size and other bytes;
    // a RAW IMG_0002.CR2 in one and a JPEG IMG_0002.JPG in the other.
    const fs::path folders = dir_ / "folders";
    write_file(folders / "DCIM" / "100CANON" / "IMG_0001.JPG", bytes_of(40 * 1024, 1));
    write_file(folders / "DCIM" / "101CANON" / "IMG_0001.JPG", bytes_of(40 * 1024, 2));
    write_file(folders / "DCIM" / "100CANON" / "IMG_0002.CR2", bytes_of(90 * 1024, 3));
    write_file(folders / "DCIM" / "101CANON" / "IMG_0002.JPG", bytes_of(30 * 1024, 4));
    const fs::path flat = dir_ / "Flat";
    const std::string flat_id = base::Uuid::new_v4().to_simple();
    const auto listed = listing(port, folders);
    ASSERT_EQ(listed["data"].size(), 4u) << listed.dump();
    const auto started = post(port, request(listed, flat_id, folders, {flat.string(), {}, flat}));
    ASSERT_EQ(started.status, 201u) << started.body;
    ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();
    EXPECT_TRUE(holds_all(contents(flat), contents(folders)));
    EXPECT_EQ(asset_count(port, flat_id), 4u);
}

// A project and a backup root on a volume that folds case and refuses RENAME_NOREPLACE
// (an exFAT drive through FUSE; TAVO_TEST_EXFAT_DIR may name a folder on one): photos whose
// names differ only in case, and two imports at once of cards of the same names into one
// backup root, each round ending with every card file in its project and in the backup.
TEST_F(CardImportFaultsTest, OnAVolumeThatFoldsCaseEveryPhotoArrivesOnBothDrives) {
    os::testing::FoldingVolume volume(dir_ / "scratch");
    if (!volume.root()) GTEST_SKIP() << "no exFAT volume: " << volume.why_not();
    const fs::path exfat = *volume.root();
    fs::create_directories(exfat / "backup");
    fs::create_directories(exfat / "shared");
    Engine engine(dir_ / "data", {});
    const auto port = listening(engine);
    ASSERT_NE(port, 0);
    constexpr int kRounds = 20;
    unsigned seed = 1;

    std::multiset<std::string> backed_up;
    for (int round = 0; round < kRounds; ++round) {
        const fs::path card = dir_ / fmt::format("twins-{}", round);
        for (const auto* name : {"IMG_0001.JPG", "img_0001.jpg", "Img_0001.Jpg", "IMG_0002.JPG",
                                 "img_0002.JPG", "IMG_0003.CR3", "img_0003.cr3"})
            write_file(card / "DCIM" / "100CANON" / name, bytes_of(8 * 1024, seed++));
        write_file(card / "DCIM" / "101CANON" / "IMG_0001.JPG", bytes_of(8 * 1024, seed++));
        const fs::path project = exfat / fmt::format("Wedding {}", round);
        const std::string project_id = base::Uuid::new_v4().to_simple();
        const auto listed = listing(port, card);
        ASSERT_EQ(listed["data"].size(), 8u) << listed.dump();
        const auto started = post(port, request(listed, project_id, card,
                                                {project.string(), {exfat / "backup"}, project}));
        ASSERT_EQ(started.status, 201u) << started.body;
        ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();
        const auto photos = contents(card);
        backed_up.insert(photos.begin(), photos.end());
        EXPECT_TRUE(holds_all(contents(project), photos)) << "round " << round;
        EXPECT_EQ(asset_count(port, project_id), 8u) << "round " << round;
        EXPECT_EQ(contents(exfat / "backup"), backed_up) << "round " << round;
        EXPECT_TRUE(temporaries(exfat).empty());
    }

    std::multiset<std::string> shared;
    for (int round = 0; round < kRounds; ++round) {
        struct Import {
            fs::path card;
            fs::path project;
            std::string project_id;
        };
        std::vector<Import> imports;
        for (const char* shooter : {"first", "second"}) {
            const fs::path card = dir_ / fmt::format("{}-{}", shooter, round);
            for (int i = 1; i <= 16; ++i)
                write_file(card / "DCIM" / "100CANON" / fmt::format("IMG_{:04}.JPG", i),
                           bytes_of(8 * 1024, seed++));
            imports.push_back({card, exfat / fmt::format("{} shooter {}", shooter, round),
                               base::Uuid::new_v4().to_simple()});
        }
        std::vector<json> bodies;
        for (const auto& i : imports)
            bodies.push_back(request(listing(port, i.card), i.project_id, i.card,
                                     {i.project.string(), {exfat / "shared"}, i.project}));
        for (const auto& body : bodies) {
            const auto started = post(port, body);
            ASSERT_EQ(started.status, 201u) << started.body;
        }
        ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();
        for (const auto& i : imports) {
            const auto photos = contents(i.card);
            shared.insert(photos.begin(), photos.end());
            EXPECT_TRUE(holds_all(contents(i.project), photos)) << "round " << round;
            EXPECT_EQ(asset_count(port, i.project_id), 16u) << "round " << round;
        }
        EXPECT_EQ(contents(exfat / "shared"), shared)
            << "round " << round << ": " << contents(exfat / "shared").size() << " of "
            << shared.size() << " files in the shared backup root";
        EXPECT_TRUE(temporaries(exfat).empty());
    }
}

// Names that differ only by their Unicode form (é written as one letter, NFC, or as e and
// its accent, NFD) and by case, on a card imported into a project with a backup root, on
// ext4 and on exFAT through FUSE, which keeps the two forms apart and folds the case of
// each. Every card file arrives in both places, under its own name wherever the volume keeps
// the names apart, and under a name of its own with a suffix only where the volume takes two
// names as one.
TEST_F(CardImportFaultsTest, NamesOfOtherUnicodeFormsAreKeptApartAsTheirVolumeKeepsThem) {
    const std::string nfc = "Caf\xc3\xa9.JPG";
    const std::string nfd = "Cafe\xcc\x81.JPG";
    const std::string nfd_upper = "CAFE\xcc\x81.JPG";
    const std::string nfd_upper_suffixed = "CAFE\xcc\x81_1.JPG";
    const std::string nfd_suffixed = "Cafe\xcc\x81_1.JPG";
    os::testing::FoldingVolume volume(dir_ / "scratch");
    if (!volume.root()) GTEST_SKIP() << "no exFAT volume: " << volume.why_not();
    const fs::path exfat = *volume.root();
    Engine engine(dir_ / "data", {});
    const auto port = listening(engine);
    ASSERT_NE(port, 0);
    const struct {
        const char* volume;
        fs::path root;
        bool folds_case;
    } volumes[] = {{"ext4", dir_ / "ext4", false}, {"a volume folding case", exfat, true}};
    unsigned seed = 100;
    for (const auto& v : volumes) {
        const fs::path card = dir_ / fmt::format("card-{}", seed);
        for (const auto& name : {nfc, nfd, nfd_upper, std::string("IMG_0001.JPG")})
            write_file(card / "DCIM" / "100CANON" / name, bytes_of(8 * 1024, seed++));
        const fs::path project = v.root / "Wedding";
        const fs::path backup = v.root / "backup";
        fs::create_directories(backup);
        const std::string project_id = base::Uuid::new_v4().to_simple();
        const auto listed = listing(port, card);
        ASSERT_EQ(listed["data"].size(), 4u) << listed.dump();
        const auto started =
            post(port, request(listed, project_id, card, {project.string(), {backup}, project}));
        ASSERT_EQ(started.status, 201u) << started.body;
        ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();
        EXPECT_EQ(asset_count(port, project_id), 4u) << v.volume;
        for (const auto& root : {project, backup}) {
            EXPECT_EQ(contents(root), contents(card)) << v.volume << ": " << root;
            const auto got = names(root);
            EXPECT_EQ(got.count(nfc), 1u) << v.volume << ": " << root;
            EXPECT_EQ(got.count("IMG_0001.JPG"), 1u) << v.volume << ": " << root;
            if (!v.folds_case) {
                EXPECT_EQ(got, names(card)) << v.volume << ": " << root;
            } else {
                // The two NFD names fold to one: one of them takes a suffix.
                const bool upper_kept = got.count(nfd_upper) == 1 && got.count(nfd_suffixed) == 1;
                const bool lower_kept = got.count(nfd) == 1 && got.count(nfd_upper_suffixed) == 1;
                EXPECT_TRUE(upper_kept || lower_kept) << v.volume << ": " << root;
            }
            EXPECT_TRUE(temporaries(root).empty()) << v.volume << ": " << root;
        }
    }
}

std::string sha256_of(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex;
    for (const unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

// The SHA-256 of each regular file below `root`, hidden files left out.
std::multiset<std::string> sha256s(const fs::path& root) {
    std::multiset<std::string> out;
    for (const auto& bytes : contents(root)) out.insert(sha256_of(bytes));
    return out;
}

// A second mount point of a folder for a test, as root: `mount --bind` (`fuse` clear) or a
// FUSE view of it through bindfs, as one share mounted at two places. Unmounted when it goes.
class SecondMount {
  public:
    SecondMount(const fs::path& folder, const fs::path& at, bool fuse) : at_(at) {
        fs::create_directories(at);
        if (::geteuid() != 0 && !fuse) {
            why_not_ = "a bind mount needs root";
            return;
        }
        const std::string command =
            fmt::format("{} '{}' '{}' >/dev/null 2>&1", fuse ? "bindfs" : "mount --bind",
                        folder.string(), at.string());
        if (std::system(command.c_str()) != 0) {
            why_not_ = fmt::format("`{}` failed", command);
            return;
        }
        mounted_ = true;
    }
    ~SecondMount() {
        if (!mounted_) return;
        const std::string at = at_.string();
        if (std::system(fmt::format("umount '{}' >/dev/null 2>&1", at).c_str()) != 0)
            (void)std::system(fmt::format("umount -l '{}' >/dev/null 2>&1", at).c_str());
    }
    SecondMount(const SecondMount&) = delete;
    SecondMount& operator=(const SecondMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }

  private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_not_;
};

// Two imports at once whose two projects lie in one folder reached two ways (by two
// spellings, through a link, through a bind mount, through a FUSE view of the folder, or by
// one spelling from two engine programs with libraries of their own), or whose backup roots
// are one folder reached two ways (two spellings, a bind mount), on exFAT through FUSE (no
// hard links, folding case), on NTFS through lowntfs-3g with ignore_case (hard links, folding
// case, names listed in lower case) and on ext4 seen through bindfs. Each file's name in that
// folder is taken once, however the folder was reached: every round, every photo of both
// cards is in the shared folder and in its own other root, byte for byte, and neither import
// ends while one of its files is missing.
TEST_F(CardImportFaultsTest, TwoImportsIntoOneFolderNamedTwoWaysBothArriveWhole) {
    using Kind = os::testing::FoldingVolume::Kind;
    os::testing::FoldingVolume exfat_volume(dir_ / "scratch-exfat", Kind::ExFat);
    if (!exfat_volume.root()) GTEST_SKIP() << "no exFAT volume: " << exfat_volume.why_not();
    os::testing::FoldingVolume ntfs_volume(dir_ / "scratch-ntfs", Kind::NtfsIgnoringCase);
    // Every engine of the test, as every program of one user, has one runtime folder.
    const fs::path runtime = dir_ / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const std::string runtime_env = "XDG_RUNTIME_DIR=" + runtime.string();
    Engine engine(dir_ / "data", {runtime_env});
    Engine other_engine(dir_ / "other-data", {runtime_env});
    const auto port = listening(engine);
    const auto other_port = listening(other_engine);
    ASSERT_NE(port, 0);
    ASSERT_NE(other_port, 0);

    struct Volume {
        std::string name;
        fs::path root;
    };
    std::vector<Volume> volumes{{"exFAT", *exfat_volume.root()}};
    if (ntfs_volume.root())
        volumes.push_back({"NTFS ignoring case", *ntfs_volume.root()});
    else
        ADD_FAILURE() << "no NTFS volume: " << ntfs_volume.why_not();
    // Mounted after the volumes, so unmounted before them.
    std::vector<std::unique_ptr<SecondMount>> mounts;
    std::map<std::string, fs::path> bound;  // a volume's folder "bound", seen again
    for (const auto& v : volumes) {
        fs::create_directories(v.root / "bound");
        const fs::path at = dir_ / ("bound-" + std::to_string(bound.size()));
        mounts.push_back(std::make_unique<SecondMount>(v.root / "bound", at, false));
        // Only root can bind a folder: another user's run leaves those ways out, saying so.
        if (::geteuid() == 0) ASSERT_TRUE(mounts.back()->mounted()) << mounts.back()->why_not();
        if (mounts.back()->mounted())
            bound[v.name] = at;
        else
            std::cout << "Left out: " << v.name << " through a bind mount ("
                      << mounts.back()->why_not() << ")\n";
    }
    const fs::path ext4 = dir_ / "ext4";
    fs::create_directories(ext4);
    const fs::path view = dir_ / "ext4-view";
    mounts.push_back(std::make_unique<SecondMount>(ext4, view, true));
    const bool viewed = mounts.back()->mounted();
    if (!viewed) ADD_FAILURE() << "no FUSE view of an ext4 folder: " << mounts.back()->why_not();

    const fs::path link = dir_ / "drive";
    fs::create_symlink(volumes.front().root, link);
    struct Roots {
        fs::path first_project, second_project, first_backup, second_backup;
    };
    struct Way {
        std::string way;
        std::function<Roots(int)> roots;
        bool shared_project;
        bool other_engine = false;  // the second import is the other engine's
    };
    std::vector<Way> ways;
    const auto own_backups = [&](const std::string& tag, int r) {
        return std::pair(dir_ / fmt::format("backup-{}-a-{}", tag, r),
                         dir_ / fmt::format("backup-{}-b-{}", tag, r));
    };
    for (const auto& v : volumes) {
        const fs::path root = v.root;
        const bool binds = bound.contains(v.name);
        const fs::path seen = binds ? bound[v.name] : fs::path();
        const std::string tag = std::to_string(ways.size());
        ways.push_back({v.name + ": one project folder by two spellings",
                        [=](int r) {
                            const auto [a, b] = own_backups(tag + "s", r);
                            return Roots{root / fmt::format("Wedding {}", r),
                                         root / fmt::format("WEDDING {}", r), a, b};
                        },
                        true});
        if (&v == &volumes.front())
            ways.push_back({v.name + ": one project folder, once through a link",
                            [=](int r) {
                                const auto [a, b] = own_backups(tag + "l", r);
                                return Roots{root / fmt::format("Party {}", r),
                                             link / fmt::format("Party {}", r), a, b};
                            },
                            true});
        if (binds)
            ways.push_back({v.name + ": one project folder, once through a bind mount",
                            [=](int r) {
                                const auto [a, b] = own_backups(tag + "m", r);
                                return Roots{root / "bound" / fmt::format("Reception {}", r),
                                             seen / fmt::format("Reception {}", r), a, b};
                            },
                            true});
        ways.push_back({v.name + ": one project folder by one spelling, from two engines",
                        [=](int r) {
                            const auto [a, b] = own_backups(tag + "e", r);
                            return Roots{root / fmt::format("Studio {}", r),
                                         root / fmt::format("Studio {}", r), a, b};
                        },
                        true, true});
        ways.push_back(
            {v.name + ": one backup root by two spellings",
             [=](int r) {
                 return Roots{root / fmt::format("first {}", r), root / fmt::format("second {}", r),
                              root / fmt::format("r{}", r), root / fmt::format("R{}", r)};
             },
             false});
        if (binds)
            ways.push_back({v.name + ": one backup root, once through a bind mount",
                            [=](int r) {
                                return Roots{root / fmt::format("third {}", r),
                                             root / fmt::format("fourth {}", r),
                                             root / "bound" / fmt::format("b{}", r),
                                             seen / fmt::format("b{}", r)};
                            },
                            false});
    }
    if (viewed)
        ways.push_back({"ext4: one project folder, once through a FUSE view of it",
                        [=](int r) {
                            const auto [a, b] = own_backups("v", r);
                            return Roots{ext4 / fmt::format("Ceremony {}", r),
                                         view / fmt::format("Ceremony {}", r), a, b};
                        },
                        true});

    constexpr int kRounds = 20;
    unsigned seed = 5000;
    for (const auto& way : ways) {
        for (int round = 0; round < kRounds; ++round) {
            const Roots roots = way.roots(round);
            fs::create_directories(roots.first_backup);
            struct Import {
                fs::path card, project, backup;
                std::string project_id;
                std::uint16_t port;
            };
            std::vector<Import> imports;
            for (const char* shooter : {"first", "second"}) {
                const fs::path card = dir_ / fmt::format("{}-{}-{}", shooter, seed, round);
                for (int i = 1; i <= 16; ++i)
                    write_file(card / "DCIM" / "100CANON" / fmt::format("IMG_{:04}.JPG", i),
                               bytes_of(8 * 1024, seed++));
                const bool first = imports.empty();
                imports.push_back({card, first ? roots.first_project : roots.second_project,
                                   first ? roots.first_backup : roots.second_backup,
                                   base::Uuid::new_v4().to_simple(),
                                   first || !way.other_engine ? port : other_port});
            }
            std::vector<json> bodies;
            for (const auto& i : imports)
                bodies.push_back(request(listing(i.port, i.card), i.project_id, i.card,
                                         {i.project.string(), {i.backup}, i.project}));
            std::vector<std::thread> posts;
            std::vector<unsigned> statuses(bodies.size(), 0);
            for (std::size_t k = 0; k < bodies.size(); ++k)
                posts.emplace_back(
                    [&, k] { statuses[k] = post(imports[k].port, bodies[k]).status; });
            for (auto& t : posts) t.join();
            for (const auto status : statuses) ASSERT_EQ(status, 201u) << way.way;
            ASSERT_TRUE(wait_until([&] { return imported(port) && imported(other_port); }))
                << way.way << engine.log() << other_engine.log();

            const auto label = fmt::format("{}, round {}", way.way, round);
            auto both = sha256s(imports[0].card);
            const auto second = sha256s(imports[1].card);
            both.insert(second.begin(), second.end());
            for (const auto& i : imports) {
                // Two projects over one folder: each may also take in the other's photos
                // once it scans the folder.
                if (way.shared_project)
                    EXPECT_GE(asset_count(i.port, i.project_id), 16u) << label;
                else
                    EXPECT_EQ(asset_count(i.port, i.project_id), 16u) << label;
                const auto& own = way.shared_project ? i.backup : i.project;
                EXPECT_TRUE(sha256s(own) == sha256s(i.card)) << label << ": " << own;
            }
            const auto& shared = way.shared_project ? imports[0].project : imports[0].backup;
            const auto found = sha256s(shared);
            EXPECT_TRUE(found == both)
                << label << ": " << found.size() << " of " << both.size() << " files in " << shared;
            for (const auto& v : volumes) EXPECT_TRUE(temporaries(v.root).empty()) << label;
            EXPECT_TRUE(temporaries(ext4).empty()) << label;
        }
    }
}

// NTFS through lowntfs-3g with ignore_case lists every name in lower case: the photos an
// import put there as "IMG_0001.JPG" and "IMG_0001.CR3" are listed as "img_0001.jpg" and
// "img_0001.cr3". The import, its scan and a rescan keep one asset a photo, under the names
// the import gave them.
TEST_F(CardImportFaultsTest, AListingInLowerCaseKeepsOneAssetAPhoto) {
    os::testing::FoldingVolume volume(dir_ / "scratch",
                                      os::testing::FoldingVolume::Kind::NtfsIgnoringCase);
    ASSERT_TRUE(volume.root()) << "no NTFS volume: " << volume.why_not();
    const fs::path card = dir_ / "card";
    unsigned seed = 900;
    for (const auto* name : {"IMG_0001.JPG", "IMG_0001.CR3", "IMG_0002.JPG", "Img_0003.Jpg"})
        write_file(card / "DCIM" / "100CANON" / name, bytes_of(8 * 1024, seed++));
    const fs::path project = *volume.root() / "Wedding";
    Engine engine(dir_ / "data", {});
    const auto port = listening(engine);
    ASSERT_NE(port, 0);
    const std::string project_id = base::Uuid::new_v4().to_simple();
    const auto listed = listing(port, card);
    ASSERT_EQ(listed["data"].size(), 3u) << listed.dump();
    const auto started = post(
        port, request(listed, project_id, card, {project.string(), {dir_ / "backup"}, project}));
    ASSERT_EQ(started.status, 201u) << started.body;
    ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();
    // Scans that ended, whichever way: these photos are no images, so their metadata fails.
    const auto scans = [&] {
        const std::string log = engine.log();
        std::size_t n = 0;
        for (const auto& ended :
             {"Completed scan for project " + project_id, "Scan failed for project " + project_id})
            for (auto at = log.find(ended); at != std::string::npos; at = log.find(ended, at + 1))
                ++n;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return scans() >= 1; })) << engine.log();
    EXPECT_EQ(asset_count(port, project_id), 3u) << "after the import";
    const auto before = scans();
    const auto rescan = Client(port).request("PATCH", "/projects/" + project_id + "/rescan");
    ASSERT_EQ(rescan.status, 204u) << rescan.body;
    ASSERT_TRUE(wait_until([&] { return scans() > before; })) << engine.log();
    EXPECT_EQ(asset_count(port, project_id), 3u) << "after a rescan";
    EXPECT_TRUE(sha256s(project) == sha256s(card));
}

// A photo whose name the destination refuses (a ":" on exFAT, a Vietnamese letter on FAT
// through fusefat) fails alone, with the volume's reason, and the import goes on: the other
// photos arrive in the project and the backup, and the import ends instead of stopping at
// that photo. Where the backup root refuses it, the backup ends "CompletedWithErrors" and the
// import is not left to resume.
TEST_F(CardImportFaultsTest, AFileTheDestinationRefusesByNameFailsAlone) {
    using Kind = os::testing::FoldingVolume::Kind;
    const struct {
        const char* what;
        Kind kind;
        std::string refused;
        bool on_project;  // else the backup root is on the volume
    } cases[] = {
        {"exFAT project", Kind::ExFat, "IMG:0003.JPG", true},
        {"FAT project", Kind::Fat, "\xe1\xba\xa2nh_0004.JPG", true},
        {"exFAT backup root", Kind::ExFat, "IMG:0003.JPG", false},
    };
    unsigned seed = 700;
    for (const auto& c : cases) {
        const fs::path scratch = dir_ / fmt::format("scratch-{}", seed);
        os::testing::FoldingVolume volume(scratch, c.kind);
        ASSERT_TRUE(volume.root()) << c.what << ": " << volume.why_not();
        const fs::path card = dir_ / fmt::format("card-{}", seed);
        const std::vector<std::string> kept{"IMG_0001.JPG", "IMG_0001.CR3", "IMG_0005.JPG"};
        for (const auto& name : kept)
            write_file(card / "DCIM" / "100CANON" / name, bytes_of(8 * 1024, seed++));
        write_file(card / "DCIM" / "100CANON" / c.refused, bytes_of(8 * 1024, seed++));
        const fs::path project = c.on_project ? *volume.root() / "Wedding" : dir_ / "Wedding";
        const fs::path backup =
            c.on_project ? dir_ / fmt::format("backup-{}", seed) : *volume.root() / "backup";
        fs::create_directories(backup);
        Engine engine(dir_ / fmt::format("data-{}", seed), {});
        const auto port = listening(engine);
        ASSERT_NE(port, 0);
        const std::string project_id = base::Uuid::new_v4().to_simple();
        const auto listed = listing(port, card);
        ASSERT_EQ(listed["data"].size(), 3u) << listed.dump();
        const auto started =
            post(port, request(listed, project_id, card, {project.string(), {backup}, project}));
        ASSERT_EQ(started.status, 201u) << started.body;
        ASSERT_TRUE(wait_until([&] { return imported(port); })) << c.what << engine.log();
        std::multiset<std::string> want;
        for (const auto& name : kept)
            want.insert(sha256_of(read_file(card / "DCIM" / "100CANON" / name)));
        const auto all = sha256s(card);
        const auto& whole = c.on_project ? want : all;
        EXPECT_TRUE(sha256s(project) == whole) << c.what;
        EXPECT_TRUE(sha256s(backup) == want) << c.what;
        EXPECT_EQ(asset_count(port, project_id), c.on_project ? 2u : 3u) << c.what;
        const std::string log = engine.log();
        EXPECT_NE(log.find("the volume refuses the name"), std::string::npos) << c.what << log;
        if (c.on_project)
            EXPECT_NE(log.find("not copied: the destination refuses their names"),
                      std::string::npos)
                << c.what << log;
        else
            EXPECT_TRUE(wait_until([&] {
                return engine.log().find("ended CompletedWithErrors") != std::string::npos;
            })) << c.what
                << log;
        EXPECT_TRUE(temporaries(*volume.root()).empty()) << c.what;
    }
}

// Two files of one photo whose names differ only in case (IMG_0001.JPG and IMG_0001.jpg),
// imported into a project on exFAT through FUSE: one keeps its name, the other takes the next
// free one, and the import goes on to its end with the photo whole in the project and in the
// backup.
TEST_F(CardImportFaultsTest, CaseTwinsOfOnePhotoTakeTheNextFreeNameOnAFoldingVolume) {
    os::testing::FoldingVolume volume(dir_ / "scratch");
    if (!volume.root()) GTEST_SKIP() << "no exFAT volume: " << volume.why_not();
    const fs::path card = dir_ / "card";
    write_file(card / "DCIM" / "100CANON" / "IMG_0001.JPG", bytes_of(8 * 1024, 1));
    write_file(card / "DCIM" / "100CANON" / "IMG_0001.jpg", bytes_of(8 * 1024, 2));
    write_file(card / "DCIM" / "100CANON" / "IMG_0002.JPG", bytes_of(8 * 1024, 3));
    const fs::path project = *volume.root() / "Wedding";
    const fs::path backup = *volume.root() / "backup";
    fs::create_directories(backup);
    Engine engine(dir_ / "data", {});
    const auto port = listening(engine);
    ASSERT_NE(port, 0);
    const std::string project_id = base::Uuid::new_v4().to_simple();
    const auto listed = listing(port, card);
    ASSERT_EQ(listed["data"].size(), 2u) << listed.dump();
    const auto started =
        post(port, request(listed, project_id, card, {project.string(), {backup}, project}));
    ASSERT_EQ(started.status, 201u) << started.body;
    ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();
    EXPECT_EQ(asset_count(port, project_id), 2u);
    for (const auto& root : {project, backup}) {
        EXPECT_TRUE(sha256s(root) == sha256s(card)) << root;
        const auto got = names(root);
        const bool upper_kept = got.count("IMG_0001.JPG") == 1 && got.count("IMG_0001_1.jpg") == 1;
        const bool lower_kept = got.count("IMG_0001.jpg") == 1 && got.count("IMG_0001_1.JPG") == 1;
        EXPECT_TRUE(upper_kept || lower_kept) << root;
        EXPECT_EQ(got.count("IMG_0002.JPG"), 1u) << root;
    }
}

// A card file that another program rewrites while the import copies it: the import ends
// either with the file's new version in the project or with the file reported and no copy
// of it kept, never "Complete" over a copy that is part old, part new. The photo is large
// enough that its copy takes a while; the rewrite starts once the copy's temporary file
// holds part of it (a round in which the copy was quicker than the look is tried again).
TEST_F(CardImportFaultsTest, APhotoRewrittenWhileItIsCopiedArrivesNewOrIsReported) {
    constexpr std::size_t kSize = 256u * 1024 * 1024;
    const std::string old_version(kSize, 'o');
    const std::string new_version(kSize, 'n');
    const fs::path card = dir_ / "card";
    const fs::path source = card / "DCIM" / "100CANON" / "IMG_0001.JPG";
    Engine engine(dir_ / "data", {});
    const auto port = listening(engine);
    ASSERT_NE(port, 0);
    bool rewritten_mid_copy = false;
    for (int round = 0; round < 6 && !rewritten_mid_copy; ++round) {
        write_file(source, old_version);
        const fs::path project = dir_ / fmt::format("Wedding {}", round);
        const std::string project_id = base::Uuid::new_v4().to_simple();
        const auto listed = listing(port, card);
        std::atomic<bool> stop{false};
        std::atomic<bool> rewrote{false};
        std::thread writer([&] {
            while (!stop) {
                std::error_code ec;
                for (fs::directory_iterator it(project, ec), end; !ec && it != end;
                     it.increment(ec)) {
                    if (!it->path().filename().string().starts_with(".IMG_0001.JPG.part-"))
                        continue;
                    const auto size = fs::file_size(it->path(), ec);
                    if (ec || size == 0 || size >= kSize) continue;
                    // Rewritten in place, as a card's file is, of the same size.
                    std::fstream out(source, std::ios::binary | std::ios::in | std::ios::out);
                    out.write(new_version.data(), static_cast<std::streamsize>(kSize));
                    out.close();
                    rewrote = true;
                    return;
                }
            }
        });
        Client events(port);
        events.write(
            raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", port)}}, ""));
        ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));
        const auto started =
            post(port, request(listed, project_id, card, {project.string(), {}, project}));
        EXPECT_EQ(started.status, 201u) << started.body;
        // The import has ended: completed (nothing listed) or stopped by the failed copy.
        const bool ended = wait_until([&] {
            // A record read while the import is being stored may not carry its status yet.
            for (const auto& i : incomplete(port))
                if (i.value("attributes", json::object()).value("status", std::string()) !=
                    "Interrupted")
                    return false;
            return true;
        });
        stop = true;
        writer.join();
        ASSERT_TRUE(ended) << engine.log();
        if (!rewrote) continue;
        rewritten_mid_copy = true;
        const fs::path copy = project / "IMG_0001.JPG";
        const bool completed = incomplete(port).empty();
        if (completed) {
            EXPECT_TRUE(read_file(copy) == new_version) << "a copy of neither version";
            EXPECT_EQ(asset_count(port, project_id), 1u);
        } else {
            // Reported to the window, naming the file.
            const auto reported = events.read_until("the file changed while it was read", 30s);
            ASSERT_TRUE(reported) << engine.log();
            EXPECT_NE(reported->find(source.string()), std::string::npos) << *reported;
            EXPECT_FALSE(fs::exists(copy) && read_file(copy) != new_version)
                << "a copy of neither version was kept";
        }
        EXPECT_TRUE(temporaries(project).empty());
        fs::remove_all(project);
    }
    EXPECT_TRUE(rewritten_mid_copy) << "no round's rewrite came while the copy ran";
}

// A card's listing used again for another project: its photo ids are the first project's
// now, so the request is refused with a clear conflict and nothing of it is left stored; a
// fresh listing of the card imports it.
TEST_F(CardImportFaultsTest, AListingUsedAgainForAnotherProjectIsRefusedAndNeverSticks) {
    const fs::path card = dir_ / "card";
    for (int i = 1; i <= 3; ++i)
        write_file(card / "DCIM" / "100CANON" / fmt::format("IMG_{:04}.JPG", i),
                   bytes_of(16 * 1024, static_cast<unsigned>(i)));
    Engine engine(dir_ / "data", {});
    const auto port = listening(engine);
    ASSERT_NE(port, 0);
    const auto listed = listing(port, card);
    const fs::path first = dir_ / "First";
    const fs::path second = dir_ / "Second";
    const std::string first_id = base::Uuid::new_v4().to_simple();
    const std::string second_id = base::Uuid::new_v4().to_simple();
    const auto started = post(port, request(listed, first_id, card, {first.string(), {}, first}));
    ASSERT_EQ(started.status, 201u) << started.body;
    ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();

    const auto again = post(port, request(listed, second_id, card, {second.string(), {}, second}));
    EXPECT_EQ(again.status, 409u) << again.body;
    EXPECT_NE(again.body.find("list the card again"), std::string::npos) << again.body;
    EXPECT_TRUE(incomplete(port).empty());
    EXPECT_TRUE(names(second).empty());

    const auto fresh =
        post(port, request(listing(port, card), second_id, card, {second.string(), {}, second}));
    ASSERT_EQ(fresh.status, 201u) << fresh.body;
    ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();
    EXPECT_TRUE(holds_all(contents(second), contents(card)));
    EXPECT_EQ(asset_count(port, first_id), 3u);
    EXPECT_EQ(asset_count(port, second_id), 3u);
}

// Requests that must mean what they say.
TEST_F(CardImportFaultsTest, AnImportRequestMeansWhatItSays) {
    const fs::path card = dir_ / "card";
    const fs::path project = dir_ / "Wedding";
    const fs::path outside = dir_ / "outside" / "private.JPG";
    write_file(outside, "not a photo of this card");
    for (int i = 1; i <= 3; ++i)
        write_file(card / "DCIM" / "100CANON" / fmt::format("IMG_{:04}.JPG", i),
                   bytes_of(20 * 1024, static_cast<unsigned>(i)));
    Engine engine(dir_ / "data", {});
    const auto port = listening(engine);
    ASSERT_NE(port, 0);
    Client events(port);
    events.write(raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", port)}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));

    const std::string project_id = base::Uuid::new_v4().to_simple();
    const auto first = listing(port, card);
    ASSERT_EQ(first["data"].size(), 3u);

    // One photo named by two ingestions of one request is refused before anything starts.
    {
        json one = json::array({{{"type", "asset"}, {"id", first["data"][0]["id"]}}});
        json twice = request(first, project_id, card, {(project / "A").string(), {}, project});
        twice["data"] = json::array({ingestion(base::Uuid::new_v4().to_hyphenated(), project_id,
                                               card, {(project / "A").string(), {}, {}}, one),
                                     ingestion(base::Uuid::new_v4().to_hyphenated(), project_id,
                                               card, {(project / "B").string(), {}, {}}, one)});
        const auto refused = post(port, twice);
        EXPECT_EQ(refused.status, 400u) << refused.body;
        EXPECT_NE(refused.body.find("Failed to parse ingest request from json"), std::string::npos)
            << refused.body;
        EXPECT_TRUE(imported(port));
    }

    // A link on the card, listed as a photo, is neither followed nor copied, and is
    // reported by its path; the card's other photos come in.
    const fs::path linked = card / "DCIM" / "100CANON" / "IMG_0003.JPG";
    fs::remove(linked);
    fs::create_symlink(outside, linked);
    {
        const auto started = post(
            port, request(first, project_id, card, {(project / "Cards").string(), {}, project}));
        ASSERT_EQ(started.status, 201u) << started.body;
        ASSERT_TRUE(wait_until([&] { return imported(port); })) << engine.log();
        EXPECT_TRUE(events.read_until(linked.string() + " is a symbolic link, not copied", kWait));
        EXPECT_EQ(names(project / "Cards"),
                  (std::multiset<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
        EXPECT_EQ(contents(project).count(read_file(outside)), 0u);
    }

    // A destination below the project by a relative name.
    {
        const auto started = post_after_the_last(
            port, request(listing(port, card), project_id, card, {"Day 1", {}, std::nullopt}));
        EXPECT_EQ(started.status, 201u) << started.body;
        EXPECT_TRUE(wait_until([&] { return imported(port); })) << engine.log();
        EXPECT_EQ(names(project / "Day 1"),
                  (std::multiset<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
    }
}

// The request of a card of `photos` RAW + JPEG photos, written as text: a document of this
// size built as JSON values takes the sanitizer build longer than the engine takes to read
// it. Its files need not exist for the request to be read and stored.
std::string whole_card_request(const fs::path& card, const fs::path& project, int photos) {
    const std::string project_id = base::Uuid::new_v4().to_simple();
    std::string assets;
    std::string ids;
    std::string files;
    for (int i = 0; i < photos; ++i) {
        const std::string asset_id = base::Uuid::new_v4().to_simple();
        const auto stem = (card / "DCIM" / fmt::format("{:03}CANON", 100 + i / 9999) /
                           fmt::format("IMG_{:04}", i % 9999))
                              .string();
        assets += fmt::format(R"({{"type":"asset","id":"{}","attributes":{{"path":"{}"}}}},)",
                              asset_id, stem);
        ids += fmt::format(R"({}{{"type":"asset","id":"{}"}})", i == 0 ? "" : ",", asset_id);
        for (const auto& [ext, type] : {std::pair{".CR2", "RAW"}, std::pair{".JPG", "JPEG"}}) {
            files += fmt::format(
                R"({{"type":"file","id":"{}","attributes":{{"path":"{}{}","type":"{}"}},)"
                R"("relationships":{{"asset":{{"data":{{"type":"asset","id":"{}"}}}}}}}},)",
                base::Uuid::new_v4().to_simple(), stem, ext, type, asset_id);
        }
    }
    json one = {{"type", "ingest"},
                {"id", base::Uuid::new_v4().to_hyphenated()},
                {"attributes",
                 {{"source", card.string()},
                  {"destination", project.string()},
                  {"backup_destinations", json::array()},
                  {"copy_duplicates", false},
                  {"flatten", true}}},
                {"relationships",
                 {{"project", {{"data", {{"type", "project"}, {"id", project_id}}}}},
                  {"assets", {{"data", json::array()}}}}}};
    std::string head = one.dump();
    const std::string empty_assets = R"("assets":{"data":[]})";
    head.replace(head.find(empty_assets), empty_assets.size(),
                 fmt::format(R"("assets":{{"data":[{}]}})", ids));
    return fmt::format(
        R"({{"data":{},"included":[{}{}{{"type":"project","id":"{}","attributes":{{"name":"Big",)"
        R"("path":"{}","generate_previews":false}}}}]}})",
        head, assets, files, project_id, project.string());
}

// A whole card is one request, beyond the 16 MiB that other routes read: 40,000 RAW + JPEG
// photos (about 30 MiB) and 120,000 (about 90 MiB, a third of the bound). How much memory
// reading one takes is card_import_bench's to measure: this build's sanitizer keeps freed
// memory of each size for that size alone, which no release build does.
TEST_F(CardImportFaultsTest, AWholeCardIsOneRequest) {
    for (const int photos : {40000, 120000}) {
        const fs::path big = dir_ / fmt::format("big-card-{}", photos);
        const fs::path project = dir_ / fmt::format("Big {}", photos);
        const std::string body = whole_card_request(big, project, photos);
        ASSERT_GT(body.size(), 16u * 1024 * 1024);
        Engine engine(dir_ / fmt::format("data-{}", photos), {});
        const auto port = listening(engine);
        ASSERT_NE(port, 0);
        Client client(port);
        client.write(raw_request("POST", "/ingest?_check_available_space=false",
                                 {{"Host", fmt::format("127.0.0.1:{}", port)},
                                  {"Content-Type", "application/vnd.api+json"},
                                  {"Content-Length", std::to_string(body.size())}},
                                 body));
        const auto accepted = client.read_response(300s);
        EXPECT_EQ(accepted.status, 201u) << photos << ": " << accepted.body.substr(0, 2000);
        // The request stands as sent: every photo of it is stored for the import.
        const auto listed = incomplete(port);
        ASSERT_EQ(listed.size(), 1u);
    }
}

}  // namespace
}  // namespace tavo::engine
