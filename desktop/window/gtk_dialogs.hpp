#pragma once
// The Linux forms of the system choosers and of showing a file in the file manager: GTK's
// native file chooser, run on the window's main thread, and the file manager's
// org.freedesktop.FileManager1 interface on the session bus, with `xdg-open` on the
// holding folder where no file manager answers it.

#include <functional>
#include <memory>

#include "desktop/folders/system_dialogs.hpp"

namespace tavo::desktop {

using MainThreadRunner = std::function<void(std::function<void()>)>;

// `run_on_main` queues work on the GTK main thread; `parent_window` (called there) gives
// the window the chooser belongs to, or null.
std::shared_ptr<FileChooser> make_gtk_file_chooser(MainThreadRunner run_on_main,
                                                   std::function<void*()> parent_window);

std::shared_ptr<FileRevealer> make_file_manager_revealer();

}  // namespace tavo::desktop
