// For the window tests and benchmarks: a picture of what the window shows, written as PNG.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

namespace tavo::desktop {

// Writes the visible part of `view` (a WebKitWebView) to `file`, running the main loop until
// the picture is taken. False when no picture came or it could not be written.
inline bool write_window_snapshot(void* view, const std::filesystem::path& file) {
    struct Wait {
        bool done = false;
        bool written = false;
        const std::filesystem::path* file = nullptr;
    } wait;
    wait.file = &file;
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        [](GObject* s, GAsyncResult* r, gpointer d) {
            auto* w = static_cast<Wait*>(d);
            if (cairo_surface_t* shot =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(s), r, nullptr)) {
                w->written =
                    cairo_surface_write_to_png(shot, w->file->c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(shot);
            }
            w->done = true;
        },
        &wait);
    while (!wait.done) g_main_context_iteration(nullptr, TRUE);
    return wait.written;
}

}  // namespace tavo::desktop
