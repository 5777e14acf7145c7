/*
 * Holds the table of known models, finds a model's file in the configured folders, and loads its
 * bytes. The folders are installed once for the process and then shared read-only; the loaders
 * that take no folders fetch them from there, so set_model_dirs has to run first. Loading goes
 * from the table entry to a file name, to the first folder that has it, to the decoded content.
 * The load_ functions report a missing model as an error, while the require_ ones throw
 * ModelMissing. The style readers at the end use the same decoding on a path given by the caller,
 * then unpack one set of images.
 */
#include "ml/model_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "style-package/style_package.hpp"
#include "xor-stream/xor_stream.hpp"

namespace tavo::ml {

// A packed model inflates to at most what a style package can be.
static_assert(xor_stream::kMaxPayloadSize == style_package::kMaxSize);

namespace fs = std::filesystem;
namespace {

constexpr const char* kCommonTarget = "tavo_ai_ml::inference::common";
constexpr const char* kInferenceTarget = "tavo_ai_ml::inference";

// `mu` guards the pointer only. What it points to is const, so a reader that has copied the
// pointer needs no lock to use it.
struct InstalledDirs {
    std::mutex mu;
    std::shared_ptr<const ModelDirs> dirs;
};

// A local static is built on the first call, and the language makes that safe across threads, so
// it is ready even for code that runs during static initialisation.
InstalledDirs& installed() {
    static InstalledDirs state;
    return state;
}

std::string optional_path(const std::optional<fs::path>& p) {
    return p ? fmt::format("Some(\"{}\")", p->string()) : std::string("None");
}

}  // namespace

std::string_view delivery_name(ModelDelivery delivery) {
    return delivery == ModelDelivery::Bundled ? "Bundled" : "Downloaded";
}

// The name is both the manifest's identifier and the stem of the file name, so changing one loses
// existing files and manifest entries. The last braces list the platform codes a model is built
// for, empty for all; here every ExecuTorch entry is limited to code 0. In the shapes, `mouth`
// alone has its 3 at the end. The table is built once and not changed, so pointers to its entries
// stay valid.
const std::vector<AiModel>& ai_models() {
    using F = ModelFormat;
    using D = ModelDelivery;
    static const std::vector<AiModel> models = {
        {"body_detection", {1, 3, 640, 640}, F::Onnx, D::Downloaded, {}},
        {"dinov3_eye", {1, 3, 256, 256}, F::ExecuTorch, D::Bundled, {0}},
        {"dinov3_mouth", {1, 3, 256, 256}, F::ExecuTorch, D::Bundled, {0}},
        {"edit_cluster_embedding", {1, 3, 224, 224}, F::Onnx, D::Bundled, {}},
        {"eyes", {1, 3, 200, 200}, F::Onnx, D::Bundled, {}},
        {"face_embedding_v2", {1, 3, 112, 112}, F::Onnx, D::Downloaded, {}},
        {"faces_landscape_tiny", {1, 3, 832, 1248}, F::Onnx, D::Bundled, {}},
        {"faces_portrait_tiny", {1, 3, 1248, 832}, F::Onnx, D::Bundled, {}},
        {"focus", {1, 3, 320, 320}, F::Onnx, D::Bundled, {}},
        {"foreground_segmentation_backbone", {1, 3, 1024, 1024}, F::ExecuTorch, D::Downloaded, {0}},
        {"foreground_segmentation_decoder", {1, 3, 1024, 1024}, F::ExecuTorch, D::Downloaded, {0}},
        {"gaze", {1, 3, 448, 448}, F::Onnx, D::Downloaded, {}},
        {"head_direction", {1, 3, 180, 180}, F::Onnx, D::Bundled, {}},
        {"mouth", {1, 160, 160, 3}, F::Onnx, D::Bundled, {}},
        {"pose_estimation", {1, 3, 384, 288}, F::Onnx, D::Downloaded, {}},
        {"rotation", {1, 3, 256, 256}, F::Onnx, D::Bundled, {}},
        {"scene_id_msms", {1, 3, 224, 224}, F::Onnx, D::Bundled, {}},
        {"scene_ranking", {1, 3, 512, 512}, F::ExecuTorch, D::Downloaded, {0}},
        {"scene_semantic_tagging", {1, 3, 512, 512}, F::ExecuTorch, D::Downloaded, {0}},
        {"semantic_embedding", {1, 3, 448, 448}, F::ExecuTorch, D::Downloaded, {0}},
    };
    return models;
}

// Compares exactly, letter case included, and returns null for an unknown name. The lookup is
// linear and does not rely on the table's order.
const AiModel* AiModel::from_id(std::string_view id) {
    for (const auto& m : ai_models()) {
        if (m.name == id) return &m;
    }
    return nullptr;
}

// `gaze` becomes "gaze_b.nml". The search and the download destination both use this function, so
// a finished download lies where the search looks for it.
std::string model_file_name(const AiModel& model) { return std::string(model.name) + "_b.nml"; }

std::string ModelDirs::debug_string() const {
    return fmt::format(
        "ModelDirs {{ override_dir: {}, user_data_dir: \"{}\", binary_dir: \"{}\", "
        "workspace_dir: {} }}",
        optional_path(override_dir), user_data_dir.string(), binary_dir.string(),
        optional_path(workspace_dir));
}

// The first call wins; a later one is logged and changes nothing, so folders already handed out
// cannot differ from those handed out afterwards.
void set_model_dirs(ModelDirs dirs) {
    auto& state = installed();
    std::lock_guard lock(state.mu);
    if (state.dirs) {
        TAVO_WARN(kInferenceTarget,
                  "set_model_dirs called after ModelDirs was already installed; keeping the "
                  "first roots ({}) and discarding {}",
                  state.dirs->debug_string(), dirs.debug_string());
        return;
    }
    state.dirs = std::make_shared<const ModelDirs>(std::move(dirs));
}

// Hands out a share in the installed folders, so they live as long as the caller holds the
// pointer. Before set_model_dirs has run this is an error, not a set of default folders.
base::Result<std::shared_ptr<const ModelDirs>> get_model_dirs() {
    auto& state = installed();
    std::lock_guard lock(state.mu);
    if (!state.dirs) {
        return base::Error(
            "ModelDirs not installed — tavo-revera-engin::serve must call "
            "tavo_ai_ml::inference::set_model_dirs before any inference code runs");
    }
    return state.dirs;
}

// Returns the first match in the order override, delivery folder, workspace. With all of them set,
// `gaze` is sought in override_dir, user_data_dir and workspace_dir. Content is not looked at, so
// a damaged file in an earlier folder still hides a good one in a later folder.
std::optional<fs::path> resolve_model_path(const ModelDirs& dirs, const AiModel& model) {
    if (!model.platforms.empty() && std::find(model.platforms.begin(), model.platforms.end(),
                                              kThisPlatformCode) == model.platforms.end()) {
        return std::nullopt;
    }
    const std::string file = model_file_name(model);
    std::vector<fs::path> roots;
    if (dirs.override_dir) roots.push_back(*dirs.override_dir);
    // One of the two, never both: a downloaded model is not sought beside the binary, nor a
    // bundled one in the user data folder.
    roots.push_back(model.delivery == ModelDelivery::Downloaded ? dirs.user_data_dir
                                                                : dirs.binary_dir);
    if (dirs.workspace_dir) roots.push_back(*dirs.workspace_dir);
    for (const auto& root : roots) {
        const fs::path candidate = root / file;
        // With an error code the test does not throw; a folder that is missing or cannot be
        // queried counts as not having the file, and the search goes on.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// Does not pass failures on: they are logged with their whole chain and the result is an empty
// vector, so emptiness is the caller's only sign of one.
std::vector<std::uint8_t> read_model_file(const fs::path& path) {
    TAVO_DEBUG(kCommonTarget, "Loading ML model {}", path.string());
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    TAVO_DEBUG(kCommonTarget, "  from directory {}", ec ? std::string("None") : cwd.string());

    // A placeholder, since the result needs a value from the start; both branches below replace
    // it.
    base::Result<std::vector<std::uint8_t>> bytes = base::Error("");
    if (std::FILE* file = std::fopen(path.c_str(), "rb"); file == nullptr) {
        // Copied at once, because later library calls may change errno.
        const int err = errno;
        bytes = base::Error::format("{} (os error {})", std::strerror(err), err)
                    .context("Failed to open model file");
    } else {
        bytes = xor_stream::read_deobfuscated(file).context("Failed to deobfuscate model");
    }
    if (!bytes.ok()) {
        auto err = std::move(bytes).error().context("Failed to load model");
        TAVO_ERROR(kCommonTarget, "Failed to load model at {}, error {}", path.string(),
                   err.chain());
        return {};
    }
    return std::move(bytes).value();
}

// An error here means that no folder has the file. A file that was found but could not be read or
// decoded comes back as a successful, empty vector, as read_model_file gives it.
base::Result<std::vector<std::uint8_t>> load_model_bytes(const AiModel& model,
                                                         const ModelDirs& dirs) {
    auto path = resolve_model_path(dirs, model);
    if (!path) {
        return base::Error::format("Model {} not found in any search root (delivery={}, dirs={})",
                                   model.name, delivery_name(model.delivery), dirs.debug_string());
    }
    return read_model_file(*path);
}

base::Result<std::vector<std::uint8_t>> load_model_bytes(const AiModel& model) {
    // The local pointer keeps the folders alive until the load below has finished.
    TAVO_TRY(auto dirs, get_model_dirs());
    return load_model_bytes(model, *dirs);
}

// Throws when the search finds nothing, with the error's full chain as the text; an empty vector
// from a failed read is returned, not thrown.
std::vector<std::uint8_t> require_model_bytes(const AiModel& model, const ModelDirs& dirs) {
    auto bytes = load_model_bytes(model, dirs);
    if (!bytes.ok()) throw ModelMissing(bytes.error().chain());
    return std::move(bytes).value();
}

std::vector<std::uint8_t> require_model_bytes(const AiModel& model) {
    auto dirs = get_model_dirs();
    if (!dirs.ok()) throw ModelMissing(dirs.error().chain());
    // The first star unwraps the result, the second the shared pointer.
    return require_model_bytes(model, **dirs);
}

namespace {

enum class StyleImages { Preview, Cover };

// Unlike read_model_file, this returns open, decode and unpack failures to the caller and logs
// nothing itself.
base::Result<std::vector<std::uint8_t>> read_style_images(const fs::path& path, StyleImages which) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int err = errno;
        return base::Error::format("{} (os error {})", std::strerror(err), err)
            .context("could not open model file");
    }
    TAVO_TRY_CTX(auto bytes, xor_stream::read_deobfuscated(file), "could not read model file");
    TAVO_TRY(auto package, style_package::unpack_style_package(bytes));
    // Refers into `package`, which ends with this function, so the bytes are copied out on return.
    const auto& images =
        which == StyleImages::Preview ? package.preview_images : package.cover_images;
    // A package without the requested images is valid and gives an empty vector, not an error.
    if (!images) return std::vector<std::uint8_t>();
    return std::vector<std::uint8_t>(images->begin(), images->end());
}

}  // namespace

base::Result<std::vector<std::uint8_t>> read_style_preview_images(const fs::path& path) {
    return read_style_images(path, StyleImages::Preview);
}

base::Result<std::vector<std::uint8_t>> read_style_cover_images(const fs::path& path) {
    return read_style_images(path, StyleImages::Cover);
}

}  // namespace tavo::ml
