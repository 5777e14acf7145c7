// The preview and thumbnail routes on a real operator over a temporary database, real JPEG
// files on disk and caches of their own: headers, the EXIF-free body, the preview hints,
// the orientation, the styled-render gate (scripted) and the error statuses of each route.

#include "engine/handlers/asset_images.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/handlers/assets.hpp"
#include "engine/handlers/tests/assets_routes_fixture.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "exif/tests/exif_builder.hpp"
#include "image/util.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::assets {
namespace {

using nlohmann::json;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using Bytes = std::vector<std::uint8_t>;

Bytes jpeg(std::uint32_t width, std::uint32_t height, int orientation) {
    image::Rgb8Image pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.pixels.assign(std::size_t{width} * height * 3, 90);
    auto encoded = *image::encode_jpeg(std::move(pixels), 83);
    if (orientation == 0) return encoded;
    exif::testing::TiffBuilder exif;
    exif.short_(exif::testing::TiffBuilder::Ifd::Ifd0, 274,
                {static_cast<std::uint16_t>(orientation)});
    return exif::testing::insert_exif_into_jpeg(encoded, exif.build());
}

bool has_exif(const std::string& body) {
    return body.find(std::string("Exif\0\0", 6)) != std::string::npos;
}

const base::Uuid kQueued = uid(0xA1);
const base::Uuid kNever = uid(0xA2);
const base::Uuid kOnFile = uid(0xA3);
const base::Uuid kMadeWhileWaiting = uid(0xA4);

class AssetImagesTest : public testing::AssetsRoutesFixture {
  protected:
    AssetImagesTest() {
        auto channel = base::mpsc::unbounded<scan::scanner::AssetsRequest>();
        hints = std::move(channel.second);
        op = assets_operator(std::move(channel.first));
        op->set_styled_gate([this](base::Uuid project, meta::AssetWithFiles asset,
                                   data::PreEditStyle style, data::StyledRequestKind kind)
                                -> boost::asio::awaitable<base::Result<operators::StyledReady>> {
            gate_calls.push_back({project, asset.asset.id, style, kind});
            const auto id = asset.asset.id.to_hyphenated();
            if (style.style_id == kQueued) {
                co_return base::Error(
                    fmt::format("styled render for asset {} is still being generated", id), 202);
            }
            if (style.style_id == kNever) {
                co_return base::Error(fmt::format("style {} cannot be produced for asset {}",
                                                  style.style_id.to_hyphenated(), id),
                                      422);
            }
            // The render lands while the request waits; the photo's stored
            // orientation changes with it, so only a fresh read sees 8.
            main.exec("UPDATE assets SET rotation = 8 WHERE id = " + lit(10));
            co_return style.style_id == kMadeWhileWaiting ? operators::StyledReady::AfterWait
                                                          : operators::StyledReady::Existing;
        });
        auto context = route_context(op);
        context.caches = cache::ImageCaches{blocking.get(), &previews, &mini_thumbs, &thumbnails};
        build_tree(std::move(context));

        main.project(1);
        photo(10, jpeg(40, 24, 6));
        photo(11, jpeg(30, 20, 6));
        main.exec("UPDATE assets SET rotation = 3 WHERE id = " + lit(11));
        photo(12, jpeg(30, 20, 0));
        photo(13, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});
        const Bytes whole = jpeg(30, 20, 0);
        // Cut inside its quantisation table, before any image data.
        photo(14, Bytes(whole.begin(), whole.begin() + 25));
        // A scan with no frame header before it: the segments are whole, the size unknown.
        photo(15, Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00,
                        0x12, 0x34, 0xFF, 0xD9});
        // Cut inside its image data: the header still tells the size.
        photo(16, Bytes(whole.begin(), whole.end() - 4));
    }

    void photo(int n, const Bytes& bytes) {
        const auto path = dir.path() / fmt::format("IMG_{}.JPG", n);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        main.asset(n, 1, path.string());
        main.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 2)",
                        lit(n + 100), lit(n), path.string()));
    }

    http::Reply get(const std::string& target) {
        http::Request request("GET", target, {});
        return reply_to(request);
    }
    static std::string preview_path(int asset, const std::string& query = "") {
        return "/projects/" + uid(1).to_hyphenated() + "/assets/" + uid(asset).to_hyphenated() +
               "/preview" + query;
    }
    static std::string thumb_path(int asset, const std::string& query = "") {
        return "/assets/" + uid(asset).to_simple() + "/thumb" + query;
    }
    static std::vector<std::string> details(const http::Reply& reply) {
        std::vector<std::string> out;
        const json doc = json::parse(reply.body);
        for (const auto& e : doc.at("errors")) out.push_back(e.at("detail"));
        return out;
    }
    std::vector<scan::scanner::AssetsRequest> drain_hints() {
        std::vector<scan::scanner::AssetsRequest> out;
        while (auto hint = hints.try_recv()) out.push_back(hint.value());
        return out;
    }

    struct GateCall {
        base::Uuid project;
        base::Uuid asset;
        data::PreEditStyle style;
        data::StyledRequestKind kind;
    };

    ::tavo::db::testing::TempDir dir;
    cache::AssetDataCache previews;
    cache::MiniThumbCache mini_thumbs;
    cache::ThumbnailCache thumbnails;
    base::mpsc::Receiver<scan::scanner::AssetsRequest> hints;
    std::shared_ptr<operators::AssetsOperator> op;
    std::vector<GateCall> gate_calls;
};

TEST_F(AssetImagesTest, PreviewIsTheJpegWithoutExifWithItsSizeAndOrientation) {
    const auto reply = get(preview_path(10));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "image/jpeg");
    EXPECT_EQ(reply.header("Content-Width"), "40");
    EXPECT_EQ(reply.header("Content-Height"), "24");
    EXPECT_EQ(reply.header("Rotation"), "6");
    const std::string text = reply.body_text();
    EXPECT_FALSE(has_exif(text));
    const Bytes body(text.begin(), text.end());
    const auto size = image::jpeg_size(body);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->width, 40u);
    // The body is the cached preview itself, its EXIF segment left out: no copy was made,
    // and a second request is sent from the same bytes.
    auto cached = http::testing::run_sync(previews.peek_shared(uid(10), std::nullopt));
    ASSERT_TRUE(cached.has_value());
    ASSERT_TRUE(reply.shared_body.has_value());
    EXPECT_EQ(reply.shared_body->owner, *cached);
    const auto* first = (*cached)->bytes.data();
    const auto* last = first + (*cached)->bytes.size();
    for (const auto& part : reply.shared_body->parts) {
        EXPECT_TRUE(part.data() >= first && part.data() + part.size() <= last);
    }
    EXPECT_LT(reply.shared_body->size(), (*cached)->bytes.size());
    // One hint from the operator before the image is read, one from the route after.
    const auto sent = drain_hints();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& hint : sent) {
        EXPECT_EQ(hint.asset_id, uid(10));
        EXPECT_EQ(hint.project_id, uid(1));
    }
    const auto again = get(preview_path(10));
    ASSERT_TRUE(again.shared_body.has_value());
    EXPECT_EQ(again.shared_body->owner, *cached);
    EXPECT_EQ(again.body_text(), text);

    // The stored orientation wins over the file's; none at all sends no header.
    EXPECT_EQ(get(preview_path(11)).header("Rotation"), "3");
    const auto plain = get(preview_path(12));
    ASSERT_EQ(plain.status, 200u) << plain.body;
    EXPECT_FALSE(plain.header("Rotation").has_value());
    EXPECT_TRUE(gate_calls.empty());
}

TEST_F(AssetImagesTest, ErrorsOfEachRoute) {
    const std::string unknown = uid(99).to_hyphenated();
    struct Case {
        std::string target;
        unsigned status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {preview_path(99), 400, "Failed to find details for asset " + unknown},
        {thumb_path(99), 404, "Failed to fetch data for asset " + unknown},
        {preview_path(13), 404, "failed to get preview for " + uid(13).to_hyphenated()},
        {thumb_path(13), 404,
         fmt::format("Failed to generate thumbnail for asset {}/IMG_13.JPG ({})",
                     dir.path().string(), uid(13).to_simple())},
        {preview_path(14), 404, "failed to get preview for " + uid(14).to_hyphenated()},
        {preview_path(15), 500, "Extracting size from JPEG"},
    };
    for (const auto& c : cases) {
        const auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
        ASSERT_FALSE(details(reply).empty()) << c.target;
        EXPECT_EQ(details(reply).front(), c.detail) << c.target;
    }
    // Bytes the EXIF removal cannot walk name the photo under the route's message.
    const auto cut = details(get(preview_path(14)));
    ASSERT_GE(cut.size(), 2u);
    EXPECT_EQ(cut[1], fmt::format("Failed to strip EXIF data from preview image for asset "
                                  "{}/IMG_14.JPG ({})",
                                  dir.path().string(), uid(14).to_simple()));
    // A header that cannot be read is a server error, named once.
    const auto unsized = details(get(preview_path(15)));
    EXPECT_EQ(std::count(unsized.begin(), unsized.end(), "Extracting size from JPEG"), 1)
        << ::testing::PrintToString(unsized);
    // A JPEG cut inside its image data is served: only its header is read.
    const auto served = get(preview_path(16));
    ASSERT_EQ(served.status, 200u) << served.body;
    EXPECT_EQ(served.header("Content-Width"), "30");
    EXPECT_EQ(served.header("Content-Height"), "20");

    // A failed preview of a known photo has still told the runner about it, once.
    drain_hints();
    (void)get(preview_path(13));
    EXPECT_EQ(drain_hints().size(), 1u);
}

TEST_F(AssetImagesTest, AClosedPreviewRunnerOnlyWarns) {
    base::log::ScopedCapture logs(base::log::Level::Warn);
    hints.close();
    const auto reply = get(preview_path(10));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Width"), "40");
    EXPECT_FALSE(has_exif(reply.body_text()));
    EXPECT_TRUE(logs->contains(base::log::Level::Warn,
                               "sending asset hint to the preview runner with err: `"));
    EXPECT_TRUE(logs->contains(base::log::Level::Warn,
                               "sending asset message to preview worker with err: `"));
}

TEST_F(AssetImagesTest, TheStyleGateDecidesStyledRequests) {
    const auto style = [](const base::Uuid& id) { return "style_id=" + id.to_hyphenated(); };
    struct Case {
        std::string target;
        unsigned status;
        std::string detail;
    };
    const std::vector<Case> refused = {
        {preview_path(10, "?" + style(kQueued)), 202,
         "styled render for asset " + uid(10).to_hyphenated() + " is still being generated"},
        {thumb_path(10, "?" + style(kQueued)), 202,
         "styled render for asset " + uid(10).to_hyphenated() + " is still being generated"},
        {preview_path(10, "?" + style(kNever)), 422,
         "style " + kNever.to_hyphenated() + " cannot be produced for asset " +
             uid(10).to_hyphenated()},
    };
    for (const auto& c : refused) {
        const auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(details(reply), std::vector<std::string>{c.detail}) << c.target;
    }
    ASSERT_EQ(gate_calls.size(), 3u);
    EXPECT_EQ(gate_calls[0].project, uid(1));
    EXPECT_EQ(gate_calls[1].project, uid(1));  // the thumb's comes from the photo's record
    EXPECT_EQ(gate_calls[0].kind, data::StyledRequestKind::Preview);
    EXPECT_EQ(gate_calls[1].kind, data::StyledRequestKind::Thumb);
    EXPECT_FALSE(gate_calls[0].style.model_id);
    EXPECT_FALSE(op->live_preview());

    // A model id alone asks for no style; a size of 0 drops the style.
    gate_calls.clear();
    (void)get(preview_path(12, "?model_id=" + kQueued.to_hyphenated()));
    (void)get(thumb_path(12, "?_min_size=0&" + style(kQueued)));
    EXPECT_TRUE(gate_calls.empty());

    // On screen: only a styled preview marks the photo as the live one.
    (void)get(preview_path(12, "?_active=true"));
    EXPECT_FALSE(op->live_preview());
    (void)get(preview_path(
        12, "?_active=true&" + style(kQueued) + "&model_id=" + kNever.to_hyphenated()));
    ASSERT_TRUE(op->live_preview());
    EXPECT_EQ(op->live_preview()->asset_id, uid(12));
    EXPECT_EQ(gate_calls.back().style.model_id, kNever);

    // A render on file is served with the photo as first read; one made while waiting makes
    // the operator read the photo again (the gate set its stored rotation to 8).
    const auto existing = get(preview_path(10, "?" + style(kOnFile)));
    ASSERT_EQ(existing.status, 200u) << existing.body;
    EXPECT_EQ(existing.header("Rotation"), "6");
    const auto waited = get(preview_path(10, "?" + style(kMadeWhileWaiting)));
    ASSERT_EQ(waited.status, 200u) << waited.body;
    EXPECT_EQ(waited.header("Rotation"), "8");
}

TEST_F(AssetImagesTest, AMadeThumbnailIsServedFromMemoryUntilItsPhotoIsDeleted) {
    const auto made = get(thumb_path(10));
    ASSERT_EQ(made.status, 200u) << made.body;
    // The database is not read for a thumbnail already made: with the photo's rows gone
    // behind the engine's back, it still comes from memory, with its headers.
    main.exec("DELETE FROM files WHERE asset_id = " + lit(10));
    main.exec("DELETE FROM assets WHERE id = " + lit(10));
    const auto warm = get(thumb_path(10));
    ASSERT_EQ(warm.status, 200u) << warm.body;
    EXPECT_EQ(warm.body, made.body);
    EXPECT_EQ(warm.header("Rotation"), "6");
    // A size not made yet needs the photo.
    EXPECT_EQ(get(thumb_path(10, "?_min_size=17")).status, 404u);

    // A photo deleted through the engine takes its thumbnails with it.
    ASSERT_EQ(get(thumb_path(11)).status, 200u);
    http::Request deleting("DELETE", "/assets/" + uid(11).to_hyphenated(), {});
    const auto deleted = reply_to(deleting);
    ASSERT_EQ(deleted.status, 204u) << deleted.body;
    EXPECT_EQ(get(thumb_path(11)).status, 404u);
}

TEST_F(AssetImagesTest, ThumbnailsBySizeWithTheirHeaders) {
    const auto reply = get(thumb_path(10));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "image/jpeg");
    EXPECT_EQ(reply.header("Rotation"), "6");
    EXPECT_FALSE(reply.header("Original-Width").has_value());
    EXPECT_TRUE(drain_hints().empty());

    // Without a size the thumbnail is stored under 500; each size is its own entry.
    ASSERT_EQ(get(thumb_path(10, "?_min_size=16")).status, 200u);
    auto sizes = http::testing::run_sync(thumbnails.sizes(cache::StyleKey{uid(10), std::nullopt}));
    EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(16u, 500u));
    const auto small = get(thumb_path(10, "?_min_size=16"));
    const Bytes body(small.body.begin(), small.body.end());
    const auto size = image::jpeg_size(body);
    ASSERT_TRUE(size.ok());
    EXPECT_GE(std::max(size->width, size->height), 16u);
    EXPECT_LT(size->width, 40u);

    // A size beyond the preview's gives the preview's own size, stored under the size asked.
    const auto huge = get(thumb_path(10, "?_min_size=4294967295"));
    ASSERT_EQ(huge.status, 200u) << huge.body;
    const auto whole = image::jpeg_size(Bytes(huge.body.begin(), huge.body.end()));
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->width, 40u);
    EXPECT_EQ(whole->height, 24u);
    sizes = http::testing::run_sync(thumbnails.sizes(cache::StyleKey{uid(10), std::nullopt}));
    EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(16u, 500u, 4294967295u));
    // One past the largest size is no size at all.
    EXPECT_EQ(get(thumb_path(10, "?_min_size=4294967296")).status, 400u);
}

// Every connection is taken: the pool gives the operator none within its time-out.
TEST(AssetRoutesWithoutAConnection, EachRouteAnswersItsOwnError) {
    ::tavo::db::DbPoolOptions options = TestDb::small_pool();
    options.pool.max_size = 1;
    // Long enough for building the pool on a loaded machine.
    options.pool.connection_timeout = std::chrono::milliseconds(1000);
    TestDb busy(options);  // its own connection is the only one
    busy.project(1);
    busy.asset(10, 1, "/photos/IMG_10.JPG");
    auto blocking = std::make_shared<base::BlockingPool>("test-blocking", 2);
    cache::AssetDataCache previews;
    cache::MiniThumbCache mini_thumbs;
    cache::ThumbnailCache thumbnails;
    filters::AssetsContext context;
    context.bundle.assets = std::make_shared<operators::AssetsOperator>(
        std::make_shared<engine::db::EngineDatabase>(busy.pool()), nullptr, nullptr,
        base::mpsc::unbounded<scan::scanner::AssetsRequest>().first);
    context.blocking = blocking;
    context.caches = cache::ImageCaches{blocking.get(), &previews, &mini_thumbs, &thumbnails};
    const auto tree = filters::assets_routes(std::move(context), handlers());

    const std::string id = uid(10).to_hyphenated();
    const std::string no_connection = "Failed to get DB connection in assets operator";
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        unsigned status;
        std::vector<std::string> first_details;
    };
    const std::vector<Case> cases = {
        {"GET",
         "/projects/" + uid(1).to_hyphenated() + "/assets/" + id + "/preview",
         "",
         404,
         {"failed to get preview for " + id, no_connection}},
        {"GET", "/assets/" + id + "/thumb", "", 500, {no_connection}},
        {"GET", "/assets/" + id + "/metadata", "", 500, {no_connection}},
        {"POST",
         "/assets/style",
         R"({"data":[{"type":"asset","id":")" + id + R"(","attributes":{"style":null}}]})",
         500,
         {no_connection}},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        if (!c.body.empty()) {
            headers.emplace_back("content-type", "application/vnd.api+json");
            headers.emplace_back("content-length", std::to_string(c.body.size()));
        }
        http::Request request(c.method, c.target, std::move(headers));
        if (!c.body.empty()) request.set_body(c.body);
        const auto reply = http::testing::final_reply(http::testing::run_filter(tree, request));
        EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
        const json doc = json::parse(reply.body);
        std::vector<std::string> got;
        for (const auto& e : doc.at("errors")) got.push_back(e.at("detail"));
        ASSERT_GE(got.size(), c.first_details.size()) << c.target;
        got.resize(c.first_details.size());
        EXPECT_EQ(got, c.first_details) << c.target;
    }
}

}  // namespace
}  // namespace tavo::engine::handlers::assets
