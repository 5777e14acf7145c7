#pragma once
// A packed edit model: an AI edit style delivered as one obfuscated style package that
// holds its ONNX networks and side data. Loading it checks the model's version and kind,
// chooses the inference model that interprets the networks, builds the pool of session
// sets with its first set, and adds the model's own levelling (auto-level) session.
// Every prediction takes a set out of the pool; the sets are built from the file again
// when the pool grows, so the networks' bytes are not kept in memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ml/edit/bw.hpp"
#include "ml/edit/edit_model.hpp"
#include "ml/edit/session_pool.hpp"
#include "ml/model_files.hpp"
#include "ml/onnx_model_slot.hpp"

namespace tavo::ml {

enum class PresetType { Bw, Colour };
// "Bw", "Colour": the forms messages show.
std::string_view preset_type_debug(PresetType type);

// A semantic version (major.minor.patch, optional "-pre-release" and "+build").
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;
    bool operator==(const SemVer&) const = default;
};
// Strict: no leading "v", no spaces, no leading zeros in numbers, no empty identifiers.
base::Result<SemVer> parse_semver(std::string_view text);
// "None", or "Some(Version { major: 2, minor: 0, patch: 0, pre: beta, build: 7 })" with
// pre and build only when not empty.
std::string version_debug(const std::optional<SemVer>& version);

// Develop-setting bins the edit subsystems leave untouched; the inference models do not
// read them.
struct DisabledBins {
    std::vector<std::uint32_t> blacks2012;
    std::vector<std::uint32_t> whites2012;
    std::vector<std::uint32_t> contrast2012;
    std::vector<std::uint32_t> shadows2012;
    std::vector<std::uint32_t> highlights2012;
    std::vector<std::uint32_t> temperature;
    std::vector<float> exposure2012;
    std::vector<std::uint32_t> tint;
    bool operator==(const DisabledBins&) const = default;
};
// An object with the eight keys "Blacks2012" ... "Tint" (other keys ignored, none twice)
// or an array of the eight lists in that order.
base::Result<DisabledBins> parse_disabled_bins(std::string_view json);
// A list of entries, each an object with "tint_range", "temp_range", "tint_shift" and
// "temperature_shift" or an array of the four in that order; ranges hold two numbers.
base::Result<std::vector<ShiftEntry>> parse_shift_table(std::string_view json);

using EditSessionPool = SessionPool<EditSessionSet>;

// A loaded packed edit model. Copies are cheap: all but the brand, the version and the
// Core ML flag are shared.
struct EditModel {
    std::string cpu_brand;
    std::shared_ptr<EditSessionPool> pool;
    std::shared_ptr<const std::string> pre_applied_parameters;
    std::shared_ptr<OnnxModelSlot> auto_level;
    std::shared_ptr<const std::optional<DisabledBins>> disabled_bins;
    std::shared_ptr<const EditInferenceModel> inference_model;
    std::optional<SemVer> version;
    bool use_coreml = false;
};

// A set of sessions from the networks' bytes; the white-balance and exposure sessions only
// when their bytes are given. With `use_coreml` the Core ML provider is asked for; where
// the runtime has none the sessions run on the CPU.
base::Result<EditSessionSet> create_session_set(
    std::span<const std::uint8_t> main, std::optional<std::span<const std::uint8_t>> white_balance,
    std::optional<std::span<const std::uint8_t>> exposure, bool use_coreml);
// A set built from the packed file at `path`, read afresh.
base::Result<EditSessionSet> load_session_set(const std::filesystem::path& path, bool use_coreml);

// Loads the packed file at `path`; the levelling model is looked up in the installed
// model roots, or in `dirs`. Blocking. A missing levelling model throws ModelMissing (the
// calling task cannot go on without it).
base::Result<EditModel> new_from_packed(const std::filesystem::path& path, bool use_coreml);
base::Result<EditModel> new_from_packed(const std::filesystem::path& path, bool use_coreml,
                                        const ModelDirs& dirs);

// The blocking task body of the edit service: new_from_packed under "Failed to load {name}".
base::Result<EditModel> load_edit_model_blocking(const std::filesystem::path& path, bool use_coreml,
                                                 std::string_view name);

// One prediction through the pool: takes a set (waiting while none is free), runs the
// inference model, gives the set back, then decodes.
base::Result<EditInferenceOutput> predict(const EditModel& model, EditModelInput input);

// Blocks until the model's upgrade (if any) has ended, then drops `model`.
void wait_for_full_session_set(EditModel model);

}  // namespace tavo::ml
