/*
 * Answers the requests of a style resume from maps keyed by style id, so that a whole resume can
 * run on one machine. add_style registers a style's routes. Each PUT takes its asset off the
 * style's missing list, which the status route reports and which moves the sharelink listing from
 * "preparing" to "training". Handlers and public readers share these maps under one mutex. The two
 * delays are plain fields that a test writes without that mutex, so set them before a request that
 * reads them can arrive.
 */
#pragma once
// The cloud side of interrupted style training, on the loopback fake cloud: an account with a
// "select" and a "save" product, its styles as projects, each with its sharelinks, one asset
// location, and a sharelink status that requires the style's missing assets until they were
// PUT; and a DNG converter that copies the photo. Shared by the resume tests and the
// resumption benchmark.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "edit/dng_convert.hpp"

namespace tavo::engine::operators::resume_testing {

using cloud::testing::FakeCloud;
using cloud::testing::FakeReply;
using cloud::testing::SeenRequest;

// Copies the source as its "DNG".
class CopyingConverter final : public ::tavo::edit::DngConverter {
  public:
    // Uses the error_code form of the copy, so a failed copy comes back as an error result and not
    // as an exception. Overwriting is allowed because a second conversion to the same output path
    // would otherwise fail.
    boost::asio::awaitable<base::Result<void>> convert(
        const ::tavo::edit::DngConversionRequest& request, bool) override {
        std::error_code ec;
        std::filesystem::copy_file(request.input, request.output_path(),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) co_return base::Error("copy failed: " + ec.message());
        co_return base::Result<void>();
    }
};

// `attributes` has to be a complete JSON object, as it is inserted unchanged: "{}" gives
// `"attributes":{}`. The doubled braces in the format stand for single ones.
inline std::string resource(const std::string& type, const base::Uuid& id,
                            const std::string& attributes) {
    return fmt::format(R"({{"type":"{}","id":"{}","attributes":{}}})", type, id.to_hyphenated(),
                       attributes);
}

class ResumeCloud {
  public:
    // How a style's sharelinks stand.
    enum class Link { None, Waiting, Active };

    // The product list is built once, here, so later changes to the two product ids would not
    // reach it. The style listing is built for each request instead and therefore shows styles
    // added afterwards. The handler keeps `this`, so the object must outlive its use by the
    // service.
    explicit ResumeCloud(base::Uuid account) {
        fake.on("GET", "/api/accounts/" + account.to_hyphenated() + "/relationships/products",
                FakeReply::json(
                    200, R"({"data":[)" + resource("products", select_id, R"({"name":"select"})") +
                             "," + resource("products", save_id, R"({"name":"save"})") + "]}"));
        fake.answer("GET", "/api/select/" + select_id.to_hyphenated() + "/relationships/projects",
                    [this](const SeenRequest&) {
                        std::lock_guard lock(mu_);
                        // The time is taken on arrival, before the reply's delay, so the gap
                        // between the first two entries includes the whole time the first listing
                        // took.
                        listings_.push_back(std::chrono::steady_clock::now());
                        std::string data;
                        for (const auto& id : order_)
                            data += (data.empty() ? "" : ",") + project(id);
                        auto reply = FakeReply::json(200, R"({"data":[)" + data + "]}");
                        if (listings_.size() == 1) reply.delay = first_listing_delay;
                        return reply;
                    });
    }

    // A style with `link`, whose sharelink (when waiting) requires `required`.
    void add_style(const base::Uuid& style, Link link, std::vector<base::Uuid> required = {}) {
        {
            std::lock_guard lock(mu_);
            order_.push_back(style);
            // required_ keeps the full list for rearm(), while missing_ shrinks with each PUT. The
            // copy must come before the move, or required_ would be filled from a moved-from
            // vector.
            required_[style] = required;
            missing_[style] = std::move(required);
            if (link != Link::None) {
                sharelinks_[style].push_back(
                    {base::Uuid::new_v4(), link == Link::Active ? "active" : "preparing"});
            }
        }
        const std::string path = project_path(style);
        // `style` is a reference parameter that may be gone when a request arrives, so the
        // handlers capture it by value.
        fake.answer("GET", path, [this, style](const SeenRequest&) {
            std::lock_guard lock(mu_);
            return FakeReply::json(200, R"({"data":)" + project(style) + "}");
        });
        fake.answer("GET", path + "/relationships/sharelinks", [this, style](const SeenRequest&) {
            std::lock_guard lock(mu_);
            std::string data;
            int n = 0;
            // Once it holds every asset, the service trains the style.
            const bool complete = puts_[style] > 0 && missing_[style].empty();
            for (auto [id, status] : sharelinks_[style]) {
                // The binding is a copy, so only the reply says "training" and the stored status
                // stays "preparing". That lets rearm() undo the change. Completion also needs at
                // least one PUT, so a waiting style that requires nothing stays "preparing".
                if (complete && status == "preparing") status = "training";
                // n is the last digit of the seconds in both times, so a sharelink added later is
                // also newer: the first has :00 and the second :01. One digit is enough for ten
                // sharelinks per style.
                data +=
                    (data.empty() ? "" : ",") +
                    resource("share_links", id,
                             fmt::format(R"({{"status":"{}","updated-at":"2025-03-01T10:00:0{}Z",)"
                                         R"("inserted-at":"2025-03-01T09:00:0{}Z",)"
                                         R"("project-version-id":"{}"}})",
                                         status, n, n, base::Uuid::new_v4().to_hyphenated()));
                ++n;
            }
            return FakeReply::json(200, R"({"data":[)" + data + "]}");
        });
        // The new sharelink is stored as "preparing", so the next listing shows it. It waits for
        // the assets given to add_style, as these are kept per style and not per sharelink.
        fake.answer("POST", path + "/relationships/sharelinks", [this, style](const SeenRequest&) {
            std::lock_guard lock(mu_);
            const base::Uuid id = base::Uuid::new_v4();
            sharelinks_[style].push_back({id, "preparing"});
            return FakeReply::json(200, R"({"data":)" + resource("share_links", id, "{}") + "}");
        });
        fake.on("GET", path + "/relationships/asset_locations",
                FakeReply::json(
                    200,
                    R"({"data":[)" +
                        resource("asset_locations", base::Uuid::new_v4(),
                                 R"({"path":"Edit Upload Project","inserted-at":)"
                                 R"("2025-03-01T10:00:00Z","updated-at":"2025-03-01T10:00:00Z"})") +
                        "]}"));
        // Every status of the style's sharelinks: waiting for what was not PUT yet.
        fake.answer_prefix(
            "GET", path + "/relationships/sharelinks/",
            [this, style](const SeenRequest& request) { return status_reply(style, request); });
        fake.answer_prefix(
            "PUT", "/bucket/" + style.to_hyphenated() + "/",
            [this, style](const SeenRequest& request) {
                const auto id =
                    base::Uuid::parse(request.target.substr(request.target.rfind('/') + 1));
                std::lock_guard lock(mu_);
                if (id.ok()) {
                    auto& missing = missing_[style];
                    // A repeated PUT finds nothing left to erase but is still counted below, so
                    // puts() gives the number of requests and not of distinct assets. A target
                    // whose last part is no UUID is answered with 200 and changes nothing.
                    missing.erase(std::remove(missing.begin(), missing.end(), *id), missing.end());
                    ++puts_[style];
                }
                auto reply = FakeReply::empty(200);
                reply.delay = put_delay;
                return reply;
            });
    }

    // Every style requires again what it required at first, as if nothing was uploaded.
    void rearm() {
        // The sharelinks stay. Clearing the PUT counts matters as much as restoring the lists,
        // because a style counts as complete only after a PUT.
        std::lock_guard lock(mu_);
        missing_ = required_;
        puts_.clear();
    }

    // When each listing of the account's styles arrived.
    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> listings() const {
        std::lock_guard lock(mu_);
        return listings_;
    }
    [[nodiscard]] std::size_t puts(const base::Uuid& style) const {
        std::lock_guard lock(mu_);
        // Looks up with find because operator[] would insert an entry and can't be used on a const
        // map. An unknown style gives 0.
        const auto it = puts_.find(style);
        return it == puts_.end() ? 0 : it->second;
    }
    [[nodiscard]] std::size_t sharelink_count(const base::Uuid& style) const {
        std::lock_guard lock(mu_);
        const auto it = sharelinks_.find(style);
        return it == sharelinks_.end() ? 0 : it->second.size();
    }

    static std::string project_path(const base::Uuid& style) {
        return "/api/select/projects/" + style.to_hyphenated();
    }

    // How long each upload takes the service.
    std::chrono::milliseconds put_delay{0};
    // How long the first listing of the account's styles takes.
    std::chrono::milliseconds first_listing_delay{0};
    FakeCloud fake;
    base::Uuid select_id = base::Uuid::new_v4();
    base::Uuid save_id = base::Uuid::new_v4();

  private:
    struct Sharelink {
        base::Uuid id;
        std::string status;
    };

    static std::string project(const base::Uuid& id) {
        return resource("projects", id,
                        R"({"version-id":"5b6c7d8e-0000-4000-8000-000000000001",)"
                        R"("created-at":"2025-03-01T10:00:00Z","name":"Warm","locked":false,)"
                        R"("allow-corrections":true})");
    }

    // The sharelink id is the 36 characters after the prefix, the length of a hyphenated UUID, so
    // anything that follows it is dropped. The status says "waiting for assets" even when none are
    // missing. The required list is then empty, which is how a style that needs no upload is
    // played.
    FakeReply status_reply(const base::Uuid& style, const SeenRequest& request) {
        std::lock_guard lock(mu_);
        const std::string prefix = project_path(style) + "/relationships/sharelinks/";
        const std::string id = request.target.substr(prefix.size(), 36);
        std::string assets;
        for (const auto& asset : missing_[style]) {
            assets += fmt::format(
                R"({}{{"data":{{"type":"assets","id":"a","attributes":{{"asset-id":"{}",)"
                R"("upload-url":"{}/bucket/{}/{}"}}}}}})",
                assets.empty() ? "" : ",", asset.to_hyphenated(), fake.base_url(),
                style.to_hyphenated(), asset.to_hyphenated());
        }
        return FakeReply::json(
            200, fmt::format(R"({{"data":{{"type":"status","id":"{}","attributes":)"
                             R"({{"server-status":"sharelink_process_waiting_for_assets",)"
                             R"("required-assets":[{}]}}}}}})",
                             id, assets));
    }

    mutable std::mutex mu_;
    // Keeps the order in which styles were added for the listing, since the maps sort by id.
    std::vector<base::Uuid> order_;
    std::map<base::Uuid, std::vector<Sharelink>> sharelinks_;
    std::map<base::Uuid, std::vector<base::Uuid>> required_;
    std::map<base::Uuid, std::vector<base::Uuid>> missing_;
    std::map<base::Uuid, std::size_t> puts_;
    std::vector<std::chrono::steady_clock::time_point> listings_;
};

}  // namespace tavo::engine::operators::resume_testing
