/*
 * Runs upload_training_asset on real files in a temporary folder, with a fake API that drains the
 * body stream and keeps what it was given. The tests compare the sent bytes, length and chunk
 * sizes with the file, and the two values left in the asset record with what the file holds. Files
 * that need XMP are first written as a bare TIFF and then given a packet by embed. Failures are
 * covered on both sides of the API call: a file that cannot be opened, and a refused upload.
 */
#include "xmp/training_upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "test_support.hpp"
#include "xmp/develop_settings.hpp"
#include "xmp/file_io.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::write_file;

// Records what an upload would send.
class FakeUploadApi final : public AssetUploadApi {
  public:
    // The parameters hide the members of the same names, hence this-> on the recorded side, while
    // plain body is the stream. The stream is drained before status is looked at, so a refused
    // upload has still read the whole file.
    base::Result<void> upload_asset(std::string url, std::string content_type,
                                    std::uint64_t content_length, UploadBodyStream& body) override {
        ++calls;
        this->url = url;
        this->content_type = content_type;
        this->content_length = content_length;
        for (;;) {
            auto chunk = body.next();
            if (!chunk.ok())
                return std::move(chunk).error().context("Asset upload HTTP request failed");
            // A successful result holding no chunk marks the end of the stream.
            if (!*chunk) break;
            chunk_sizes.push_back((*chunk)->size());
            this->body.append((*chunk)->begin(), (*chunk)->end());
        }
        if (status != 200)
            return base::Error::format(
                "Asset upload HTTP request returned status other than 200. Status: {}, body: {}",
                status, "denied");
        return {};
    }

    int calls = 0;
    int status = 200;
    std::string url, content_type, body;
    std::uint64_t content_length = 0;
    std::vector<std::size_t> chunk_sizes;
};

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function or
// the fill callback, and the calling test goes on.
void embed(const std::filesystem::path& path, const std::function<void(XmpPacket&)>& fill) {
    auto handle = file_io::open(path);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    XmpPacket packet;
    fill(packet);
    ASSERT_TRUE(file_io::write_xmp(std::move(*handle), packet).ok());
}

TEST(UploadTrainingAsset, ReadsMetadataAndDevelopSettingsThenStreamsTheFile) {
    TempDir dir;
    const auto dng = dir / "a.dng";
    testing::write_tiff(dng);
    const json params = {{"Exposure2012", 0.25}, {"ToneCurvePV2012", {0, 0, 255, 255}}};
    embed(dng, [&](XmpPacket& p) { ASSERT_TRUE(apply_edit_parameters(p, params).ok()); });
    // Read after embedding, so these are the bytes the upload is expected to send.
    const auto bytes = testing::read_file(dng);

    FakeUploadApi api;
    TrainingUploadAsset asset{"https://upload.example/a?sig=1", dng, std::nullopt, std::nullopt};
    const json metadata = {{"Make", "Canon"}};
    // Has to exist before the call, because the message is logged during it.
    base::log::ScopedCapture capture(base::log::Level::Info);
    auto r = upload_training_asset(api, asset, [&](const std::filesystem::path& p) {
        EXPECT_EQ(p, dng);
        return std::optional(metadata);
    });
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(asset.metadata, metadata);
    EXPECT_EQ(asset.develop_settings, params);
    EXPECT_EQ(api.url, "https://upload.example/a?sig=1");
    EXPECT_EQ(api.content_type, "image/x-adobe-dng");
    EXPECT_EQ(api.content_length, bytes.size());
    EXPECT_EQ(api.body, bytes);
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  fmt::format("Uploading asset '{}' len {} for edit model training",
                                              dng.string(), bytes.size())));
    // Reading the develop settings never changes the file.
    EXPECT_EQ(testing::read_file(dng), bytes);
}

// Tells three outcomes apart: decoded settings, JSON null for a packet without the property, and
// no value when there is no packet or its text does not decode. None of them stops the upload.
TEST(UploadTrainingAsset, DevelopSettingsOutcomes) {
    TempDir dir;
    const json params = {{"Exposure2012", 0.5}};
    auto stored = encode_develop_settings(params).value();
    struct Case {
        const char* name;
        std::optional<std::string> develop_settings;  // absent: packet without the property
        bool embed_packet;
        // json(nullptr) is a present value that holds null, so it does not equal std::nullopt.
        std::optional<json> expected;
    };
    const Case cases[] = {
        {"good.dng", stored, true, params},
        {"none.dng", std::nullopt, true, json(nullptr)},
        {"nopacket.dng", std::nullopt, false, std::nullopt},
        {"padded.dng", stored + "=", true, std::nullopt},
        {"broken.dng", stored.substr(0, 3) + "\n" + stored.substr(3), true, std::nullopt},
        {"garbage.dng", "AAAA", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        testing::write_tiff(path);
        if (c.embed_packet)
            embed(path, [&](XmpPacket& p) {
                ASSERT_TRUE(p.set_text(ns::xmp, "Rating", "1").ok());
                // The Rating written above ensures that a packet exists even when this property is
                // left out.
                if (c.develop_settings) {
                    ASSERT_TRUE(
                        p.set_text(ns::tavo_core, "DevelopSettings", *c.develop_settings).ok());
                }
            });
        FakeUploadApi api;
        // The old values show that both fields are overwritten even when the new result is none.
        TrainingUploadAsset asset{"https://u/", path, json("old"), json("old")};
        // Without a metadata reader the upload still goes ahead, and the old metadata is cleared.
        ASSERT_TRUE(upload_training_asset(api, asset, nullptr).ok()) << c.name;
        EXPECT_EQ(asset.develop_settings, c.expected) << c.name;
        EXPECT_FALSE(asset.metadata.has_value()) << c.name;
        EXPECT_EQ(api.calls, 1) << c.name;
    }
}

TEST(UploadTrainingAsset, ChunksAreAtMost100000Bytes) {
    TempDir dir;
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    // 250,000 bytes split into two full chunks and a rest of 50,000. Exactly 100,000 bytes give
    // one chunk with no empty one after it, and an empty file gives none.
    const Case cases[] = {
        {250'000, {100'000, 100'000, 50'000}},
        {100'000, {100'000}},
        {0, {}},
    };
    for (const auto& c : cases) {
        const auto path = dir / fmt::format("f{}.dng", c.size);
        std::string content(c.size, '\0');
        // The pattern repeats every 256 bytes, and 100,000 leaves a remainder of 160, so the
        // second chunk starts at another point of the pattern than the first. Swapped chunks would
        // therefore fail the body comparison.
        for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7);
        write_file(path, content);
        FakeUploadApi api;
        TrainingUploadAsset asset{"https://u/", path, std::nullopt, std::nullopt};
        ASSERT_TRUE(upload_training_asset(api, asset, nullptr).ok());
        EXPECT_EQ(api.content_length, c.size);
        EXPECT_EQ(api.body, content);
        EXPECT_EQ(api.chunk_sizes, c.chunks) << c.size;
        // Not a DNG, still sent as one.
        EXPECT_EQ(api.content_type, "image/x-adobe-dng");
    }
}

// Both fields are replaced before the file is opened for sending, so the old values are gone
// although the call fails and the API is never reached.
TEST(UploadTrainingAsset, MissingFileFailsAndReplacesTheRecordsValues) {
    TempDir dir;
    FakeUploadApi api;
    TrainingUploadAsset asset{"https://u/", dir / "missing.dng", json("old"), json("old")};
    auto r = upload_training_asset(
        api, asset, [](const std::filesystem::path&) { return std::optional<json>(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to open asset file");
    // The cause carries the system's reason beneath the context message.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_FALSE(asset.metadata.has_value());
    EXPECT_FALSE(asset.develop_settings.has_value());
    EXPECT_EQ(api.calls, 0);
}

TEST(UploadTrainingAsset, FailedUploadKeepsTheReadValues) {
    TempDir dir;
    const auto dng = dir / "a.dng";
    testing::write_tiff(dng);
    embed(dng, [](XmpPacket& p) { ASSERT_TRUE(p.set_text(ns::xmp, "Rating", "1").ok()); });
    FakeUploadApi api;
    // Makes the fake return its error after it has read the body.
    api.status = 403;
    TrainingUploadAsset asset{"https://u/", dng, std::nullopt, std::nullopt};
    auto r = upload_training_asset(api, asset, [](const std::filesystem::path&) {
        return std::optional(json{{"Model", "X"}});
    });
    ASSERT_FALSE(r.ok());
    // The chain puts the outermost context first: the uploader's message, then the API's.
    EXPECT_EQ(r.error().chain(),
              "Failed to upload asset: Asset upload HTTP request returned status other than 200. "
              "Status: 403, body: denied");
    // The extra parentheses keep the preprocessor from splitting the braces at their comma.
    EXPECT_EQ(asset.metadata, (json{{"Model", "X"}}));
    // The packet has a Rating but no develop settings, which reads as JSON null.
    EXPECT_EQ(asset.develop_settings, json(nullptr));
}

}  // namespace
}  // namespace tavo::xmp
