/*
 * Supplies the request paths, JSON documents, settings and client that let a style test talk to
 * the loopback fake cloud. A test describes its sharelinks as plain values, turns them into a
 * document, registers that document under one of the paths, and points the code under test at the
 * fake through the settings. The values stay with the test, which can compare them with what was
 * parsed from the document.
 */
#pragma once
// The cloud service as the style tests meet it: the loopback fake cloud, a client of it
// built the way the engine builds one, and the JSON:API documents it answers with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "edit/style/cloud_client.hpp"

namespace tavo::edit::style::style_testing {

// One sharelink as the service lists it.
struct SharelinkFixture {
    // The initializer runs for each object, so a vector made with a count holds links with
    // distinct ids.
    base::Uuid id = base::Uuid::new_v4();
    std::string status = "active";             // "failed", "preparing", "training", "active"
    std::int64_t inserted_at = 1'700'000'000;  // seconds since 1970
    // An unset optional leaves its key out of the document; when the three of them are unset, the
    // whole "model-info" object is missing.
    std::optional<std::uint64_t> images;
    std::optional<std::uint64_t> corrections;
    std::optional<double> cluster_score;

    [[nodiscard]] base::Timestamp inserted() const { return base::from_unix_seconds(inserted_at); }
    // The 5 seconds must match the offset sharelinks_document adds to "updated-at", or comparisons
    // with parsed links fail.
    [[nodiscard]] base::Timestamp updated() const {
        return base::from_unix_seconds(inserted_at + 5);
    }
};

inline std::string iso(std::int64_t seconds) {
    return base::format_iso_z(base::from_unix_seconds(seconds));
}

inline std::string sharelinks_document(const std::vector<SharelinkFixture>& links) {
    std::string data;
    for (const auto& l : links) {
        std::string info;
        // Each present value adds its own trailing comma. With 12 images and 3 corrections, info
        // becomes "training-image-count":12,"corrected-image-count":3, and the last comma is
        // dropped below.
        if (l.images) info += fmt::format(R"("training-image-count":{},)", *l.images);
        if (l.corrections) info += fmt::format(R"("corrected-image-count":{},)", *l.corrections);
        if (l.cluster_score) info += fmt::format(R"("cluster-score":{},)", *l.cluster_score);
        std::string model_info;
        if (!info.empty()) {
            // Needs the check above it, since pop_back on an empty string is undefined.
            info.pop_back();
            // Starts with a comma because it follows the last fixed attribute; left empty, it adds
            // nothing and the JSON stays valid.
            model_info = R"(,"model-info":{)" + info + "}";
        }
        // Doubled braces are fmt's escape for a single one. The first placeholder is the
        // separator, empty while data is still empty, so no comma precedes the first link.
        data += fmt::format(
            R"({}{{"type":"share_links","id":"{}","attributes":{{"status":"{}",)"
            R"("updated-at":"{}","inserted-at":"{}","project-version-id":"{}"{}}}}})",
            data.empty() ? "" : ",", l.id.to_hyphenated(), l.status, iso(l.inserted_at + 5),
            iso(l.inserted_at), base::Uuid::new_v4().to_hyphenated(), model_info);
    }
    return R"({"data":[)" + data + "]}";
}

// A count of 0 gives an empty "data" array, and the ids are random, so a test can rely on the
// number of locations but not on their identity.
inline std::string asset_locations_document(std::size_t count) {
    std::string data;
    for (std::size_t i = 0; i < count; ++i) {
        data += fmt::format(
            R"({}{{"type":"asset_locations","id":"{}","attributes":{{"path":"/p",)"
            R"("inserted-at":"2025-03-01T10:00:00Z","updated-at":"2025-03-01T10:00:00Z"}}}})",
            i ? "," : "", base::Uuid::new_v4().to_hyphenated());
    }
    return R"({"data":[)" + data + "]}";
}

inline std::string project_path(const base::Uuid& style) {
    return "/api/select/projects/" + style.to_hyphenated();
}
inline std::string sharelinks_path(const base::Uuid& style) {
    return project_path(style) + "/relationships/sharelinks";
}
inline std::string asset_locations_path(const base::Uuid& style) {
    return project_path(style) + "/relationships/asset_locations";
}

// The trailing slash matters when paths are resolved against the base, as a last segment without
// one would be replaced.
inline StyleCloudSettings settings_of(const cloud::testing::FakeCloud& fake) {
    return StyleCloudSettings{fake.base_url() + "/", std::nullopt};
}

inline std::shared_ptr<const cloud::CloudApi> client_of(const cloud::testing::FakeCloud& fake,
                                                        const std::string& token = "tok") {
    return build_cloud_http_client(settings_of(fake), token).value();
}

}  // namespace tavo::edit::style::style_testing
