#pragma once
// The desktop shell on Linux: a GTK 3 window holding a WebKitGTK web view. It serves the
// front-end from memory under the application's own origin, answers the `tavo:` preview
// scheme, carries commands from the page to the dispatcher and their replies back, sends
// events to the page, and runs the application's exit handling when its loop ends.

#include <functional>
#include <memory>
#include <string>

#include "desktop/core/app_shell.hpp"

namespace tavo::desktop {

struct ShellOptions {
    // Called on the main thread once the page has first finished loading; tests drive the
    // window from here.
    std::function<void(const std::shared_ptr<AppHandle>&, void* web_view, void* window)> on_loaded;
    // Start-up's background threads (folder seeding, engine keep-alive).
    bool start_threads = true;
};

// Start-up, then the event loop on this thread; returns the exit status once the loop has
// ended and the exit handling has run.
int run_desktop_app(const ShellOptions& options = {});

// Evaluates `script` in the page; from the main thread only.
void evaluate_in_page(void* web_view, const std::string& script);

}  // namespace tavo::desktop
