#pragma once
// The operating system's file and folder choosers, and showing a file in the file manager.
// Both need the desktop's own services (the window's main thread, the session bus), which
// this library does not reach: the shell registers a provider of each as a managed state,
// and tests register fakes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tavo::desktop {

enum class ChooserKind { ImageFiles, File, Folder };

struct ChooserRequest {
    ChooserKind kind;
    std::string prompt;
};

// Shows one chooser and waits for the user. The chosen paths in order (empty when the user
// cancelled), or the error that kept the chooser from opening.
class FileChooser {
  public:
    virtual ~FileChooser() = default;
    virtual base::Result<std::vector<std::string>> choose(const ChooserRequest& request) = 0;
};

// The prompt used when the front-end gives none.
std::string_view default_chooser_prompt(ChooserKind kind);

// The command's answer from what the chooser gave: every path trimmed, empty ones dropped;
// the image chooser answers the list, the others the first path or null, and a folder
// loses its trailing "/" (so the root folder gives null).
nlohmann::ordered_json chooser_reply(ChooserKind kind, const std::vector<std::string>& chosen);

// Runs a chooser with the prompt (the kind's default when none); without a chooser the
// command fails with "Không mở được hộp thoại chọn tệp".
base::Result<nlohmann::ordered_json> run_chooser(FileChooser* chooser, ChooserKind kind,
                                                 const std::optional<std::string>& prompt);

// Starts showing an absolute path in the file manager and does not wait for it.
class FileRevealer {
  public:
    virtual ~FileRevealer() = default;
    virtual void reveal(const std::string& absolute_path) = 0;
};

// Shows `path` when it is absolute and exists (links followed); anything else is ignored,
// as is a file manager that cannot be started.
void reveal_path(FileRevealer& revealer, const std::string& path);

// "file://" with the percent-encoded path.
std::string file_uri(std::string_view absolute_path);

// The folder a reveal opens: the parent of the path ("/" for "/").
std::string reveal_folder(const std::string& absolute_path);

// Opens the folder that holds the path with `xdg-open` (found by absolute path, given the
// folder's file URI, so no path can read as an option), reaped on a thread of its own.
class XdgOpenRevealer final : public FileRevealer {
  public:
    explicit XdgOpenRevealer(std::string program = "/usr/bin/xdg-open")
        : m_program(std::move(program)) {}
    void reveal(const std::string& absolute_path) override;

  private:
    std::string m_program;
};

}  // namespace tavo::desktop
