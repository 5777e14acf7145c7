#include "desktop/window/gtk_dialogs.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/ui_language.hpp"

namespace tavo::desktop {

namespace {

using Chosen = base::Result<std::vector<std::string>>;

// GTK's folder chooser decides whether "Open" can be pressed only when its selection changes,
// and a path typed into its location entry (Ctrl+L) changes no selection in folder mode:
// "Open" kept the state it had before, greyed when nothing was selected, and the typed
// folder could not be opened. The button follows the entry's text instead: pressable when
// the text names an existing folder (absolute, from "~", or inside the folder shown), and
// otherwise as the chooser itself would have it.
constexpr const char* kFollowedEntry = "tavo-typed-folder";

bool names_folder(GtkFileChooser* chooser, const char* typed) {
    std::string path(typed);
    if (path.starts_with("~")) path = std::string(g_get_home_dir()) + path.substr(1);
    if (!g_path_is_absolute(path.c_str())) {
        char* shown = gtk_file_chooser_get_current_folder(chooser);
        if (shown == nullptr) return false;
        path = std::string(shown) + G_DIR_SEPARATOR_S + path;
        g_free(shown);
    }
    return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

void on_typed_folder(GtkEditable* entry, gpointer dialog_pointer) {
    GtkWidget* accept =
        gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_pointer), GTK_RESPONSE_ACCEPT);
    if (accept == nullptr) return;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_pointer);
    const char* typed = gtk_entry_get_text(GTK_ENTRY(entry));
    bool pressable = false;
    if (typed != nullptr && *typed != '\0') {
        pressable = names_folder(chooser, typed);
    } else {
        GSList* chosen = gtk_file_chooser_get_uris(chooser);
        pressable = chosen != nullptr;
        g_slist_free_full(chosen, g_free);
    }
    gtk_widget_set_sensitive(accept, pressable);
}

// The location entry is made only when first asked for: it is taken up when it gets the focus.
void on_dialog_focus(GtkWindow* dialog, GtkWidget* focused, gpointer) {
    if (focused == nullptr || !GTK_IS_ENTRY(focused) ||
        std::string_view(G_OBJECT_TYPE_NAME(focused)) != "GtkFileChooserEntry" ||
        g_object_get_data(G_OBJECT(focused), kFollowedEntry) != nullptr)
        return;
    g_object_set_data(G_OBJECT(focused), kFollowedEntry, GINT_TO_POINTER(1));
    g_signal_connect_object(focused, "changed", G_CALLBACK(on_typed_folder), dialog,
                            G_CONNECT_AFTER);
}

// Once GTK's own dialog stands in for the native chooser (no desktop portal), its folder
// chooser is taken up; a portal's chooser is the desktop's and is left as it is.
gboolean follow_typed_folders(gpointer parent) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        auto* window = static_cast<GtkWindow*>(it->data);
        if (!GTK_IS_FILE_CHOOSER_DIALOG(window) ||
            gtk_file_chooser_get_action(GTK_FILE_CHOOSER(window)) !=
                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ||
            !gtk_widget_get_visible(GTK_WIDGET(window)) ||
            (parent != nullptr && gtk_window_get_transient_for(window) != parent) ||
            g_object_get_data(G_OBJECT(window), kFollowedEntry) != nullptr)
            continue;
        g_object_set_data(G_OBJECT(window), kFollowedEntry, GINT_TO_POINTER(1));
        g_signal_connect(window, "set-focus", G_CALLBACK(on_dialog_focus), nullptr);
        on_dialog_focus(window, gtk_window_get_focus(window), nullptr);
    }
    g_list_free(windows);
    return G_SOURCE_REMOVE;
}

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
        if (native == nullptr)
            return base::Error(std::string(
                ui_text("Could not open the file chooser", "Không mở được hộp thoại chọn tệp")));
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
        // Runs in the dialog's own loop, once the dialog is shown.
        if (request.kind == ChooserKind::Folder) g_idle_add(follow_typed_folders, parent);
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
