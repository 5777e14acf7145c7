#pragma once
// The local copies a style's training upload works with, under the edit workspace: the
// training files staged and converted for the upload, in training-data/<style>, and the
// thumbnails rendered for the style, in thumbnails/<style> (the style id as 32 lower-case
// hexadecimal digits). Both go once the upload has succeeded or been cancelled.

#include <filesystem>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::edit::training {

std::filesystem::path style_training_data_dir(const std::filesystem::path& workspace,
                                              const base::Uuid& style_id);
std::filesystem::path style_thumbnails_dir(const std::filesystem::path& workspace,
                                           const base::Uuid& style_id);

// Blocking. Removes both folders (a missing one is no failure); a folder that cannot be
// removed is logged, and its error returned, as "failed to remove edit training data
// directory for style {}" over the file system's reason.
base::Result<void> remove_style_training_data(const std::filesystem::path& workspace,
                                              const base::Uuid& style_id);

}  // namespace tavo::edit::training
