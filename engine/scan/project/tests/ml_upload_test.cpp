/*
 * Checks collect_ml_previews with its flag off, without a cloud service and through a full upload
 * against fake servers. Each test goes through collect(), which drives the coroutine on a local
 * io_context and returns its result. The full test puts two JPEGs on disk and in the database,
 * lets one fake answer the API and another take the archive, and unpacks what arrived. It then
 * collects the same photos again, now marked as uploaded, to see what a rescan sends.
 */
#include "engine/scan/project/ml_upload.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "db/tests/test_support.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "feature-flags/feature_flag.hpp"
#include "image/util.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "query/files.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using feature_flags::FeatureFlag;
using feature_flags::FeatureFlagKind;

// The project has id 1 in every call, so the assets and the upload address a test sets up must use
// that id too. The groups are taken by value, which leaves the caller's list unchanged.
base::Result<void> collect(std::shared_ptr<const scan::ScanContext> context,
                           std::vector<data::AssetGroup> assets = std::vector<data::AssetGroup>(2),
                           std::shared_ptr<const cloud::Session> session = nullptr) {
    data::Project project;
    project.id = query::testing::uid(1);
    std::optional<base::Result<void>> result;
    asio::io_context io;
    // The coroutine uses the captures through this closure, so it is a named local that lives past
    // io.run() and not a temporary called on the spot.
    auto run = [&]() -> asio::awaitable<void> {
        result = co_await collect_ml_previews(context, project, assets, session);
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    // asio::detached drops an exception from the coroutine, which leaves `result` empty just as an
    // unfinished wait does. Both come back as an error here and the empty optional is not
    // dereferenced.
    if (!result) return base::Error("the collection did not end");
    return std::move(*result);
}

TEST(CollectMlPreviewsTest, WithTheFlagOffNothingIsCollectedAndTheSkipIsLogged) {
    query::testing::TestDb db;
    base::log::ScopedCapture logs(Level::Debug);
    // The context keeps its initial flags and no session is passed, so success also shows that the
    // flag is looked at before the session.
    auto result = collect(scan::testing::make_context(db.pool()));
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_TRUE(logs->contains(Level::Info,
                               "Skipping ML preview collection for project "
                               "01010101-0101-0101-0101-010101010101, feature flag disabled"));
}

TEST(CollectMlPreviewsTest, WithTheFlagOnButNoCloudServiceNothingIsSent) {
    query::testing::TestDb db;
    auto context = scan::testing::make_context(db.pool());
    context->flags.replace({FeatureFlag(FeatureFlagKind::UploadMlPreviews)});
    base::log::ScopedCapture logs(Level::Debug);
    auto result = collect(context);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), cloud::kCloudNotConfigured);
    // The missing skip message shows that the error arose after the flag check.
    EXPECT_FALSE(logs->contains("Skipping ML preview collection"));
}

// The members of a tar file: name and JPEG size (width, height) of each.
std::vector<std::pair<std::string, std::pair<int, int>>> members_of(const std::string& tar) {
    std::vector<std::pair<std::string, std::pair<int, int>>> out;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_open_memory(a, tar.data(), tar.size());
    archive_entry* entry = nullptr;
    // Any status other than ARCHIVE_OK ends the loop, a damaged header as well as the end of the
    // archive, so a broken archive shows up as too few members.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(archive_entry_size(entry)));
        if (!data.empty()) archive_read_data(a, data.data(), data.size());
        std::pair<int, int> size{0, 0};
        // A member that does not parse as a JPEG stays in the list as 0 by 0, so the count still
        // covers it.
        if (auto s = image::jpeg_size(data); s.ok()) size = {int(s->width), int(s->height)};
        out.emplace_back(archive_entry_pathname(entry), size);
    }
    archive_read_free(a);
    return out;
}

TEST(CollectMlPreviewsTest, ConsentedPreviewsGoUprightAndMarkedAndARescanSendsAnEmptyArchive) {
    query::testing::TestDb db;
    db::testing::TempDir dir;
    db.project(1);
    std::vector<data::AssetGroup> assets;
    for (int n = 1; n <= 2; ++n) {
        const auto jpeg =
            jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
        const auto path = dir / fmt::format("IMG_{}.JPG", n);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
        // The second photo was taken sideways: its stored rotation turns it upright.
        db.asset(n, 1, path.string(), n == 2 ? ", rotation" : "", n == 2 ? ", 6" : "");
        // File ids are 100 + n, so photo 2 has file 102 and no file shares an id with an asset.
        data::File file;
        file.id = query::testing::uid(100 + n);
        file.asset_id = query::testing::uid(n);
        file.path = path.string();
        file.file_type = data::FileType::JPEG;
        ASSERT_TRUE(query::files::insert_file_query(*db.conn(), file).ok());
        data::AssetGroup group;
        group.asset.id = query::testing::uid(n);
        group.asset.project_id = query::testing::uid(1);
        group.asset.path = path.string();
        // A quarter turn swaps the sides: the stored 64 by 48 image has to arrive as 48 by 64.
        if (n == 2) group.asset.rotation = data::Rotation::CW90;
        group.files = {file};
        assets.push_back(group);
    }
    // The API and the object store are separate servers, so the archive arrives only if the upload
    // follows the address in the API's reply.
    cloud::testing::FakeCloud api;
    cloud::testing::FakeCloud store;
    store.act_as_object_store();
    api.on("GET", "/api/user",
           cloud::testing::FakeReply::json(
               200, R"({"data":{"type":"users","id":"u","attributes":)"
                    R"({"preferences":{"opt-in-image-data-collection":true}}}})"));
    // One reply for each of the two collections: the first archive goes to /ml/0.tar, the second
    // to /ml/1.tar, and neither overwrites the other. Doubled braces in the format string stand
    // for single ones in the JSON.
    std::vector<cloud::testing::FakeReply> urls;
    for (int i = 0; i < 2; ++i) {
        urls.push_back(cloud::testing::FakeReply::json(
            200, fmt::format(R"({{"data":{{"type":"uploads","id":"u","attributes":)"
                             R"({{"upload-url":"{}/ml/{}.tar?X-Sig=1"}}}}}})",
                             store.base_url(), i)));
    }
    api.on("GET", "/api/ml-data-upload/" + query::testing::uid(1).to_hyphenated(), urls);
    cloud::AuthStore auth;
    auth.set({"tok", "1", "u"});
    auto session = std::make_shared<const cloud::Session>(
        cloud::Session::create(boost::urls::url(api.base_url()), auth, std::nullopt).value());
    auto context = scan::testing::make_context(db.pool());
    context->flags.replace({FeatureFlag(FeatureFlagKind::UploadMlPreviews)});

    base::log::ScopedCapture logs(Level::Debug);
    auto sent = collect(context, assets, session);
    ASSERT_TRUE(sent.ok()) << sent.error().chain();
    const auto members = members_of(store.object("/ml/0.tar").value_or(""));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, query::testing::uid(1).to_hyphenated() + ".jpg");
    EXPECT_EQ(members[0].second, (std::pair<int, int>{64, 48}));
    EXPECT_EQ(members[1].second, (std::pair<int, int>{48, 64}));  // upright
    // The mask ignores the other status bits: a status of 12 gives 8 and counts, 7 gives 0 and
    // does not.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets WHERE (status & 8) = 8"), 2);
    EXPECT_TRUE(logs->contains(Level::Info, "Successfully collected and uploaded ML previews"));

    // The next scan hands the marked photos over again: only the empty archive goes.
    for (auto& group : assets) group.asset.status = data::AssetStatus::ML_UPLOADED;
    ASSERT_TRUE(collect(context, assets, session).ok());
    // A tar ends with two zero blocks of 512 bytes, so 1024 zeros are an archive without members.
    // The fallback "x" differs from that, so an upload that did not happen fails the check.
    EXPECT_EQ(store.object("/ml/1.tar").value_or("x"), std::string(1024, '\0'));
    EXPECT_TRUE(logs->contains(
        Level::Debug,
        "Skipping asset " + query::testing::uid(1).to_simple() + ", already uploaded"));
    // The capture spans both rounds, so neither may log this; an archive left empty by skipped
    // photos is no failure.
    EXPECT_FALSE(logs->contains("Failed to collect any mini thumbs"));
}

}  // namespace
}  // namespace tavo::engine::scan::project
