// Finding a model's file in the search roots and reading it back de-obfuscated.

#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ml/model_files.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml {
namespace {

namespace fs = std::filesystem;

TEST(ModelFilesTest, ResolutionFollowsTheRootOrderAndTheModelsDelivery) {
    testing::ModelRoots roots;
    auto dirs = roots.dirs();
    dirs.override_dir = roots.root() / "override";
    dirs.workspace_dir = roots.root() / "workspace";
    fs::create_directories(*dirs.override_dir);
    fs::create_directories(*dirs.workspace_dir);
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    auto put = [&](const fs::path& dir, std::string_view name) {
        xor_stream::testing::write_obfuscated(dir / model_file_name(*ai_model(name)), bytes);
        return dir / model_file_name(*ai_model(name));
    };

    // A downloaded model is never looked for beside the executable, a bundled one never
    // among the downloads.
    put(dirs.binary_dir, "gaze");
    put(dirs.user_data_dir, "eyes");
    EXPECT_FALSE(resolve_model_path(dirs, *ai_model("gaze")));
    EXPECT_FALSE(resolve_model_path(dirs, *ai_model("eyes")));
    EXPECT_EQ(resolve_model_path(dirs, *ai_model("gaze")), std::nullopt);

    // The override wins over the delivery's root; the workspace comes last.
    const auto bundled = put(dirs.binary_dir, "focus");
    EXPECT_EQ(resolve_model_path(dirs, *ai_model("focus")), bundled);
    const auto overriding = put(*dirs.override_dir, "focus");
    EXPECT_EQ(resolve_model_path(dirs, *ai_model("focus")), overriding);
    const auto last = put(*dirs.workspace_dir, "mouth");
    EXPECT_EQ(resolve_model_path(dirs, *ai_model("mouth")), last);

    // A directory with the file's name is skipped and the search goes on.
    fs::create_directories(*dirs.override_dir / "head_direction_b.nml");
    const auto real = put(dirs.binary_dir, "head_direction");
    EXPECT_EQ(resolve_model_path(dirs, *ai_model("head_direction")), real);

    // A model for other platforms only is not found even with its file present.
    AiModel foreign = *ai_model("eyes");
    foreign.platforms = {3};
    put(dirs.binary_dir, "eyes");
    EXPECT_FALSE(resolve_model_path(dirs, foreign));
    EXPECT_TRUE(resolve_model_path(dirs, *ai_model("eyes")));
}

TEST(ModelFilesTest, LoadingDeobfuscatesAndOnlyAMissingFileIsAnError) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    testing::ModelRoots roots;
    const std::vector<std::uint8_t> payload{10, 20, 30, 40};
    roots.add_bytes("eyes", payload);
    auto got = load_model_bytes(*ai_model("eyes"), roots.dirs());
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, payload);

    // An empty file is an empty payload, silently.
    roots.add_bytes("focus", {}, /*obfuscated=*/false);
    got = load_model_bytes(*ai_model("focus"), roots.dirs());
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
    EXPECT_FALSE(capture->contains(base::log::Level::Error, "Failed to load model"));

    // A file that is not a valid payload is logged and comes back empty.
    const auto bad = roots.add_bytes("mouth", {0xff, 0xff, 0xff, 0xff, 0xff}, false);
    got = load_model_bytes(*ai_model("mouth"), roots.dirs());
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(capture->contains(
        base::log::Level::Error,
        "Failed to load model at " + bad.string() +
            ", error Failed to load model: Failed to deobfuscate model: corrupt deflate stream"));

    got = load_model_bytes(*ai_model("face_embedding_v2"), roots.dirs());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "Model face_embedding_v2 not found in any search root (delivery=Downloaded, "
              "dirs=ModelDirs { override_dir: None, user_data_dir: \"" +
                  roots.dirs().user_data_dir.string() + "\", binary_dir: \"" +
                  roots.dirs().binary_dir.string() + "\", workspace_dir: None })");
}

TEST(ModelFilesTest, TheProcessWideRootsAreInstalledOnce) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    auto before = get_model_dirs();
    if (before.ok()) GTEST_SKIP() << "the roots were installed by an earlier run in this process";
    EXPECT_TRUE(before.error().message().starts_with("ModelDirs not installed"));

    testing::ModelRoots first;
    testing::ModelRoots second;
    set_model_dirs(first.dirs());
    set_model_dirs(second.dirs());
    auto dirs = get_model_dirs();
    ASSERT_TRUE(dirs.ok());
    EXPECT_EQ((*dirs)->binary_dir, first.dirs().binary_dir);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "set_model_dirs called after ModelDirs was already initialised"));

    first.add_bytes("eyes", {7});
    auto got = load_model_bytes(*ai_model("eyes"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::vector<std::uint8_t>{7});
}

}  // namespace
}  // namespace tavo::ml
