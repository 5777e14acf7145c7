#pragma once
// Where model files are looked for, and reading one: the registered model descriptors,
// the process-wide search roots, and the de-obfuscated bytes of a model's file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::ml {

enum class ModelDelivery : std::uint8_t { Bundled = 0, Downloaded = 1 };
// The stored values of the two enumerations are fixed; 1 is not a format.
enum class ModelFormat : std::uint8_t { Onnx = 0, ExecuTorch = 2 };
std::string_view delivery_name(ModelDelivery delivery);  // "Bundled", "Downloaded"

// The platform code of this build in a descriptor's `platforms` list.
inline constexpr std::uint8_t kThisPlatformCode = 0;

// A registered model: a compiled-in constant, never created or changed at run time;
// holders keep a pointer to it.
struct AiModel {
    std::string_view name;  // the identifier, and the stem of the model's file name
    std::array<std::uint64_t, 4> input_shape;  // batch first; channels first but for mouth
    ModelFormat format;
    ModelDelivery delivery;
    std::vector<std::uint8_t> platforms;  // empty: every platform

    // The descriptor whose name equals `id` byte for byte, or null. Any thread.
    static const AiModel* from_id(std::string_view id);
};

// Every registered model, in name order.
const std::vector<AiModel>& ai_models();
// Same as AiModel::from_id.
inline const AiModel* ai_model(std::string_view name) { return AiModel::from_id(name); }

// The model's file name in every root: its name followed by "_b.nml".
std::string model_file_name(const AiModel& model);

// The model search roots, searched in the order override, then the one of user-data
// (downloaded models) and binary (models shipped beside the executable) that the
// model's delivery names, then workspace.
struct ModelDirs {
    std::optional<std::filesystem::path> override_dir;
    std::filesystem::path user_data_dir;
    std::filesystem::path binary_dir;
    std::optional<std::filesystem::path> workspace_dir;

    // "ModelDirs { override_dir: …, user_data_dir: …, binary_dir: …, workspace_dir: … }"
    [[nodiscard]] std::string debug_string() const;
};

// Installs the process-wide roots. Only the first call takes effect; a later one keeps
// the installed value, discards its argument and warns.
void set_model_dirs(ModelDirs dirs);
// The installed roots. Before start-up has installed them, an error saying so: a
// programming error that ends whatever task asked.
base::Result<std::shared_ptr<const ModelDirs>> get_model_dirs();

// The full path of the model's file in the first root that holds it as a regular file
// (symbolic links followed), or nothing; a model not meant for this platform is never
// found.
std::optional<std::filesystem::path> resolve_model_path(const ModelDirs& dirs,
                                                        const AiModel& model);

// The de-obfuscated bytes of the file at `path`. A file that cannot be opened or decoded
// is logged and comes back empty: callers reject an empty model by their own checks.
std::vector<std::uint8_t> read_model_file(const std::filesystem::path& path);

// The de-obfuscated bytes of the model's file, possibly empty; the only error is that no
// root holds the file: "Model {} not found in any search root (delivery={}, dirs={})".
base::Result<std::vector<std::uint8_t>> load_model_bytes(const AiModel& model,
                                                         const ModelDirs& dirs);
// The same, with the installed roots.
base::Result<std::vector<std::uint8_t>> load_model_bytes(const AiModel& model);

// Thrown by require_model_bytes: the model is missing (or the roots are not installed),
// and the task that cannot go on without it ends; its task boundary reports it.
class ModelMissing : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// For callers that cannot go on without their model: the bytes as load_model_bytes
// gives them (possibly empty), or ModelMissing thrown with the not-found message.
std::vector<std::uint8_t> require_model_bytes(const AiModel& model);
std::vector<std::uint8_t> require_model_bytes(const AiModel& model, const ModelDirs& dirs);

// The preview or cover images of the style package stored obfuscated at `path`, copied
// out; empty when the package has none. Errors: the system's error under "could not
// open model file", the reader's under "could not read model file", and the unpacking
// error unchanged. Blocking task bodies of the edit service.
base::Result<std::vector<std::uint8_t>> read_style_preview_images(
    const std::filesystem::path& path);
base::Result<std::vector<std::uint8_t>> read_style_cover_images(const std::filesystem::path& path);

}  // namespace tavo::ml
