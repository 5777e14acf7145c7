#pragma once
// Installs the update that the last check found and verified: downloads the chosen
// package beside the running installation, checks its size and SHA-256 against the signed
// manifest, checks every archive entry (one root folder, no absolute names, no "..", no
// link leading out), unpacks it, completes a thin package with the running engine folder,
// checks the new installation's layout, swaps it in place of the running one, starts the
// new copy and quits. Until the swap the running installation is untouched; a failed swap
// puts the previous one back, and when even that fails its copy is kept, never deleted.
// Progress reaches the front-end as "tavo:ota:progress" {phase, downloaded, total}.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace tavo::desktop {

class AppHandle;
struct OtaSettings;
struct OtaState;

// The folder every package entry lies in; it becomes the new installation's root.
inline constexpr std::string_view kUpdatePackageRoot = "tavo-raw";

// Sends one progress event; a failure to send is ignored.
void emit_ota_progress(AppHandle& app, std::string_view phase, std::uint64_t downloaded,
                       std::uint64_t total);

// Checks a listing of archive entry names, one a line: after trimming and one leading
// "./", none may be absolute or hold a ".." part, and each must be the package root or
// lie under it. Fails with "archive contains absolute path: {}", "archive contains parent
// traversal: {}", "archive contains unexpected root entry: {}" or "archive is empty".
base::Result<void> validate_update_archive_listing(std::string_view listing);

// The install; on success the application is quitting. Blocking: file writes, the flush
// and the unpacking run on the calling thread.
base::Result<void> install_update(AppHandle& app, OtaState& state, const OtaSettings& settings);

}  // namespace tavo::desktop
