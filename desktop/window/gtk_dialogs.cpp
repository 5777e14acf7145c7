#include "desktop/window/gtk_dialogs.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <future>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "desktop/core/path_policy.hpp"

namespace tavo::desktop {

namespace {

using Chosen = base::Result<std::vector<std::string>>;

class GtkChooserProvider final : public FileChooser {
  public:
    GtkChooserProvider(MainThreadRunner run_on_main, std::function<void*()> parent_window)
        : m_run_on_main(std::move(run_on_main)), m_parent_window(std::move(parent_window)) {}

    Chosen choose(const ChooserRequest& request) override {
        auto done = std::make_shared<std::promise<Chosen>>();
        auto answer = done->get_future();
        m_run_on_main([done, request, parent = m_parent_window] {
            done->set_value(run_dialog(request, parent ? parent() : nullptr));
        });
        return answer.get();
    }

  private:
    // On the main thread: the dialog runs its own loop until the user answers, so the
    // window keeps drawing and other commands keep answering meanwhile.
    static Chosen run_dialog(const ChooserRequest& request, void* parent) {
        const GtkFileChooserAction action = request.kind == ChooserKind::Folder
                                                ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            request.prompt.c_str(), parent != nullptr ? GTK_WINDOW(parent) : nullptr, action,
            nullptr, nullptr);
        if (native == nullptr) return base::Error("Không mở được hộp thoại chọn tệp");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (request.kind == ChooserKind::ImageFiles) {
            gtk_file_chooser_set_select_multiple(chooser, TRUE);
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, request.prompt.c_str());
            gtk_file_filter_add_mime_type(filter, "image/*");
            // RAW formats are not always known to the MIME database.
            for (const std::string_view ext : kSupportedPhotoExtensions) {
                std::string upper(ext);
                for (char& c : upper)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                gtk_file_filter_add_pattern(filter, ("*." + std::string(ext)).c_str());
                gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
        std::vector<std::string> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* it = files; it != nullptr; it = it->next) {
                auto* name = static_cast<char*>(it->data);
                if (name != nullptr) out.push_back(base::utf8_lossy(name));
                g_free(name);
            }
            g_slist_free(files);
        }
        g_object_unref(native);
        return out;
    }

    MainThreadRunner m_run_on_main;
    std::function<void*()> m_parent_window;
};

class FileManagerRevealer final : public FileRevealer {
  public:
    void reveal(const std::string& absolute_path) override {
        if (!show_items(absolute_path)) m_fallback.reveal(absolute_path);
    }

  private:
    // The file manager opens the holding folder with the item selected.
    static bool show_items(const std::string& absolute_path) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return false;
        }
        const std::string uri = file_uri(absolute_path);
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", uri.c_str());
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
        g_object_unref(bus);
        if (reply == nullptr) {
            g_clear_error(&error);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

    XdgOpenRevealer m_fallback;
};

}  // namespace

std::shared_ptr<FileChooser> make_gtk_file_chooser(MainThreadRunner run_on_main,
                                                   std::function<void*()> parent_window) {
    return std::make_shared<GtkChooserProvider>(std::move(run_on_main), std::move(parent_window));
}

std::shared_ptr<FileRevealer> make_file_manager_revealer() {
    return std::make_shared<FileManagerRevealer>();
}

}  // namespace tavo::desktop
