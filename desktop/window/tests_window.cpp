#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/tests/temp_dir.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/window/app_context.hpp"
#include "desktop/window/gtk_dialogs.hpp"
#include "desktop/window/gtk_shell.hpp"
#include "desktop/window/tests_window_harness.hpp"

// Last: Xlib's macros (None, Bool, Status...) would otherwise rename what the headers above
// declare.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AppContext, AssetsAreTheBuiltFrontEndByteForByte) {
    const fs::path dist = TAVO_FRONTEND_DIST;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::string key = "/" + fs::relative(e.path(), dist).generic_string();
        const auto served = load_asset(key);
        ASSERT_TRUE(served) << key;
        EXPECT_EQ(*served, read_all(e.path())) << key;
    }
    EXPECT_EQ(stored_assets().size(), files);
    EXPECT_TRUE(load_asset("/index.html"));
    EXPECT_FALSE(load_asset("/missing.js"));
    EXPECT_FALSE(script_hashes().empty());
}

TEST(AppContext, IdentityWindowAndPolicy) {
    const AppContext c = build_app_context();
    EXPECT_EQ(c.product_name, "Tavo Raw");
    EXPECT_EQ(c.version, "2.2.0");
    EXPECT_EQ(c.identifier, "com.tavo.raw");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Tavo Raw");
    EXPECT_EQ(
        c.csp,
        "default-src 'self' tavo: http://127.0.0.1:33045 http://localhost:33045 data: blob:; "
        "connect-src 'self' tavo: http://127.0.0.1:33045 http://localhost:33045; img-src 'self' "
        "tavo: http://127.0.0.1:33045 http://localhost:33045 data: blob:; style-src 'self' "
        "'unsafe-inline'; script-src 'self'");
    EXPECT_EQ(c.engine_port, kEnginePort);

    // A port of the user's choice is the only engine port the pages may reach.
    EngineSettings settings = engine_settings();
    const EngineSettings before = settings;
    settings.port = 40123;
    set_engine_settings(settings);
    const AppContext moved = build_app_context();
    set_engine_settings(before);
    EXPECT_EQ(moved.engine_port, 40123);
    EXPECT_EQ(moved.csp,
              "default-src 'self' tavo: http://127.0.0.1:40123 http://localhost:40123 data: "
              "blob:; connect-src 'self' tavo: http://127.0.0.1:40123 http://localhost:40123; "
              "img-src 'self' tavo: http://127.0.0.1:40123 http://localhost:40123 data: blob:; "
              "style-src 'self' 'unsafe-inline'; script-src 'self'");
    EXPECT_EQ(moved.csp.find("33045"), std::string::npos);
}

TEST(AppContext, PaintsWithoutTheGpuWhereOpenGlIsSoftware) {
    const base::testing::TempDir dir("tavo-dri-cases");
    const fs::path& root = dir.path();
    const fs::path card = root / "card";                  // a graphics card with its render node
    const fs::path display_only = root / "display-only";  // a display output, no render node
    fs::create_directories(card);
    fs::create_directories(display_only);
    for (const fs::path& node : {card / "card0", card / "renderD128", display_only / "card0"})
        std::ofstream(node).put('\n');
    struct Case {
        const char* software;
        fs::path dri;
        bool cpu;
    } cases[] = {
        {nullptr, card, false},
        {"0", card, false},
        {"", card, false},
        {"1", card, true},
        {"true", card, true},
        {nullptr, display_only, true},
        {nullptr, root / "missing", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paints_without_gpu(c.software, c.dri), c.cpu)
            << (c.software ? c.software : "(unset)") << " " << c.dri;
    }
}

// What the page reported, and what the window looked like.
struct Observed {
    json page;
    int width = 0;
    int height = 0;
    int shrunk_width = 0;
    int shrunk_height = 0;
    std::string title;
    GdkRGBA background{};
    bool screenshot = false;
};

Observed& observed() {
    static Observed o;
    return o;
}

// Set once the page's probe has answered; read by the thread that sends it events.
std::atomic<bool>& probe_answered() {
    static std::atomic<bool> answered{false};
    return answered;
}

constexpr const char* kProbe = R"JS(
  const out = { violations: [] };
  document.addEventListener("securitypolicyviolation", (e) => out.violations.push(e.effectiveDirective));
  out.title = document.title;
  out.codes = await window.tavo.invoke("parse_client_selection", { rawText: "Chọn ảnh 12, 15 và 0234; DSC_5567.JPG" });
  // A long reply comes from an address of its own, which answers once.
  const fetched = [];
  const pageFetch = window.fetch;
  window.fetch = (url, init) => { fetched.push(String(url)); return pageFetch(url, init); };
  const long = await window.tavo.invoke("parse_client_selection", { rawText: Array.from({ length: 40000 }, (_, i) => `DSC_${100000 + i}.JPG`).join(" ") });
  window.fetch = pageFetch;
  out.long = { count: long.length, first: long[0], last: long.at(-1), fetched: fetched.map((u) => u.split("/").slice(0, 3).join("/")) };
  out.long.again = fetched.length ? (await fetch(fetched[0])).status : 0;
  try { await window.tavo.invoke("no_such_command", {}); } catch (e) { out.unknown = e; }
  try { await window.tavo.invoke("save_photo_rating", { folderPath: "/p" }); } catch (e) { out.badArgs = e; }
  const preview = await fetch("tavo://localhost/preview?path=%2Fnowhere%2Fa.jpg");
  out.preview = { status: preview.status, body: await preview.text(), type: preview.headers.get("content-type") };
  const foreign = document.createElement("script");
  out.foreignScript = await new Promise((resolve) => {
    foreign.onload = () => resolve("loaded");
    foreign.onerror = () => resolve("refused");
    foreign.src = "http://127.0.0.1:33045/evil.js";
    document.head.appendChild(foreign);
  });
  try { await fetch("https://example.invalid/x"); out.foreignFetch = "sent"; } catch (e) { out.foreignFetch = "refused"; }
  await new Promise((r) => setTimeout(r, 50));
  out.event = await new Promise((resolve) => {
    const stop = window.tavo.listen("test-event", (e) => {
      stop();
      const p = e.payload;
      resolve({ n: p.n, keys: Object.keys(p), plainObject: Object.getPrototypeOf(p) === Object.prototype, polluted: p.polluted ?? null, caption: p.caption });
    });
    window.__tavoEventReady = true;
  });
  const home = location.href;
  location.assign("https://example.invalid/");
  await new Promise((r) => setTimeout(r, 300));
  out.stayed = location.href === home && home.startsWith("tavo://app/");
  out.text = document.body.innerText;
  return JSON.stringify(out);
)JS";

void finish(const std::shared_ptr<AppHandle>& app) { app->exit(0); }

TEST(DesktopWindow, OpensTheFrontEndWithItsBridgePolicyAndSchemes) {
    ShellOptions options;
    options.start_threads = false;
    options.on_loaded = [](const std::shared_ptr<AppHandle>& app, void* view, void* window) {
        auto* w = GTK_WINDOW(window);
        gtk_window_get_size(w, &observed().width, &observed().height);
        observed().title = gtk_window_get_title(w);
        webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &observed().background);
        struct Ctx {
            std::shared_ptr<AppHandle> app;
            void* view;
            void* window;
        };
        auto* ctx = new Ctx{app, view, window};
        webkit_web_view_call_async_javascript_function(
            WEBKIT_WEB_VIEW(view), kProbe, -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value != nullptr) {
                    char* text = jsc_value_to_string(value);
                    observed().page = json::parse(text, nullptr, false);
                    g_free(text);
                    g_object_unref(value);
                } else {
                    observed().page =
                        json{{"error", error != nullptr ? error->message : "unknown"}};
                    if (error != nullptr) g_error_free(error);
                }
                probe_answered() = true;
                gtk_window_resize(GTK_WINDOW(c->window), 300, 200);
                while (gtk_events_pending()) gtk_main_iteration();
                gtk_window_get_size(GTK_WINDOW(c->window), &observed().shrunk_width,
                                    &observed().shrunk_height);
                auto* snapshot_view = WEBKIT_WEB_VIEW(c->view);
                webkit_web_view_get_snapshot(
                    snapshot_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                    nullptr,
                    [](GObject* s, GAsyncResult* r, gpointer d) {
                        std::unique_ptr<Ctx> cc(static_cast<Ctx*>(d));
                        cairo_surface_t* shot =
                            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(s), r, nullptr);
                        if (shot != nullptr) {
                            observed().screenshot =
                                cairo_surface_write_to_png(
                                    shot, TAVO_TEST_BINARY_DIR "/desktop-window.png") ==
                                CAIRO_STATUS_SUCCESS;
                            cairo_surface_destroy(shot);
                        }
                        finish(cc->app);
                    },
                    c.release());
            },
            ctx);
        // Events go out until the page has answered: it listens only after its requests and
        // its script and fetch refusals, which take a loaded machine more than a few seconds.
        std::thread([app] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            for (int i = 0; !probe_answered() && std::chrono::steady_clock::now() < until; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                // Data that an object literal would read otherwise: its "__proto__" key would
                // become the payload's prototype.
                app->emit("test-event", json{{"n", i},
                                             {"__proto__", {{"polluted", true}}},
                                             {"caption", "line\u2028break \"quoted\" </script>"}});
            }
        }).detach();
    };
    ASSERT_EQ(run_desktop_app(options), 0);
    // The window runs on software OpenGL here: its pages were painted by the processor.
    for (const char* name :
         {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_DMABUF_RENDERER"}) {
        ASSERT_NE(std::getenv(name), nullptr) << name;
        EXPECT_STREQ(std::getenv(name), "1") << name;
    }

    const Observed& o = observed();
    ASSERT_FALSE(o.page.contains("error")) << o.page.dump();
    EXPECT_EQ(o.title, "Tavo Raw");
    EXPECT_EQ(o.width, 1640);
    EXPECT_EQ(o.height, 980);
    EXPECT_GE(o.shrunk_width, 960);
    EXPECT_GE(o.shrunk_height, 500);
    EXPECT_NEAR(o.background.red * 255, 12, 0.5);
    EXPECT_NEAR(o.background.green * 255, 13, 0.5);
    EXPECT_NEAR(o.background.blue * 255, 14, 0.5);
    EXPECT_EQ(o.page["title"], "Tavo Raw");
    EXPECT_EQ(o.page["codes"], json({"0012", "0015", "0234", "dsc_5567"}));
    EXPECT_EQ(o.page["long"], json({{"count", 40000},
                                    {"first", "dsc_100000"},
                                    {"last", "dsc_139999"},
                                    {"fetched", {"tavo://reply"}},
                                    {"again", 404}}))
        << o.page["long"].dump();
    EXPECT_EQ(o.page["unknown"], "Command no_such_command not found");
    EXPECT_EQ(o.page["badArgs"],
              "invalid args `photoId` for command `save_photo_rating`: command save_photo_rating "
              "missing required key "
              "photoId");
    EXPECT_EQ(o.page["preview"],
              json({{"status", 403}, {"body", "Forbidden"}, {"type", "text/plain"}}));
    EXPECT_EQ(o.page["foreignScript"], "refused");
    EXPECT_EQ(o.page["foreignFetch"], "refused");
    EXPECT_NE(o.page["violations"].dump().find("script-src"), std::string::npos)
        << o.page["violations"].dump();
    EXPECT_TRUE(o.page["event"]["n"].is_number()) << o.page["event"].dump();
    // An event's payload arrives as the desktop's data, its keys as keys.
    EXPECT_EQ(o.page["event"]["keys"], json({"__proto__", "caption", "n"}))
        << o.page["event"].dump();
    EXPECT_EQ(o.page["event"]["plainObject"], true);
    EXPECT_EQ(o.page["event"]["polluted"], nullptr);
    EXPECT_EQ(o.page["event"]["caption"], "line\u2028break \"quoted\" </script>");
    EXPECT_EQ(o.page["stayed"], true);  // other origins are never navigated to
    EXPECT_NE(o.page["text"].get<std::string>().find("Dự án"), std::string::npos);
    EXPECT_TRUE(o.screenshot);
}

// One folder chooser as the user works it: the location entry opened with Ctrl+L and a path
// typed into it by X key events (xdotool), then "Open" pressed if it can be.
struct TypedChoice {
    bool pressable = false;  // "Open" could be pressed once the path was typed
    std::string entry_text;  // what the location entry held when "Open" was read
    base::Result<std::vector<std::string>> chosen = std::vector<std::string>{};
};

constexpr const char* kTypedFolderTitle = "Tavo typed folder";

// The characters of `text` the display's keyboard lacks, each given a spare key for as long as
// this lives. Left to itself, xdotool binds such a character to a spare key just before its
// key press and takes the binding back just after; a loaded window reads the key with the
// keyboard as it is by then, and the character is lost ("Ảnh" arrived as "nh"). Bound here,
// before the chooser opens, every key arrives as typed.
class SpareKeys {
  public:
    explicit SpareKeys(std::string_view text)
        : m_display(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())) {
        int lowest = 0;
        int highest = 0;
        XDisplayKeycodes(m_display, &lowest, &highest);
        int per_key = 0;
        KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(lowest),
                                          highest - lowest + 1, &per_key);
        if (map == nullptr) return;  // xdotool then binds its own keys, as before
        std::vector<KeySym> wanted;
        for (const gchar* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
            const gunichar c = g_utf8_get_char(p);
            if (c < 0x80) continue;
            const KeySym sym = c < 0x100 ? KeySym(c) : KeySym(0x01000000 | c);
            if (std::find(wanted.begin(), wanted.end(), sym) == wanted.end()) wanted.push_back(sym);
        }
        for (int code = highest; code >= lowest && !wanted.empty(); --code) {
            const KeySym* syms = map + (code - lowest) * per_key;
            if (std::any_of(syms, syms + per_key, [](KeySym k) { return k != NoSymbol; })) continue;
            KeySym sym = wanted.back();
            wanted.pop_back();
            XChangeKeyboardMapping(m_display, code, 1, &sym, 1);
            m_bound.push_back(code);
        }
        XFree(map);
        XSync(m_display, False);
    }
    ~SpareKeys() {
        KeySym none = NoSymbol;
        for (const int code : m_bound) XChangeKeyboardMapping(m_display, code, 1, &none, 1);
        XSync(m_display, False);
    }
    SpareKeys(const SpareKeys&) = delete;
    SpareKeys& operator=(const SpareKeys&) = delete;

  private:
    Display* m_display;
    std::vector<int> m_bound;
};

// Starts `argv` (xdotool) and sets `*exit_status` once it has ended: 0 for success, -1 while it
// runs, anything else for a failure (a failed start included).
void run_typist(const char* const* argv, int* exit_status, GPid* pid) {
    *exit_status = -1;
    GPid& typist = *pid;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL),
                       nullptr, nullptr, &typist, nullptr)) {
        *exit_status = 127;
        return;
    }
    g_child_watch_add(
        typist,
        [](GPid pid, gint status, gpointer out) {
            g_spawn_close_pid(pid);
            *static_cast<int*>(out) = g_spawn_check_exit_status(status, nullptr) ? 0 : 1;
        },
        exit_status);
}

// The chooser's location entry, once it has the focus.
GtkEntry* focused_location_entry(GtkWidget* dialog) {
    GtkWidget* focused = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (focused == nullptr || !GTK_IS_ENTRY(focused) ||
        std::string_view(G_OBJECT_TYPE_NAME(focused)) != "GtkFileChooserEntry")
        return nullptr;
    return GTK_ENTRY(focused);
}

// Each step waits for the chooser's own state, never for a fixed time: the dialog mapped, its
// location entry focused by Ctrl+L, the entry holding the typed path, and then "Open" pressable
// (`expect_open`) or the main loop idle with nothing left for the chooser to do. The keys go to
// the dialog's own X window, which GDK names: a search of the display's windows by title failed
// outright (BadWindow) when another test's window went away in the middle of it. A typist that
// fails is started again; the whole drive gives up after 30 s.
TypedChoice type_into_folder_chooser(const std::string& typed, bool expect_open) {
    const SpareKeys keys(typed);
    GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(parent);
    auto chooser = make_gtk_file_chooser(
        [](std::function<void()> work) {
            auto* heap = new std::function<void()>(std::move(work));
            g_main_context_invoke(
                nullptr,
                [](gpointer p) -> gboolean {
                    std::unique_ptr<std::function<void()>> fn(
                        static_cast<std::function<void()>*>(p));
                    (*fn)();
                    return G_SOURCE_REMOVE;
                },
                heap);
        },
        [parent]() -> void* { return parent; });

    enum class Step { FindDialog, OpenEntry, Type, Settle, Idle, Done };
    struct Drive {
        std::string typed;
        bool expect_open = false;
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        TypedChoice out;
        GtkWidget* dialog = nullptr;
        std::string xid;
        Step step = Step::FindDialog;
        int typist = 0;  // the running xdotool's exit status, as run_typist sets it
        GPid typist_pid = 0;
        int starts = 0;
        int ticks = 0;
        bool ticking = true;
    } drive;
    drive.typed = typed;
    drive.expect_open = expect_open;
    std::thread worker([&] {
        auto chosen = chooser->choose(ChooserRequest{ChooserKind::Folder, kTypedFolderTitle});
        g_main_context_invoke(
            nullptr,
            [](gpointer d) -> gboolean {
                g_main_loop_quit(static_cast<Drive*>(d)->loop);
                return G_SOURCE_REMOVE;
            },
            &drive);
        drive.out.chosen = std::move(chosen);
    });
    const guint tick = g_timeout_add(
        100,
        [](gpointer d) -> gboolean {
            auto& drive = *static_cast<Drive*>(d);
            const auto finish = [&drive](bool press) {
                GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(drive.dialog),
                                                                       GTK_RESPONSE_ACCEPT);
                if (press)
                    gtk_button_clicked(GTK_BUTTON(accept));
                else
                    gtk_dialog_response(GTK_DIALOG(drive.dialog), GTK_RESPONSE_CANCEL);
                drive.step = Step::Done;
                drive.ticking = false;
                return G_SOURCE_REMOVE;
            };
            const auto start_typist = [&drive](bool open_entry) {
                ++drive.starts;
                if (open_entry) {
                    const char* argv[] = {"xdotool", "windowfocus", "--sync", drive.xid.c_str(),
                                          "key",     "ctrl+l",      nullptr};
                    run_typist(argv, &drive.typist, &drive.typist_pid);
                } else {
                    const char* argv[] = {"xdotool",           "type", "--delay", "40",
                                          drive.typed.c_str(), nullptr};
                    run_typist(argv, &drive.typist, &drive.typist_pid);
                }
            };
            if (drive.step == Step::Done || drive.step == Step::Idle) return G_SOURCE_CONTINUE;
            if (++drive.ticks > 300 || drive.starts > 8) {
                if (drive.dialog == nullptr) return G_SOURCE_CONTINUE;
                return finish(false);
            }
            if (drive.step == Step::FindDialog) {
                GList* windows = gtk_window_list_toplevels();
                for (GList* it = windows; it != nullptr; it = it->next)
                    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) &&
                        gtk_widget_get_mapped(GTK_WIDGET(it->data)))
                        drive.dialog = GTK_WIDGET(it->data);
                g_list_free(windows);
                if (drive.dialog == nullptr) return G_SOURCE_CONTINUE;
                drive.xid =
                    std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(drive.dialog)));
                drive.step = Step::OpenEntry;
                start_typist(true);
                return G_SOURCE_CONTINUE;
            }
            GtkEntry* entry = focused_location_entry(drive.dialog);
            if (drive.step == Step::OpenEntry) {
                if (entry != nullptr && drive.typist >= 0) {
                    gtk_entry_set_text(entry, "");
                    drive.step = Step::Type;
                    start_typist(false);
                } else if (drive.typist > 0) {
                    start_typist(true);
                }
                return G_SOURCE_CONTINUE;
            }
            const std::string text =
                entry != nullptr ? gtk_entry_get_text(entry) : std::string("(no entry)");
            drive.out.entry_text = text;
            GtkWidget* accept =
                gtk_dialog_get_widget_for_response(GTK_DIALOG(drive.dialog), GTK_RESPONSE_ACCEPT);
            drive.out.pressable = accept != nullptr && gtk_widget_is_sensitive(accept);
            if (drive.step == Step::Type) {
                // A typist that failed, or ended with the text short, is run again on an
                // emptied entry. The positive case may end with a completion's "/" behind it.
                if (drive.typist < 0) return G_SOURCE_CONTINUE;
                if (entry == nullptr || !text.starts_with(drive.typed)) {
                    if (entry == nullptr) {
                        drive.step = Step::OpenEntry;
                        start_typist(true);
                    } else {
                        gtk_entry_set_text(entry, "");
                        start_typist(false);
                    }
                    return G_SOURCE_CONTINUE;
                }
                drive.step = Step::Settle;
            }
            if (drive.expect_open) {
                if (drive.out.pressable) return finish(true);
                return G_SOURCE_CONTINUE;  // the chooser may still be checking the folder
            }
            // The state to read is the one left when the chooser has nothing more to do: an
            // idle of the lowest priority runs only once every pending event has been handled.
            drive.step = Step::Idle;
            g_idle_add_full(
                G_PRIORITY_LOW,
                [](gpointer dd) -> gboolean {
                    auto& drive = *static_cast<Drive*>(dd);
                    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(drive.dialog),
                                                                           GTK_RESPONSE_ACCEPT);
                    drive.out.pressable = accept != nullptr && gtk_widget_is_sensitive(accept);
                    gtk_dialog_response(GTK_DIALOG(drive.dialog), GTK_RESPONSE_CANCEL);
                    drive.step = Step::Done;
                    return G_SOURCE_REMOVE;
                },
                &drive, nullptr);
            drive.ticking = false;
            return G_SOURCE_REMOVE;
        },
        &drive);
    g_main_loop_run(drive.loop);
    worker.join();
    if (drive.ticking) g_source_remove(tick);
    // A typist still running (a focus wait on a window gone) is ended and waited for, so its
    // child watch never outlives the drive.
    if (drive.typist < 0) ::kill(drive.typist_pid, SIGTERM);
    while (drive.typist < 0) g_main_context_iteration(nullptr, TRUE);
    g_main_loop_unref(drive.loop);
    gtk_widget_destroy(parent);
    return drive.out;
}

TEST(FolderChooser, AFolderPathTypedIntoItsLocationEntryCanBeOpened) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is needed";
    const base::testing::TempDir dir("tavo-typed-folder");
    const fs::path& root = dir.path();
    const fs::path shoot = root / "Ảnh cưới" / "Lan & Minh";
    fs::create_directories(shoot);

    TypedChoice typed = type_into_folder_chooser(shoot.string(), true);
    EXPECT_TRUE(typed.pressable) << "\"Open\" stayed greyed for an existing folder; the entry held "
                                 << typed.entry_text;
    ASSERT_TRUE(typed.chosen.ok()) << typed.chosen.error().message();
    EXPECT_EQ(*typed.chosen, std::vector<std::string>{shoot.string()});

    // A path that names no folder leaves nothing to open.
    typed = type_into_folder_chooser((root / "nowhere").string(), false);
    EXPECT_FALSE(typed.pressable) << typed.entry_text;
    EXPECT_EQ(typed.entry_text, (root / "nowhere").string());
    ASSERT_TRUE(typed.chosen.ok()) << typed.chosen.error().message();
    EXPECT_TRUE(typed.chosen->empty());
}

}  // namespace
}  // namespace tavo::desktop

int main(int argc, char** argv) {
    // A home of its own for the window, its web view's caches and its engine's data, set
    // before GLib, WebKit or the application read it: each run starts from a fresh one, and
    // none is left behind.
    const tavo::desktop::testing::WindowRoot home;
    ::setenv("HOME", home.path().c_str(), 1);
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::unsetenv(name);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
