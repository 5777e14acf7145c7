#include "desktop/core/folder_path.hpp"

#include "desktop/core/path_policy.hpp"

namespace tavo::desktop {

FolderPath FolderPath::from_text(std::string_view text) {
    return FolderPath(normalize_folder_path(text));
}

}  // namespace tavo::desktop
