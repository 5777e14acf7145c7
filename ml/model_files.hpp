#pragma once
// Where model files are looked for, and reading one: the registered model descriptors,
// the process-wide search roots, and the de-obfuscated bytes of a model's file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::ml {

enum class ModelDelivery : std::uint8_t { Bundled = 0, Downloaded = 1 };
enum class ModelFormat : std::uint8_t { Onnx = 0, ExecuTorch = 1 };
std::string_view delivery_name(ModelDelivery delivery);  // "Bundled", "Downloaded"

// The platform code of this build in a descriptor's `platforms` list.
inline constexpr std::uint8_t kThisPlatformCode = 0;

// A registered model.
struct AiModel {
    std::string_view name;
    std::array<std::uint64_t, 4> input_shape;
    ModelFormat format;
    ModelDelivery delivery;
    std::vector<std::uint8_t> platforms;  // empty: every platform
};

// Every registered model, by name.
const std::vector<AiModel>& ai_models();
// The descriptor of `name`, if it is registered.
const AiModel* ai_model(std::string_view name);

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
// the installed value and warns.
void set_model_dirs(ModelDirs dirs);
// The installed roots; an error when start-up has not installed them yet.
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

}  // namespace tavo::ml
