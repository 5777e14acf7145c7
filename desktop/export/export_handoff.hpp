#pragma once
// Handing photos to an external editor (Lightroom Classic, Photoshop, Tavo Retouch) or
// showing them in the file manager, after writing their ratings into the sidecars when
// asked. On Linux an editor is an installed desktop entry named by its application id;
// the launch goes through the system's launcher, never a shell.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "desktop/folders/system_dialogs.hpp"
#include "desktop/photos/photo_item.hpp"

namespace tavo::desktop {

// The platform's side of a hand-off; tests hand in a recording one.
class ExternalAppLauncher {
  public:
    virtual ~ExternalAppLauncher() = default;
    // The installed application with this id, as the launcher names it; none when absent.
    virtual std::optional<std::string> find_application(std::string_view app_id) = 0;
    // Opens the files in the application and waits for the launcher. Fails with "Không
    // chạy được lệnh open để mở {}: {}" or "Không mở được {}: {}" (the label, the reason).
    virtual base::Result<void> open_files(const std::string& application,
                                          const std::vector<std::string>& paths,
                                          const std::string& label) = 0;
    // Shows one file in its folder, or opens a folder, in the file manager.
    virtual base::Result<void> reveal_file(const std::string& path) = 0;
    virtual base::Result<void> open_folder(const std::string& path) = 0;
};

// Desktop entries looked up in $XDG_DATA_HOME and $XDG_DATA_DIRS ("{id}.desktop" below
// "applications"), launched with `gio launch`; a file shown through the window's file
// manager revealer when there is one (it selects the file), else its folder opened with
// `xdg-open` and a file URI, as a folder is.
class SystemAppLauncher final : public ExternalAppLauncher {
  public:
    explicit SystemAppLauncher(std::shared_ptr<FileRevealer> revealer = nullptr)
        : m_revealer(std::move(revealer)) {}

    std::optional<std::string> find_application(std::string_view app_id) override;
    base::Result<void> open_files(const std::string& application,
                                  const std::vector<std::string>& paths,
                                  const std::string& label) override;
    base::Result<void> reveal_file(const std::string& path) override;
    base::Result<void> open_folder(const std::string& path) override;

  private:
    std::shared_ptr<FileRevealer> m_revealer;
};

// Paths are sent in batches whose (length + 1) total stays within this many bytes; the
// path that passes it closes its batch.
inline constexpr std::size_t kHandoffBatchBytes = 262143;

// The batches of `paths`, in order.
std::vector<std::vector<std::string>> handoff_batches(const std::vector<std::string>& paths);

// The result object {app_label, ok, photo_count, status, target_app, xmp_sidecars_written},
// or "Không có ảnh nào được chọn để chuyển sang ứng dụng ngoài" for no paths.
base::Result<nlohmann::json> open_in_external_editor(ExternalAppLauncher& launcher,
                                                     const std::string& target_app,
                                                     const std::vector<std::string>& photo_paths,
                                                     const std::string& folder_path,
                                                     const std::vector<PhotoItemMetadata>& photos,
                                                     bool write_xmp);

}  // namespace tavo::desktop
