#pragma once
// Presets: the account's edit styles as the cloud service keeps them, projects of its
// "select" product, with how each is trained and what kind of preset it is. The service
// sends kebab-case keys; the snake_case ones are accepted as well, and what the engine
// writes uses them.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace tavo::cloud {

enum class TrainingType { Full, Correction };
// Black-and-white or colour develop settings; also the kind of a clustering task.
enum class PresetType { Bw, Colour };

struct PresetSelectInfo {
    std::optional<TrainingType> training_type;
    std::optional<base::Uuid> cluster_id;
    friend bool operator==(const PresetSelectInfo&, const PresetSelectInfo&) = default;
};

struct PresetProjectInfo {
    std::optional<PresetType> preset_type;
    std::optional<std::string> purchased_preset_slug;
    std::optional<std::string> purchased_preset_id;
    friend bool operator==(const PresetProjectInfo&, const PresetProjectInfo&) = default;
};

struct Preset {
    base::Uuid id;  // the nil id when the object carries none
    base::Uuid version_id;
    base::Timestamp created_at;  // "created_at", "created-at" or "inserted-at"
    std::string name;
    bool locked = false;
    std::optional<bool> purchased;
    bool allow_corrections = false;
    std::optional<PresetSelectInfo> select_info;
    std::optional<PresetProjectInfo> project_info;
    friend bool operator==(const Preset&, const Preset&) = default;
};

// What `update_select_project` changes; a member left unset is not sent.
struct SelectProjectUpdate {
    std::optional<std::string> name;
    std::optional<bool> locked;
    std::optional<bool> allow_corrections;
    std::optional<PresetSelectInfo> select_info;
    std::optional<PresetProjectInfo> project_info;
};

// "full", "correction"; "bw", "colour".
std::string_view wire_name(TrainingType type);
std::string_view wire_name(PresetType type);

base::Result<TrainingType> read_training_type(const nlohmann::json& value);
base::Result<PresetType> read_preset_type(const nlohmann::json& value);
base::Result<PresetSelectInfo> read_preset_select_info(const nlohmann::json& value);
base::Result<PresetProjectInfo> read_preset_project_info(const nlohmann::json& value);
base::Result<Preset> read_preset(const nlohmann::json& value);

}  // namespace tavo::cloud
