/*
 * Names the two folders that hold a style's local training copies and removes them together. The
 * removal builds its paths with the same two functions that the rest of the training code calls,
 * so a change of layout reaches both sides.
 */
#include "edit/training/local_data.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "edit/training/preparation.hpp"

namespace tavo::edit::training {
namespace fs = std::filesystem;

fs::path style_training_data_dir(const fs::path& workspace, const base::Uuid& style_id) {
    return workspace / "training-data" / style_id.to_simple();
}

fs::path style_thumbnails_dir(const fs::path& workspace, const base::Uuid& style_id) {
    return workspace / "thumbnails" / style_id.to_simple();
}

base::Result<void> remove_style_training_data(const fs::path& workspace,
                                              const base::Uuid& style_id) {
    // Holds the first failure only. The loop goes on after it, so a training folder that cannot be
    // removed does not keep the thumbnails from going.
    std::optional<base::Error> failed;
    for (const auto& folder : {style_training_data_dir(workspace, style_id),
                               style_thumbnails_dir(workspace, style_id)}) {
        std::error_code ec;
        // This overload reports through ec instead of throwing, and a folder that does not exist
        // leaves ec clear.
        fs::remove_all(folder, ec);
        if (ec && !failed) {
            failed = base::Error::format("{} (os error {})", ec.message(), ec.value())
                         .context(fmt::format("Failed to remove {}", folder.string()))
                         .context(fmt::format(
                             "failed to remove edit training data directory for style {}",
                             style_id.to_hyphenated()));
        }
    }
    if (!failed) return base::ok();
    TAVO_WARN(kOperatorTarget, "failed to remove edit training data directory for style {}",
              style_id.to_hyphenated());
    return std::move(*failed);
}

}  // namespace tavo::edit::training
