#pragma once
// The engine's edit settings: the edit folder under which the automatic pre-edit keeps its
// per-project data, recorded once when the route tree is built. The preview cache reads it
// to find the full-size reference images that guide the upsampling of styled renders.

#include <filesystem>
#include <optional>

namespace tavo::engine::cache {

struct EditSettings {
    std::filesystem::path edit_folder;
    friend bool operator==(const EditSettings&, const EditSettings&) = default;
};

// Records the process-wide settings. Written once: a later call keeps the first value and
// returns false.
bool install_edit_settings(EditSettings settings);
// Nothing until recorded; never changes afterwards.
std::optional<EditSettings> installed_edit_settings();

}  // namespace tavo::engine::cache
