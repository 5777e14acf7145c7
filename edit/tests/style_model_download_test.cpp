// Packed style model validation, the edit model download into the model cache and the
// pruning of older models beside it.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/style/model_download.hpp"
#include "edit/style/packed_model.hpp"
#include "edit/tests/style_cloud_fixture.hpp"
#include "edit/tests/style_test_support.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::edit::style {
namespace {

namespace fs = std::filesystem;
using style_package::testing::build_style_package;
using style_package::testing::PackageFields;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A package with every field used here filled in. Tests start from it and reset one field to see
// whether validation needs that field.
PackageFields full_fields() {
    PackageFields f;
    f.onnx_model = std::vector<std::uint8_t>{1, 2, 3, 4};
    f.pre_applied_parameters = "<x:xmpmeta/>";
    f.version_string = "3";
    f.cover_images = std::vector<std::uint8_t>(100, 7);
    f.preset_type = "colour";
    return f;
}

std::vector<std::uint8_t> packed(const PackageFields& f) {
    return xor_stream::testing::obfuscate(build_style_package(f));
}

// Replaces any file already there. The parent folder must exist, as a stream does not create one.
void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Binary mode keeps the bytes unchanged, so the string's size is the file's size. A file that
// cannot be opened reads as an empty string.
std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PackedModelValidation, Outcomes) {
    base::testing::TempDir dir("packed-model");
    auto no_onnx = full_fields();
    no_onnx.onnx_model.reset();
    auto no_xmp = full_fields();
    no_xmp.pre_applied_parameters.reset();
    // Only the two required fields are present. The XMP is an empty string yet set, which shows
    // that validation asks for its presence and not for content.
    auto minimal = PackageFields{};
    minimal.onnx_model = std::vector<std::uint8_t>{9};
    minimal.pre_applied_parameters = "";
    auto whole = packed(full_fields());
    auto cut = whole;
    cut.resize(cut.size() / 2);
    std::vector<std::uint8_t> garbage(200);
    // A fixed pattern rather than random bytes, so this case fails in the same layer on each run.
    // The values wrap at 256: index 7 gives 259, stored as 3.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* chain;  // empty: valid
    };
    const Case cases[] = {
        {"whole", whole, ""},
        {"minimal", packed(minimal), ""},
        {"no-onnx", packed(no_onnx), "Failed to unpack packed model: Failed to unpack ONNX model"},
        {"no-xmp", packed(no_xmp),
         "Failed to unpack packed model: Failed to unpack pre-applied XMP"},
        {"cut", cut, "Failed to unpack packed model: Failed to parse packed edit model: "},
        {"garbage", garbage, "Failed to deobfuscate packed model: corrupt deflate stream"},
        {"empty", {}, "Failed to unpack packed model: Failed to parse packed edit model: "},
    };
    for (const auto& c : cases) {
        const auto p = dir / c.name;
        write_bytes(p, c.bytes);
        auto r = validate_packed_model(p);
        if (std::string(c.chain).empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            // Only the start of the chain is compared. Expected texts that end in a colon leave
            // the parser's own wording open.
            EXPECT_THAT(r.error().chain(), StartsWith(c.chain)) << c.name;
        }
    }
    // A package that is not obfuscated fails in one of the two outer layers.
    write_bytes(dir / "plain", build_style_package(full_fields()));
    auto plain = validate_packed_model(dir / "plain");
    ASSERT_FALSE(plain.ok());
    EXPECT_TRUE(plain.error().message() == "Failed to deobfuscate packed model" ||
                plain.error().message() == "Failed to unpack packed model")
        << plain.error().chain();

    // A file that cannot be opened has its own message with the path, separate from those for bad
    // content.
    auto missing = validate_packed_model(dir / "absent.nml");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "Failed to open packed model at " + (dir / "absent.nml").string());
}

// A model reply of the fake cloud: with its length, or chunked without one.
cloud::testing::FakeReply model_reply(const std::vector<std::uint8_t>& bytes,
                                      bool with_length = true) {
    cloud::testing::FakeReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.body.assign(bytes.begin(), bytes.end());
    // A chunked reply states no length, so the download has to work without knowing the total in
    // advance.
    reply.chunked = !with_length;
    return reply;
}

class ModelDownload : public ::testing::Test {
  protected:
    // Registers the reply, runs one download to its end and returns its result, with the progress
    // calls left in events_. Tests may call it repeatedly; each call sets a new reply for the same
    // path.
    base::Result<void> download(cloud::testing::FakeReply reply,
                                std::optional<std::vector<base::Uuid>> keep = std::nullopt,
                                std::uint64_t max_bytes = kMaxModelDownloadBytes) {
        fake_.on("GET", model_path_, std::move(reply));
        // Cleared for each attempt, so the expectations on events see the latest download alone.
        events_.clear();
        ModelDownloadRequest request{std::move(keep), style_, sharelink_, destination_, max_bytes};
        // Captures the fixture by pointer, which holds because run_sync does not return before the
        // download has finished.
        auto progress = [this](std::uint64_t done, std::uint64_t total) {
            events_.emplace_back(done, total);
        };
        return style_testing::run_sync(
            ioc_, download_edit_model(std::move(request), style_testing::client_of(fake_), progress,
                                      blocking_));
    }
    // Nothing of the download's own folder is left beside the destination.
    bool no_staging_left() const {
        // Needs the style's folder to exist, since the iterator throws otherwise. An entry counts
        // as staging when its name begins with ".tmp"; the same text later in a name does not
        // match.
        for (const auto& e : fs::directory_iterator(destination_.parent_path())) {
            if (e.path().filename().string().rfind(".tmp", 0) == 0) return false;
        }
        return true;
    }

    cloud::testing::FakeCloud fake_;
    base::testing::TempDir dir_{"model-download"};
    base::Uuid style_ = base::Uuid::new_v4();
    base::Uuid sharelink_ = base::Uuid::new_v4();
    // Uses style_ and sharelink_, which must therefore be declared above it. The same holds for
    // destination_, which also needs dir_.
    std::string model_path_ =
        style_testing::sharelinks_path(style_) + "/" + sharelink_.to_hyphenated() + "/model";
    // The fixture creates only the temporary root. The models and style folders are missing at
    // first, so a download into a new cache has to make them itself.
    fs::path destination_ =
        dir_ / "models" / style_.to_hyphenated() / (sharelink_.to_hyphenated() + ".nml");
    boost::asio::io_context ioc_;
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("model-download-test", 2);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> events_;
};

TEST_F(ModelDownload, AValidModelLandsWithProgressEvents) {
    auto f = full_fields();
    // Random bytes hardly compress, so 2.5 million of them keep the packed model above two million
    // bytes, enough to cross the progress step more than once. The fixed seed makes the size
    // repeatable.
    f.onnx_model = std::vector<std::uint8_t>(2'500'000);
    std::mt19937 rng(11);
    for (auto& b : *f.onnx_model) b = static_cast<std::uint8_t>(rng());
    const auto bytes = packed(f);
    ASSERT_GT(bytes.size(), 2'000'000u);
    auto r = download(model_reply(bytes));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(text_of(destination_).size(), bytes.size());
    EXPECT_TRUE(validate_packed_model(destination_).ok());
    EXPECT_TRUE(no_staging_left());
    // At 0, after each further million bytes, and when the total is reached.
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{bytes.size()}));
    EXPECT_EQ(events_.back(),
              std::make_pair(std::uint64_t{bytes.size()}, std::uint64_t{bytes.size()}));
    // Leaves out the last event, which comes at the total however short the distance. For a body
    // of about 2.5 million bytes the events are 0, just past one million, just past two million,
    // and the total; only the middle ones must keep the full step.
    for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
        EXPECT_GT(events_[i].first, events_[i - 1].first + kProgressStepBytes);
    }
}

TEST(PackedModelValidation, AnInflatedPayloadBeyondTheBoundIsRefused) {
    // A few kilobytes that inflate to 8 MiB of zeros: refused once past the bound, before
    // the rest is inflated.
    base::testing::TempDir dir("packed-model-bound");
    // The shift gives 8,388,608 zero bytes, and such repetition shrinks to very little. The bound
    // used below is 1,048,576 bytes, an eighth of that.
    const auto bomb = xor_stream::testing::obfuscate(std::vector<std::uint8_t>(8 << 20, 0));
    write_bytes(dir / "bomb.nml", bomb);
    auto r = validate_packed_model(dir / "bomb.nml", std::size_t{1} << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "Failed to deobfuscate packed model: payload too large");
    // Under the default bound the same bytes are only a broken package.
    auto plain = validate_packed_model(dir / "bomb.nml");
    ASSERT_FALSE(plain.ok());
    EXPECT_THAT(plain.error().chain(), StartsWith("Failed to unpack packed model"));
}

TEST_F(ModelDownload, AReplyBeyondTheBoundIsRefusedAndNothingIsCached) {
    fs::create_directories(destination_.parent_path());
    // Marker text in place of a model. Finding it unchanged after a refusal proves that the cached
    // file was neither truncated nor replaced.
    std::ofstream(destination_) << "the model that works";
    const auto bytes = packed(full_fields());
    // With a length the excess can be seen from the header; without one it shows only by counting
    // the bytes as they arrive. Both routes must end in the same message.
    for (const bool with_length : {true, false}) {
        SCOPED_TRACE(with_length);
        // One byte less than the body, the tightest bound that must still refuse it.
        auto r = download(model_reply(bytes, with_length), std::nullopt, bytes.size() - 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  fmt::format("Model download is beyond {} bytes; not caching", bytes.size() - 1));
        EXPECT_THAT(r.error().chain(), HasSubstr("reply too large"));
        EXPECT_EQ(text_of(destination_), "the model that works");
        EXPECT_TRUE(no_staging_left());
    }
    // At the bound exactly, the model lands.
    ASSERT_TRUE(download(model_reply(bytes), std::nullopt, bytes.size()).ok());
    EXPECT_EQ(text_of(destination_).size(), bytes.size());
}

TEST_F(ModelDownload, WhatAKilledDownloadLeftGoesBeforeTheNextAndAtStartUp) {
    // A download killed mid-way, of an engine that is gone, and one still running here.
    const pid_t child = ::fork();
    // The child leaves at once through _exit, which runs none of the exit handlers or test
    // teardown it inherited from this process.
    if (child == 0) ::_exit(0);
    // Waiting for the child reaps it. Until then its pid would still name a process, and a folder
    // carrying that pid could pass for one in use.
    int status = 0;
    ::waitpid(child, &status, 0);
    const fs::path style_folder = destination_.parent_path();
    // The number in the name is the pid of the process that made the folder, and this one has
    // ended.
    const fs::path killed = style_folder / fmt::format(".tmp-{}-Ab12Cd", child);
    // This form carries no pid, so no owner can be looked up; it is treated as left over and
    // removed.
    const fs::path earlier = style_folder / ".tmpXy34Zw";
    // Carries this process's own pid, which is alive. Removing it would pull the folder from under
    // a download in progress.
    const fs::path running = style_folder / fmt::format(".tmp-{}-Ef56Gh", ::getpid());
    for (const auto& f : {killed, earlier, running}) {
        fs::create_directories(f);
        // A file inside each folder means that clearing must delete contents too, as a plain
        // remove fails on a folder that is not empty.
        write_bytes(f / "half.nml", std::vector<std::uint8_t>(1000, 1));
    }
    ASSERT_TRUE(download(model_reply(packed(full_fields()))).ok());
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_TRUE(fs::exists(running / "half.nml"));
    EXPECT_TRUE(validate_packed_model(destination_).ok());

    // At start-up, in a catalogue style's version folder too; models stay.
    const fs::path version = dir_ / "models" / base::Uuid::new_v4().to_hyphenated() / "3";
    const fs::path left = version / fmt::format(".tmp-{}-Ij78Kl", child);
    fs::create_directories(left);
    // A second leftover, directly in the style's folder, so the sweep has to look at both depths.
    fs::create_directories(style_folder / fmt::format(".tmp-{}-Mn90Op", child));
    write_bytes(version / "model.nml", packed(full_fields()));
    // The two are the folders ending in Ij78Kl and Mn90Op. The earlier leftovers went with the
    // download above, and the running one is neither removed nor counted.
    EXPECT_EQ(remove_stale_model_downloads_below(dir_ / "models"), 2u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(version / "model.nml"));
    EXPECT_TRUE(fs::exists(destination_));
    EXPECT_TRUE(fs::exists(running));
}

TEST_F(ModelDownload, WithoutALengthTheTotalIsNinetyMillion) {
    const auto bytes = packed(full_fields());
    ASSERT_TRUE(download(model_reply(bytes, /*with_length=*/false)).ok());
    ASSERT_FALSE(events_.empty());
    // The start event already carries the default total, because no length is known when it is
    // sent.
    EXPECT_EQ(events_.front(), std::make_pair(std::uint64_t{0}, kDefaultModelTotalBytes));
    // The total is never reached, so no final event.
    EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ModelDownload, AnEmptyOrCutBodyLeavesTheDestinationAlone) {
    fs::create_directories(destination_.parent_path());
    std::ofstream(destination_) << "the model that works";
    // An empty body is read without error, so it is the validation before caching that turns it
    // away.
    auto empty = download(model_reply({}));
    ASSERT_FALSE(empty.ok());
    EXPECT_THAT(empty.error().chain(),
                StartsWith("Downloaded edit model failed validation; not caching: "));
    EXPECT_EQ(events_.size(), 1u);
    // Each failure's folder is gone by the time the failure is handed back.
    EXPECT_TRUE(no_staging_left());

    // A connection that drops mid-body. (Before the capture below: the request log at
    // trace level reads reply bodies itself.)
    const auto bytes = packed(full_fields());
    auto dropped = model_reply(bytes);
    // The header promises the whole model but the connection closes at half. This is an error
    // while reading, so the chain differs from that of a body that arrives and fails validation.
    dropped.close_after = bytes.size() / 2;
    auto reset = download(dropped);
    ASSERT_FALSE(reset.ok());
    EXPECT_THAT(reset.error().chain(), StartsWith("Failed to read model download stream: "));
    EXPECT_TRUE(no_staging_left());

    base::log::ScopedCapture capture;
    auto half = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2);
    // A reply that says it is longer than the body it sends.
    auto short_reply = model_reply(half, /*with_length=*/false);
    // The chunked body ends in good order after half the model, so the shortfall shows only when
    // the bytes received are set against the stated length.
    short_reply.headers.emplace_back("Content-Length", std::to_string(bytes.size()));
    auto cut = download(short_reply);
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  fmt::format("Model download incomplete: received {} of {} bytes",
                                              half.size(), bytes.size())));
    EXPECT_TRUE(no_staging_left());

    // A model the service does not have yet: its error, as the cloud client words it.
    auto missing = download(cloud::testing::FakeReply::empty(404));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "Model not yet available for sharelink " + sharelink_.to_hyphenated());
    // Not even the event at 0 is sent: the request fails before there is a body to report on.
    EXPECT_TRUE(events_.empty());

    // Checked after four failures of different kinds: an empty body, a dropped connection, a short
    // body and a 404.
    EXPECT_EQ(text_of(destination_), "the model that works");
    EXPECT_TRUE(no_staging_left());
}

TEST_F(ModelDownload, ANewModelReplacesTheOldAndPrunesItsNeighbours) {
    const auto a = base::Uuid::new_v4();
    const auto b = base::Uuid::new_v4();
    const auto folder = destination_.parent_path();
    fs::create_directories(folder);
    // One neighbour to keep, one to prune, one with another extension, and one with the model
    // extension whose name is no id. The last is pruned as well: the extension selects the
    // candidates, and only a listed id spares them.
    for (const auto& name : {a.to_hyphenated() + ".nml", b.to_hyphenated() + ".nml",
                             std::string("notes.txt"), std::string("readme.nml")}) {
        std::ofstream(folder / name) << "x";
    }
    std::ofstream(destination_) << "old";
    // A folder named like a model cannot be removed as a file: it stays, with a warning.
    fs::create_directories(folder / (base::Uuid::new_v4().to_hyphenated() + ".nml"));
    base::log::ScopedCapture capture;
    const auto bytes = packed(full_fields());
    // The download succeeds although one entry cannot be pruned. By then the new model is in
    // place, so a pruning failure is only logged.
    ASSERT_TRUE(download(model_reply(bytes), std::vector<base::Uuid>{a}).ok());
    EXPECT_NE(text_of(destination_), "old");
    EXPECT_TRUE(fs::exists(folder / (a.to_hyphenated() + ".nml")));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_FALSE(fs::exists(folder / (b.to_hyphenated() + ".nml")));
    EXPECT_FALSE(fs::exists(folder / "readme.nml"));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Failed to prune old edit model "));
}

TEST(PruneOldEditModels, AModelWithoutExtensionPrunesOnlyEntriesWithoutOne) {
    base::testing::TempDir dir("prune");
    const auto keep = base::Uuid::new_v4();
    // The filesystem library treats a leading dot as part of the name, so ".hidden" has no
    // extension and is a candidate like "other". The kept id is written without hyphens here, and
    // must be recognised in that form as well as in the hyphenated one.
    for (const auto& name : {std::string("model"), std::string("other"), std::string("x.nml"),
                             keep.to_simple(), std::string(".hidden")}) {
        std::ofstream(dir / name) << "x";
    }
    // The model's own name is not in the keep list. It survives because it is the path given,
    // around which the others are pruned.
    prune_old_edit_models(dir / "model", {keep});
    EXPECT_TRUE(fs::exists(dir / "model"));
    EXPECT_FALSE(fs::exists(dir / "other"));
    EXPECT_FALSE(fs::exists(dir / ".hidden"));
    EXPECT_TRUE(fs::exists(dir / "x.nml"));
    EXPECT_TRUE(fs::exists(dir / keep.to_simple()));
}

}  // namespace
}  // namespace tavo::edit::style
