// The listing of what changed since an earlier reply, as the desktop asks for it while its
// project scans: merged reply after reply into the listing it keeps, that listing is the full
// listing at every point of the scan the test sees, through a rating, a rescan that finds a
// photo gone and others new, and the asks the engine cannot answer from changes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;

constexpr const char* kQuery =
    "_rotated=true&include=faces,eyes,mouth,looking_down,focus,main_subject";
constexpr std::uint32_t kComplete = 0x16f;

std::string text_of(const json& value, const char* name) {
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string related(const json& resource, const char* name) {
    const auto relationships = resource.find("relationships");
    if (relationships == resource.end() || !relationships->contains(name)) return {};
    const auto& data = (*relationships)[name]["data"];
    return data.is_object() ? text_of(data, "id") : std::string();
}

// The desktop's listing, merged from the replies of changes as the desktop merges them: the
// photos in the order the engine names, each with its scenes and its faces (with what
// accompanies them), and the duplicate groups.
class KeptListing {
  public:
    std::string version;

    // The reply merged; false (with what did not fit) when it cannot be.
    bool merge(const json& reply, std::string& why) {
        const auto& meta = reply["meta"];
        if (!meta.is_object() || !meta["version"].is_string()) return fail(why, "no version");
        const bool complete = meta.value("complete", false);
        if (!complete && version.empty()) return fail(why, "changes before a whole reply");
        if (complete) {
            photos_.clear();
            order_.clear();
        }
        if (meta.contains("removed"))
            for (const auto& id : meta["removed"]) photos_.erase(id.get<std::string>());
        std::set<std::string> fresh;
        for (const auto& asset : reply["data"]) {
            const std::string id = text_of(asset, "id");
            photos_[id] = Photo{asset, {}, {}};
            fresh.insert(id);
            if (complete) order_.push_back(id);
        }
        std::map<std::string, std::string> face_of;
        std::vector<json> groups;
        for (const auto& resource : reply["included"]) {
            if (text_of(resource, "type") == "duplicate_group") {
                groups.push_back(resource);
                continue;
            }
            std::string owner = related(resource, "asset");
            if (owner.empty()) owner = face_of[related(resource, "face")];
            if (!fresh.contains(owner))
                return fail(why, "included of no changed photo: " + resource.dump());
            auto& photo = photos_[owner];
            if (text_of(resource, "type") == "scene") {
                photo.scenes.push_back(resource);
            } else {
                if (text_of(resource, "type") == "face") face_of[text_of(resource, "id")] = owner;
                photo.attached.push_back(resource);
            }
        }
        if (complete || meta.value("duplicate_groups", false)) {
            groups_ = std::move(groups);
        } else if (!groups.empty()) {
            return fail(why, "groups without saying so");
        }
        if (!complete && meta.contains("order")) {
            order_.clear();
            for (const auto& id : meta["order"]) order_.push_back(id.get<std::string>());
        }
        if (order_.size() != photos_.size()) return fail(why, "the order and the photos differ");
        for (const auto& id : order_)
            if (!photos_.contains(id)) return fail(why, "the order names a photo not kept: " + id);
        version = meta["version"].get<std::string>();
        return true;
    }

    // The document a full listing answers.
    [[nodiscard]] json document() const {
        json data = json::array();
        json included = json::array();
        std::map<std::string, const std::vector<json>*> scenes;  // by photo id: the id order
        for (const auto& id : order_) {
            const auto& photo = photos_.at(id);
            data.push_back(photo.asset);
            if (!photo.scenes.empty()) scenes[id] = &photo.scenes;
        }
        for (const auto& [id, list] : scenes)
            for (const auto& scene : *list) included.push_back(scene);
        for (const auto& group : groups_) included.push_back(group);
        for (const auto& id : order_)
            for (const auto& resource : photos_.at(id).attached) included.push_back(resource);
        json out = json::object();
        out["data"] = std::move(data);
        out["included"] = std::move(included);
        return out;
    }

  private:
    struct Photo {
        json asset;
        std::vector<json> scenes;
        std::vector<json> attached;
    };
    static bool fail(std::string& why, std::string text) {
        why = std::move(text);
        return false;
    }
    std::vector<std::string> order_;
    std::map<std::string, Photo> photos_;
    std::vector<json> groups_;
};

void write_jpeg(const fs::path& path, int width, int height) {
    const auto jpeg = jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(width, height),
                                                      width, height, 3);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
}

class ListingChangesProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-listing-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "shoot");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// What one round of asks saw.
struct Round {
    bool compared = false;  // nothing changed across it: the merged and the full listing compared
    bool changes = false;   // a reply of changes (not a whole one) named photos
    bool removed = false;   // ... named a photo gone
    bool ordered = false;   // ... gave the photos' new order
};

TEST_F(ListingChangesProcessTest, TheMergedListingIsTheFullListingAtEveryPointOfAScan) {
    // The shoot's first half is there when the project is made, the second half comes before
    // a rescan.
    auto write_photos = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            write_jpeg(dir_ / "shoot" / fmt::format("IMG_{:04d}.JPG", i * 2 + 10), 320 + i, 240);
    };
    write_photos(0, 24);
    testing::EngineChild engine(dir_);
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    const json body = {{"data",
                        {{"type", "project"},
                         {"id", base::Uuid::new_v4().to_simple()},
                         {"attributes",
                          {{"name", "Listed wedding"},
                           {"path", (dir_ / "shoot").string()},
                           {"generate_previews", false}}}}}};
    const auto created = Client(*port).request(
        "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string project = json::parse(created.body)["data"].value("id", std::string());
    const std::string listing = "/projects/" + project + "/assets?" + std::string(kQuery);
    auto get = [&](const std::string& path) {
        auto reply = Client(*port).request("GET", path, {}, "");
        EXPECT_EQ(reply.status, 200u) << path << ": " << reply.body;
        return reply.status == 200u ? json::parse(reply.body) : json::object();
    };
    auto changes_since = [&](const std::string& version) {
        return get(listing + "&filter%5Bchanged_since%5D=" + version);
    };
    auto complete = [&] {
        const auto reply = get("/projects/" + project);
        const auto status = reply["data"]["attributes"].value("status", 0u);
        return (status & kComplete) == kComplete;
    };

    KeptListing kept;
    // One round: what changed merged, the full listing, what changed again. When the second
    // ask finds nothing changed, no commit ended or began since the first one began: the
    // full listing read between them is the listing at the merged version.
    auto merge = [&](const json& reply, Round& seen) {
        std::string why;
        ASSERT_TRUE(kept.merge(reply, why)) << why << "\n" << reply.dump();
        const auto& meta = reply["meta"];
        if (!meta.value("complete", false) && !reply["data"].empty()) seen.changes = true;
        if (!meta.value("removed", json::array()).empty()) seen.removed = true;
        if (meta.contains("order")) seen.ordered = true;
    };
    auto round = [&](Round& seen) {
        seen = {};
        const std::string before = kept.version;
        merge(changes_since(kept.version), seen);
        if (::testing::Test::HasFatalFailure()) return;
        const json full = get(listing);
        const json again = changes_since(kept.version);
        if (text_of(again["meta"], "version") == kept.version) {
            seen.compared = true;
            ASSERT_EQ(kept.document().dump(), full.dump())
                << "at " << kept.version << ", merged from " << before;
        }
        merge(again, seen);
    };

    // A second window that asks less often, so from versions the first one has left behind:
    // each is answered what changed since its own.
    KeptListing lagging;
    int rounds = 0;
    auto follow = [&] {
        std::string why;
        const json reply = changes_since(lagging.version);
        ASSERT_TRUE(lagging.merge(reply, why)) << why << "\n" << reply.dump();
    };

    // A third window that asks again the moment it is answered, on a thread of its own: the
    // asks that find nothing new are held for a change, and whatever the replies of the held
    // asks name, merged they are the listing the others see, and never an older version.
    KeptListing eager;
    std::string eager_failure;
    auto count_of = [](const std::string& version) {
        const auto dot = version.find('.');
        return dot == std::string::npos ? 0ull : std::stoull(version.substr(dot + 1));
    };
    std::jthread eager_thread([&](const std::stop_token& stop) {
        while (!stop.stop_requested() && eager_failure.empty()) {
            const auto reply = Client(*port).request(
                "GET", listing + "&filter%5Bchanged_since%5D=" + eager.version, {}, "");
            if (reply.status != 200u) {
                eager_failure = "answered " + std::to_string(reply.status) + ": " + reply.body;
                break;
            }
            const std::string before = eager.version;
            std::string why;
            if (!eager.merge(json::parse(reply.body), why)) {
                eager_failure = why + "\n" + reply.body;
            } else if (!before.empty() && count_of(eager.version) < count_of(before)) {
                eager_failure = "version " + eager.version + " after " + before;
            }
        }
    });
    // Through the first scan, then a rescan that finds the second half. A round compares the
    // listings wherever the scan's commits leave it a quiet moment, which a fast scan on a
    // loaded machine may not, and at each scan's end: two versions of the listing at least,
    // however the commits and the rounds fall.
    std::set<std::string> compared_at;
    bool changes_merged = false;
    Round seen;
    auto deadline = std::chrono::steady_clock::now() + 180s;
    int quiet = 0;
    auto through_scan = [&](std::size_t photos) {
        quiet = 0;
        deadline = std::chrono::steady_clock::now() + 180s;
        while (quiet < 2 && std::chrono::steady_clock::now() < deadline) {
            round(seen);
            if (HasFatalFailure()) return;
            if (++rounds % 3 == 0) follow();
            if (HasFatalFailure()) return;
            if (seen.compared) compared_at.insert(kept.version);
            changes_merged = changes_merged || seen.changes;
            quiet = seen.compared && kept.document()["data"].size() == photos && complete()
                        ? quiet + 1
                        : 0;
        }
    };
    through_scan(24u);
    if (HasFatalFailure()) return;
    ASSERT_EQ(quiet, 2) << "the scan never ended:\n" << engine.log();
    write_photos(24, 48);
    ASSERT_EQ(Client(*port).request("PATCH", "/projects/" + project + "/rescan").status, 204u);
    through_scan(48u);
    if (HasFatalFailure()) return;
    ASSERT_EQ(quiet, 2) << "the rescan of the second half never ended:\n" << engine.log();
    EXPECT_EQ(kept.document()["data"].size(), 48u);
    follow();
    eager_thread.request_stop();
    eager_thread.join();
    if (HasFatalFailure()) return;
    EXPECT_EQ(lagging.document().dump(), kept.document().dump());
    ASSERT_EQ(eager_failure, "");
    {
        const json reply = changes_since(eager.version);
        std::string why;
        ASSERT_TRUE(eager.merge(reply, why)) << why << "\n" << reply.dump();
    }
    EXPECT_EQ(eager.document().dump(), kept.document().dump());
    EXPECT_GE(compared_at.size(), 2u) << "the listing was compared at one point only";
    EXPECT_TRUE(changes_merged) << "every reply was a whole one";

    // A rating is one photo's change.
    const std::string rated = kept.document()["data"][5].value("id", std::string());
    auto rate = [&](const char* stars) {
        const json rating = {
            {"data", {{{"type", "asset"}, {"id", rated}, {"attributes", {{"rating", stars}}}}}}};
        const auto patched =
            Client(*port).request("PATCH", "/projects/" + project + "/metadata",
                                  {{"Content-Type", "application/vnd.api+json"}}, rating.dump());
        ASSERT_LT(patched.status, 300u) << patched.body;
    };
    // The first window is sent the photo as a first rating left it; a second rating follows,
    // and the lagging window, asking from before both, is sent the photo as the second left
    // it, not as the first window's reply read it.
    rate("3");
    if (HasFatalFailure()) return;
    {
        const json first = changes_since(kept.version);
        std::string why;
        ASSERT_TRUE(kept.merge(first, why)) << why << "\n" << first.dump();
    }
    rate("4");
    if (HasFatalFailure()) return;
    follow();
    if (HasFatalFailure()) return;
    EXPECT_EQ(lagging.document().dump(), get(listing).dump());
    const json one = changes_since(kept.version);
    ASSERT_FALSE(one["meta"].value("complete", false)) << one.dump();
    ASSERT_EQ(one["data"].size(), 1u) << one.dump();
    EXPECT_EQ(one["data"][0].value("id", std::string()), rated);
    std::string why;
    ASSERT_TRUE(kept.merge(one, why)) << why;
    EXPECT_EQ(kept.document().dump(), get(listing).dump());

    // A photo gone, two new ones, one sorting first: a rescan finds them.
    const std::string gone = kept.document()["data"][7].value("id", std::string());
    fs::remove(dir_ / "shoot" / "IMG_0024.JPG");
    write_jpeg(dir_ / "shoot" / "IMG_0001.JPG", 300, 200);
    write_jpeg(dir_ / "shoot" / "IMG_0031.JPG", 300, 200);
    const auto rescan = Client(*port).request("PATCH", "/projects/" + project + "/rescan");
    ASSERT_EQ(rescan.status, 204u) << rescan.body;
    bool removed = false;
    bool ordered = false;
    quiet = 0;
    deadline = std::chrono::steady_clock::now() + 180s;
    while (quiet < 2 && std::chrono::steady_clock::now() < deadline) {
        round(seen);
        if (HasFatalFailure()) return;
        removed = removed || seen.removed;
        ordered = ordered || seen.ordered;
        const auto photos = kept.document()["data"];
        quiet = seen.compared && photos.size() == 49u && complete() ? quiet + 1 : 0;
    }
    ASSERT_EQ(quiet, 2) << "the rescan never ended:\n" << engine.log();
    const json photos = kept.document()["data"];
    EXPECT_NE(photos[0]["attributes"].value("path", std::string()).find("IMG_0001"),
              std::string::npos)
        << photos[0].dump();
    for (const auto& photo : photos) EXPECT_NE(photo.value("id", std::string()), gone);
    EXPECT_TRUE(removed) << "the photo gone was never named as removed";
    EXPECT_TRUE(ordered) << "the new order was never given";

    // Asks the engine cannot answer from changes: a whole reply, with its meta; a sort is
    // refused, since the changes are in the order of the photos' paths. The folder's watcher
    // may still rescan a photo the test wrote, so a whole reply is compared only with a full
    // listing that reads the same before and after it.
    for (const std::string& version :
         {std::string(), std::string("junk"), std::string("1.2"), kept.version + "0"}) {
        SCOPED_TRACE(version);
        bool compared = false;
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             !compared && std::chrono::steady_clock::now() < until;) {
            const json before = get(listing);
            const json reply = changes_since(version);
            if (get(listing) != before) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            compared = true;
            EXPECT_TRUE(reply["meta"].value("complete", false)) << reply.dump();
            json without = reply;
            without.erase("meta");
            EXPECT_EQ(without.dump(), before.dump());
        }
        EXPECT_TRUE(compared) << "the full listing never read the same twice running";
    }
    const auto sorted = Client(*port).request(
        "GET", listing + "&sort=rating&filter%5Bchanged_since%5D=" + kept.version, {}, "");
    EXPECT_EQ(sorted.status, 400u) << sorted.body;
}

}  // namespace
}  // namespace tavo::engine
