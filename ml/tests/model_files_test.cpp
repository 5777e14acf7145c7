// Finding a model's file in the search roots and reading it back de-obfuscated.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/concurrency/task.hpp"
#include "base/log.hpp"
#include "ml/model_files.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml {
namespace {

namespace fs = std::filesystem;

TEST(ModelFilesTest, RegistryHoldsTheTwentyDescriptors) {
    struct Row {
        std::string_view name;
        std::array<std::uint64_t, 4> shape;
        ModelFormat format;
        ModelDelivery delivery;
        // True expects the platform list {0}; false expects an empty list, which means no
        // restriction, as the plain `eyes` entry shows when it resolves below.
        bool this_platform_only;
    };
    using F = ModelFormat;
    using D = ModelDelivery;
    // Shapes are compared element by element, so the order of the axes counts. `mouth` has its 3
    // at the end while the other rows have it second, and the landscape and portrait face models
    // differ only in swapping 832 and 1248.
    const std::vector<Row> table = {
        {"body_detection", {1, 3, 640, 640}, F::Onnx, D::Downloaded, false},
        {"dinov3_eye", {1, 3, 256, 256}, F::ExecuTorch, D::Bundled, true},
        {"dinov3_mouth", {1, 3, 256, 256}, F::ExecuTorch, D::Bundled, true},
        {"edit_cluster_embedding", {1, 3, 224, 224}, F::Onnx, D::Bundled, false},
        {"eyes", {1, 3, 200, 200}, F::Onnx, D::Bundled, false},
        {"face_embedding_v2", {1, 3, 112, 112}, F::Onnx, D::Downloaded, false},
        {"faces_landscape_tiny", {1, 3, 832, 1248}, F::Onnx, D::Bundled, false},
        {"faces_portrait_tiny", {1, 3, 1248, 832}, F::Onnx, D::Bundled, false},
        {"focus", {1, 3, 320, 320}, F::Onnx, D::Bundled, false},
        {"foreground_segmentation_backbone",
         {1, 3, 1024, 1024},
         F::ExecuTorch,
         D::Downloaded,
         true},
        {"foreground_segmentation_decoder", {1, 3, 1024, 1024}, F::ExecuTorch, D::Downloaded, true},
        {"gaze", {1, 3, 448, 448}, F::Onnx, D::Downloaded, false},
        {"head_direction", {1, 3, 180, 180}, F::Onnx, D::Bundled, false},
        {"mouth", {1, 160, 160, 3}, F::Onnx, D::Bundled, false},
        {"pose_estimation", {1, 3, 384, 288}, F::Onnx, D::Downloaded, false},
        {"rotation", {1, 3, 256, 256}, F::Onnx, D::Bundled, false},
        {"scene_id_msms", {1, 3, 224, 224}, F::Onnx, D::Bundled, false},
        {"scene_ranking", {1, 3, 512, 512}, F::ExecuTorch, D::Downloaded, true},
        {"scene_semantic_tagging", {1, 3, 512, 512}, F::ExecuTorch, D::Downloaded, true},
        {"semantic_embedding", {1, 3, 448, 448}, F::ExecuTorch, D::Downloaded, true},
    };
    // The size check catches a descriptor added to the registry without a row here; the lookups by
    // name catch one that was removed or renamed.
    ASSERT_EQ(ai_models().size(), table.size());
    for (const auto& row : table) {
        const AiModel* m = AiModel::from_id(row.name);
        ASSERT_NE(m, nullptr) << row.name;
        EXPECT_EQ(m->name, row.name);
        EXPECT_EQ(m->input_shape, row.shape) << row.name;
        EXPECT_EQ(m->format, row.format) << row.name;
        EXPECT_EQ(m->delivery, row.delivery) << row.name;
        EXPECT_EQ(m->platforms, row.this_platform_only ? std::vector<std::uint8_t>{0}
                                                       : std::vector<std::uint8_t>{})
            << row.name;
        // The file name follows from the model name alone, so `eyes` is stored as `eyes_b.nml`
        // whatever its format or delivery.
        EXPECT_EQ(model_file_name(*m), std::string(row.name) + "_b.nml");
    }
    // Pins the number behind the enumerator, so inserting or reordering members ahead of it fails
    // here.
    EXPECT_EQ(static_cast<int>(ModelFormat::ExecuTorch), 2);
    for (std::string_view id : {"Eyes", "eye", "eyes ", "", "EYES"}) {
        EXPECT_EQ(AiModel::from_id(id), nullptr) << id;
    }
}

TEST(ModelFilesTest, ResolutionFollowsTheRootOrderAndTheModelsDelivery) {
    testing::ModelRoots roots;
    auto dirs = roots.dirs();
    // `dirs` is a local copy, so setting the two optional roots affects only the calls that are
    // handed this copy.
    dirs.override_dir = roots.root() / "override";
    dirs.workspace_dir = roots.root() / "workspace";
    fs::create_directories(*dirs.override_dir);
    fs::create_directories(*dirs.workspace_dir);
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    // Stores a file under the model's derived name and returns its path. The content is the same
    // everywhere, so the returned path is what tells one root's copy from another's.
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
    // The bundled copy stays in place, so both roots now hold `focus`. The same query changes its
    // answer as soon as the override file exists, which shows that the disk is consulted on each
    // call.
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
    // Earlier `eyes` lay only among the downloads, where a bundled model is not looked for. With
    // the file now in the right root, the platform list is the only reason left for the refusal,
    // and the unmodified descriptor finds the same file.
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
    // The result is ok although nothing usable was read. A caller must therefore check for an
    // empty payload as well, since ok() only says that the file was found.
    got = load_model_bytes(*ai_model("mouth"), roots.dirs());
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(capture->contains(
        base::log::Level::Error,
        "Failed to load model at " + bad.string() +
            ", error Failed to load model: Failed to deobfuscate model: corrupt deflate stream"));

    // A file cut off inside its stream is not passed off as a whole model.
    auto whole = xor_stream::testing::obfuscate(std::vector<std::uint8_t>(5000, 9));
    const auto cut = roots.add_bytes(
        "rotation", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 10), false);
    got = load_model_bytes(*ai_model("rotation"), roots.dirs());
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(capture->contains(
        base::log::Level::Error,
        "Failed to load model at " + cut.string() +
            ", error Failed to load model: Failed to deobfuscate model: truncated deflate stream"));

    // A path that opens but cannot be read (a folder) is logged and comes back empty.
    EXPECT_TRUE(read_model_file(roots.root()).empty());
    EXPECT_TRUE(capture->contains(base::log::Level::Error,
                                  "Failed to load model at " + roots.root().string()));

    // The present model is required without complaint; a missing one ends the task.
    EXPECT_EQ(require_model_bytes(*ai_model("eyes"), roots.dirs()), payload);
    // require_model_bytes returns plain bytes, so a missing model leaves it as an exception.
    // Wrapping the call in a lambda makes it run inside invoke_guarded, which turns the exception
    // into an error prefixed with the task's name.
    auto load_gaze = [&] { return require_model_bytes(*ai_model("gaze"), roots.dirs()); };
    auto ended = base::invoke_guarded("load gaze", load_gaze);
    ASSERT_FALSE(ended.ok());
    EXPECT_TRUE(ended.error().message().starts_with(
        "Task 'load gaze' failed: Model gaze not found in any search root (delivery=Downloaded"))
        << ended.error().message();

    got = load_model_bytes(*ai_model("face_embedding_v2"), roots.dirs());
    ASSERT_FALSE(got.ok());
    // The whole text is compared, so the printed form of the roots is fixed too: an unset optional
    // root appears as None and a set one as a quoted path.
    EXPECT_EQ(got.error().message(),
              "Model face_embedding_v2 not found in any search root (delivery=Downloaded, "
              "dirs=ModelDirs { override_dir: None, user_data_dir: \"" +
                  roots.dirs().user_data_dir.string() + "\", binary_dir: \"" +
                  roots.dirs().binary_dir.string() + "\", workspace_dir: None })");
}

TEST(ModelFilesTest, TheProcessWideRootsAreInstalledOnce) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    auto before = get_model_dirs();
    // Nothing here can uninstall the roots, so the checks on the uninstalled state work once per
    // process. With --gtest_repeat, for example, the second pass finds them installed by the
    // first.
    if (before.ok()) GTEST_SKIP() << "the roots were installed by an earlier run in this process";
    EXPECT_TRUE(before.error().message().starts_with("ModelDirs not installed"));

    testing::ModelRoots first;
    testing::ModelRoots second;
    set_model_dirs(first.dirs());
    // The second call changes nothing and only logs a warning, so the first roots stay in force,
    // as the comparison of `binary_dir` confirms.
    set_model_dirs(second.dirs());
    auto dirs = get_model_dirs();
    ASSERT_TRUE(dirs.ok());
    EXPECT_EQ((*dirs)->binary_dir, first.dirs().binary_dir);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "set_model_dirs called after ModelDirs was already installed"));

    first.add_bytes("eyes", {7});
    // Without a roots argument the load uses the installed ones. The file was added after the
    // installation, so it is searched for at load time.
    auto got = load_model_bytes(*ai_model("eyes"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::vector<std::uint8_t>{7});
}

TEST(ModelFilesTest, StyleImagesComeOutOfTheStoredPackage) {
    testing::ModelRoots roots;
    style_package::testing::PackageFields fields;
    // Only images are read in this test, yet the model is needed: once it is reset further down,
    // the same package is refused with its preview images still in place.
    fields.onnx_model = std::vector<std::uint8_t>{1, 2, 3};
    fields.pre_applied_parameters = "<x:xmpmeta/>";
    fields.preview_images = std::vector<std::uint8_t>{7, 7, 7};
    const auto with_previews = roots.root() / "with_previews_b.nml";
    xor_stream::testing::write_obfuscated(with_previews,
                                          style_package::testing::build_style_package(fields));

    auto previews = read_style_preview_images(with_previews);
    ASSERT_TRUE(previews.ok()) << previews.error().chain();
    EXPECT_EQ(*previews, (std::vector<std::uint8_t>{7, 7, 7}));
    // No cover images: an empty result, not an error.
    auto covers = read_style_cover_images(with_previews);
    ASSERT_TRUE(covers.ok()) << covers.error().chain();
    EXPECT_TRUE(covers->empty());

    fields.onnx_model.reset();
    const auto no_model = roots.root() / "no_model_b.nml";
    xor_stream::testing::write_obfuscated(no_model,
                                          style_package::testing::build_style_package(fields));
    const auto not_a_package = roots.root() / "not_a_package_b.nml";
    xor_stream::testing::write_obfuscated(not_a_package, {1, 2, 3});
    const auto plain = roots.root() / "plain_b.nml";
    std::ofstream(plain, std::ios::binary) << "not obfuscated";

    struct Case {
        fs::path path;
        std::vector<std::string> messages;  // the chain from the top, as far as fixed
    };
    // The rows cover successive stages: opening, reading, decoding, and then the package itself.
    // An empty message list marks the row whose text is checked only by its prefix.
    const std::vector<Case> cases = {
        {roots.root() / "missing_b.nml",
         {"could not open model file", "No such file or directory (os error 2)"}},
        {roots.root(), {"could not read model file"}},
        {plain, {"could not read model file", "corrupt deflate stream"}},
        {no_model, {"Failed to unpack ONNX model"}},
        {not_a_package, {}},
    };
    for (const auto& c : cases) {
        // Both readers have the same signature and must fail alike, so each row runs through both
        // by function pointer.
        for (auto* read : {&read_style_preview_images, &read_style_cover_images}) {
            auto got = read(c.path);
            ASSERT_FALSE(got.ok()) << c.path;
            const auto messages = got.error().messages();
            // The chain may be longer than the row lists, but not shorter: this assertion keeps
            // the indexing below within bounds.
            ASSERT_GE(messages.size(), c.messages.size()) << c.path;
            for (std::size_t i = 0; i < c.messages.size(); ++i) {
                EXPECT_EQ(messages[i], c.messages[i]) << c.path;
            }
            if (c.messages.empty()) {
                EXPECT_TRUE(messages[0].starts_with("invalid style package")) << messages[0];
            }
        }
    }
}

}  // namespace
}  // namespace tavo::ml
