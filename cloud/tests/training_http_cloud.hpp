#pragma once
// The cloud side of a style's training as the HTTP fake serves it: the account's save
// product, the style's project, save sources, asset locations with the assets registered in
// them, sharelinks whose status requires what the test says, and an object store for the
// uploads.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"

namespace tavo::cloud::testing {

inline std::string resource(const std::string& type, const base::Uuid& id,
                            const std::string& attributes) {
    return fmt::format(R"({{"type":"{}","id":"{}","attributes":{}}})", type, id.to_hyphenated(),
                       attributes);
}
inline std::string one(const std::string& resource) { return R"({"data":)" + resource + "}"; }

// The cloud side of a style's training: the account's save product, the style's project,
// save sources, asset locations with the assets registered in them, and sharelinks whose
// status requires what the test says.
class TrainingCloud {
  public:
    explicit TrainingCloud(base::Uuid account, base::Uuid style) : style_(style) {
        fake.act_as_object_store();
        const std::string save = "/api/save/" + save_id.to_hyphenated();
        const std::string project = "/api/select/projects/" + style.to_hyphenated();
        fake.on("GET", "/api/accounts/" + account.to_hyphenated() + "/relationships/products",
                FakeReply::json(
                    200, R"({"data":[)" + resource("products", save_id, R"({"name":"save"})") +
                             "," + resource("products", select_id, R"({"name":"select"})") + "]}"));
        const std::string preset =
            resource("projects", style,
                     fmt::format(R"({{"version-id":"{}","created-at":"2025-03-01T10:00:00Z",)"
                                 R"("name":"Warm","locked":false,"allow-corrections":true,)"
                                 R"("select-info":{{"training_type":"correction"}}}})",
                                 version_id.to_hyphenated()));
        fake.on("GET", project, FakeReply::json(200, one(preset)));
        fake.on("PATCH", project, FakeReply::json(200, one(preset)));
        // No source at first; the one made then is listed from the second run on.
        fake.on("GET", save + "/relationships/sources",
                {FakeReply::json(200, R"({"data":[]})"),
                 FakeReply::json(200,
                                 R"({"data":[)" +
                                     resource("sources", source_id,
                                              R"({"name":"Edit Dummy Source","kind":"internal"})") +
                                     "]}")});
        fake.on(
            "POST", save + "/relationships/devices",
            FakeReply::json(200, one(resource("devices", device_id,
                                              R"({"name":"Edit Dummy Device","kind":"dummy"})"))));
        fake.on("POST", save + "/relationships/sources",
                FakeReply::json(201, one(resource("sources", source_id, "{}"))));
        fake.on(
            "PATCH",
            save + "/relationships/sources/" + source_id.to_hyphenated() + "/relationships/devices",
            FakeReply::empty(200));
        std::vector<FakeReply> locations_made;
        for (const auto& id : location_ids) {
            locations_made.push_back(
                FakeReply::json(201, one(resource("asset_locations", id, "{}"))));
            fake.on("PATCH",
                    "/api/save/asset_locations/" + id.to_hyphenated() + "/relationships/assets",
                    FakeReply::empty(200));
        }
        fake.on("POST", save + "/relationships/asset_locations", locations_made);
        fake.on("PATCH", project + "/relationships/asset_locations", FakeReply::empty(204));
        // The project's locations: none at first, then the first run's.
        fake.on(
            "GET", project + "/relationships/asset_locations",
            {FakeReply::json(200, R"({"data":[]})"),
             FakeReply::json(
                 200,
                 R"({"data":[)" +
                     resource(
                         "asset_locations", location_ids[0],
                         R"({"path":"Edit Upload Project","inserted-at":"2025-03-01T10:00:00Z","updated-at":"2025-03-01T10:00:00Z"})") +
                     "]}")});
        fake.answer("GET", save + "/relationships/assets", [this](const SeenRequest& request) {
            std::string data;
            if (request.target.find(location_ids[0].to_hyphenated()) != std::string::npos) {
                for (const auto& id : registered(location_ids[0])) {
                    data += (data.empty() ? "" : ",") +
                            resource("assets", id,
                                     R"({"mimetype":"image/x-adobe-dng","name":"n","hash":"0"})");
                }
            }
            return FakeReply::json(200, R"({"data":[)" + data + "]}");
        });
        // What each look at the first sharelink requires (`required_at`, by default every
        // registered asset but the last for the first two looks: the preparation's and the
        // upload's); the later sharelinks require nothing.
        std::vector<FakeReply> sharelinks_made;
        for (std::size_t n = 0; n < sharelink_ids.size(); ++n) {
            const base::Uuid id = sharelink_ids[n];
            sharelinks_made.push_back(FakeReply::json(200, one(resource("share_links", id, "{}"))));
            fake.answer("GET",
                        project + "/relationships/sharelinks/" + id.to_hyphenated() + "/status",
                        [this, id, n](const SeenRequest&) {
                            std::vector<base::Uuid> wanted;
                            if (n == 0) {
                                const std::size_t look = first_sharelink_looks++;
                                wanted = registered(location_ids[0]);
                                if (required_at) {
                                    const std::size_t count = required_at(look);
                                    if (wanted.size() > count) wanted.resize(count);
                                } else if (look < 2) {
                                    if (!wanted.empty()) wanted.pop_back();
                                } else {
                                    wanted.clear();
                                }
                            }
                            return status_reply(id, wanted);
                        });
        }
        fake.on("POST", project + "/relationships/sharelinks", sharelinks_made);
    }

    // One more style of the account (an automatic one, say) with a sharelink of its own whose
    // look number `look` (from 0) requires the first `required(look)` assets registered in
    // the location the style was given.
    void add_style(const base::Uuid& style, std::function<std::size_t(std::size_t)> required) {
        const std::string project = "/api/select/projects/" + style.to_hyphenated();
        const std::string preset =
            resource("projects", style,
                     fmt::format(R"({{"version-id":"{}","created-at":"2025-03-01T10:00:00Z",)"
                                 R"("name":"AI Preset","locked":false,"allow-corrections":false,)"
                                 R"("select-info":{{"training_type":"full"}}}})",
                                 version_id.to_hyphenated()));
        fake.on("GET", project, FakeReply::json(200, one(preset)));
        fake.on("PATCH", project, FakeReply::json(200, one(preset)));
        fake.on("GET", project + "/relationships/asset_locations",
                FakeReply::json(200, R"({"data":[]})"));
        fake.on("PATCH", project + "/relationships/asset_locations", FakeReply::empty(204));
        const base::Uuid sharelink = base::Uuid::new_v4();
        fake.on("POST", project + "/relationships/sharelinks",
                FakeReply::json(200, one(resource("share_links", sharelink, "{}"))));
        auto looks = std::make_shared<std::atomic<std::size_t>>(0);
        fake.answer("GET",
                    project + "/relationships/sharelinks/" + sharelink.to_hyphenated() + "/status",
                    [this, style, sharelink, looks, required](const SeenRequest&) {
                        auto wanted = registered(linked_location(style));
                        const std::size_t count = required(looks->fetch_add(1));
                        if (wanted.size() > count) wanted.resize(count);
                        return status_reply(sharelink, wanted);
                    });
    }

    // The asset location the style's project was given, else the first one.
    base::Uuid linked_location(const base::Uuid& style) const {
        const std::string path =
            "/api/select/projects/" + style.to_hyphenated() + "/relationships/asset_locations";
        for (const auto& request : fake.requests()) {
            if (request.method != "PATCH" || request.target != path) continue;
            const auto sent = nlohmann::json::parse(request.body, nullptr, false);
            const auto& linked = sent["relationships"]["asset_locations"]["data"];
            if (linked.is_array() && !linked.empty()) {
                return base::Uuid::parse(linked.back()["id"].get<std::string>()).value();
            }
        }
        return location_ids[0];
    }

    // A sharelink's status that requires the given assets, each with its upload URL.
    FakeReply status_reply(const base::Uuid& sharelink, const std::vector<base::Uuid>& wanted) {
        std::string assets;
        for (const auto& asset : wanted) {
            assets += fmt::format(
                R"({}{{"data":{{"type":"assets","id":"a","attributes":{{"asset-id":"{}","upload-url":"{}{}{}"}}}}}})",
                assets.empty() ? "" : ",", asset.to_hyphenated(), fake.base_url(), upload_path,
                asset.to_hyphenated());
        }
        return FakeReply::json(
            200, fmt::format(R"({{"data":{{"type":"status","id":"{}","attributes":)"
                             R"({{"server-status":"sharelink_process_waiting_for_assets",)"
                             R"("required-assets":[{}]}}}}}})",
                             sharelink.to_hyphenated(), assets));
    }

    // The asset ids sent to a location so far, in order.
    std::vector<base::Uuid> registered(const base::Uuid& location) const {
        std::vector<base::Uuid> ids;
        const std::string path =
            "/api/save/asset_locations/" + location.to_hyphenated() + "/relationships/assets";
        for (const auto& request : fake.requests()) {
            if (request.method != "PATCH" || request.target.rfind(path, 0) != 0) continue;
            const nlohmann::json sent = nlohmann::json::parse(request.body);
            for (const auto& resource : sent["data"]) {
                ids.push_back(base::Uuid::parse(resource["id"].get<std::string>()).value());
            }
        }
        return ids;
    }
    // "METHOD path" of every request to the service's API, in order.
    std::vector<std::string> api_calls() const {
        std::vector<std::string> out;
        for (const auto& request : fake.requests()) {
            if (request.target.rfind("/api/", 0) != 0) continue;
            std::string path = request.target.substr(0, request.target.find('?'));
            for (const auto& [id, name] : names()) {
                for (auto at = path.find(id); at != std::string::npos; at = path.find(id)) {
                    path.replace(at, id.size(), name);
                }
            }
            out.push_back(request.method + " " + path);
        }
        return out;
    }
    std::vector<std::string> uploads() const {
        std::vector<std::string> out;
        for (const auto& request : fake.requests()) {
            if (request.method == "PUT") out.push_back(request.target);
        }
        return out;
    }

    FakeCloud fake;
    base::Uuid save_id = base::Uuid::new_v4();
    base::Uuid version_id = base::Uuid::new_v4();
    base::Uuid source_id = base::Uuid::new_v4();
    base::Uuid device_id = base::Uuid::new_v4();
    base::Uuid select_id = base::Uuid::new_v4();
    std::vector<base::Uuid> location_ids{base::Uuid::new_v4(), base::Uuid::new_v4(),
                                         base::Uuid::new_v4(), base::Uuid::new_v4()};
    std::vector<base::Uuid> sharelink_ids{base::Uuid::new_v4(), base::Uuid::new_v4()};
    std::atomic<std::size_t> first_sharelink_looks{0};
    // How many of the registered assets (the first ones) the first sharelink's look number
    // `look` (from 0) requires.
    std::function<std::size_t(std::size_t look)> required_at;
    // Where the uploads go, before the asset id: the object store's "/bucket/", or a path with
    // a query (the fake routes by path alone) to send every upload to one scripted route.
    std::string upload_path = "/bucket/";

  private:
    std::map<std::string, std::string> names() const {
        return {{save_id.to_hyphenated(), "{save}"},
                {style_.to_hyphenated(), "{style}"},
                {source_id.to_hyphenated(), "{source}"},
                {location_ids[0].to_hyphenated(), "{loc1}"},
                {location_ids[1].to_hyphenated(), "{loc2}"},
                {sharelink_ids[0].to_hyphenated(), "{sl1}"},
                {sharelink_ids[1].to_hyphenated(), "{sl2}"}};
    }
    base::Uuid style_;
};

}  // namespace tavo::cloud::testing
