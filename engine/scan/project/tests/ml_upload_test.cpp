#include "engine/scan/project/ml_upload.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "feature-flags/feature_flag.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using feature_flags::FeatureFlag;
using feature_flags::FeatureFlagKind;

base::Result<void> collect(std::shared_ptr<const scan::ScanContext> context) {
    data::Project project;
    project.id = query::testing::uid(1);
    std::vector<data::AssetGroup> assets(2);
    std::optional<base::Result<void>> result;
    asio::io_context io;
    auto run = [&]() -> asio::awaitable<void> {
        result = co_await collect_ml_previews(context, project, assets, nullptr);
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    if (!result) return base::Error("the collection did not end");
    return std::move(*result);
}

TEST(CollectMlPreviewsTest, WithTheFlagOffNothingIsCollectedAndTheSkipIsLogged) {
    query::testing::TestDb db;
    base::log::ScopedCapture logs(Level::Debug);
    auto result = collect(scan::testing::make_context(db.pool()));
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_TRUE(logs->contains(Level::Info,
                               "Skipping ML preview collection for project "
                               "01010101010101010101010101010101, feature flag disabled"));
}

TEST(CollectMlPreviewsTest, WithTheFlagOnTheMissingCollectionIsAnError) {
    query::testing::TestDb db;
    auto context = scan::testing::make_context(db.pool());
    context->flags.replace({FeatureFlag(FeatureFlagKind::UploadMlPreviews)});
    base::log::ScopedCapture logs(Level::Debug);
    auto result = collect(context);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "ML preview collection is not available in this build");
    EXPECT_FALSE(logs->contains("Skipping ML preview collection"));
}

}  // namespace
}  // namespace tavo::engine::scan::project
