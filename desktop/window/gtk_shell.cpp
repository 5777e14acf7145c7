#include "desktop/window/gtk_shell.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/memory_trim.hpp"
#include "base/private_files.hpp"
#include "desktop/app/app_protocol.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/app/page_message.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/window/app_context.hpp"
#include "desktop/window/gtk_dialogs.hpp"

namespace tavo::desktop {

namespace {

using nlohmann::json;

constexpr std::string_view kAppHost = "app";
// The host of the long replies the page fetches (see reply_to_page).
constexpr std::string_view kReplyHost = "reply";
// A reply longer than this is fetched by the page instead of riding in a script.
constexpr std::size_t kInlineReplyBytes = 64u << 10;
// Replies kept for a page that never fetched them (it was reloaded) are dropped past this.
constexpr std::size_t kKeptReplies = 64;
// A reply this long (a folder's listing) is made of blocks freed all at once when WebKit has
// read it: the allocator keeps them for the next one, so the window's memory stays at the
// largest folder's listings. They are handed back to the system then.
constexpr std::size_t kTrimmedReplyBytes = 1u << 20;

// Installed in every page before its own scripts: `window.tavo` with `invoke` and
// `listen`, over the "tavo" script message handler. Each call names the language the page
// keeps in its storage, so the texts the desktop makes for it are in that language.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.tavo) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const post = window.webkit.messageHandlers.tavo;
  const lang = () => {
    try { return window.localStorage.getItem("tavo_ui_lang") === "en" ? "en" : "vi"; } catch (e) { return "vi"; }
  };
  const parse = JSON.parse;
  const resolve = (id, ok, payload) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    ok ? p.resolve(payload) : p.reject(payload);
  };
  const emit = (event, payload) => {
    for (const handler of [...(listeners.get(event) || [])]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  // Payloads come as JSON text (see as_script_text), a long reply from its own address
  // (see reply_to_page).
  Object.defineProperty(window, "__tavoBridge", { value: Object.freeze({
    resolve(id, ok, text) {
      let payload;
      try { payload = parse(text); } catch (e) { ok = false; payload = String(e); }
      resolve(id, ok, payload);
    },
    fetchReply(id, ok, url) {
      fetch(url)
        .then((answer) => (answer.ok ? answer.text() : Promise.reject(new Error("the reply is gone: " + answer.status))))
        .then((text) => resolve(id, ok, parse(text)), (e) => resolve(id, false, String(e && e.message ? e.message : e)));
    },
    emit(event, text) {
      let payload;
      try { payload = parse(text); } catch (e) { console.error(e); return; }
      emit(event, payload);
    },
  }) });
  Object.defineProperty(window, "tavo", { value: Object.freeze({
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        post.postMessage({ id, cmd: String(name), args: args === undefined ? {} : args, lang: lang() });
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  }) });
})();)JS";

// JSON text as a script's string literal, for the bridge to read with JSON.parse. The page's
// script engine reads a long object literal in a script several times slower than the
// same text as JSON (a 5 MB listing: about 190 ms against 25-30 ms), on the thread that
// draws the page; and an object literal would take a "__proto__" key of the data for the
// object's prototype.
std::string as_script_text(std::string text) {
    return json(std::move(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

class GtkShell;

struct ShellState {
    std::shared_ptr<GtkShell> shell;
    ShellOptions options;
    bool loaded_once = false;
};

class GtkShell : public AppHandle, public std::enable_shared_from_this<GtkShell> {
  public:
    ManagedStates& states() override { return m_states; }
    AppRuntime& runtime() override { return m_runtime; }

    void emit(std::string_view event, const json& payload) override {
        const std::string script =
            "window.__tavoBridge && window.__tavoBridge.emit(" + json(std::string(event)).dump() +
            "," + as_script_text(payload.dump(-1, ' ', false, json::error_handler_t::replace)) +
            ")";
        on_main([self = shared_from_this(), script] {
            if (self->view != nullptr) evaluate_in_page(self->view, script);
        });
    }

    void exit(int status) override {
        m_exit_status.store(status);
        if (!m_loop_running.load()) std::_Exit(status);
        on_main([self = shared_from_this()] {
            if (self->window != nullptr) gtk_widget_destroy(self->window);
            if (self->app != nullptr) g_application_quit(G_APPLICATION(self->app));
        });
    }

    static void on_main(std::function<void()> f) {
        auto* heap = new std::function<void()>(std::move(f));
        g_main_context_invoke(
            nullptr,
            [](gpointer p) -> gboolean {
                std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
                (*fn)();
                return G_SOURCE_REMOVE;
            },
            heap);
    }

    // A long reply kept for the page to fetch once; its address's name.
    std::string keep_reply(std::string text) {
        std::lock_guard lock(m_replies_mutex);
        std::string name = fmt::format("{}-{}", m_reply_secret, ++m_reply_count);
        const bool trim = text.size() >= kTrimmedReplyBytes;
        // The trim runs off the thread that lets the reply go, often the window's own loop.
        auto let_go = [trim](const std::string* done) {
            delete done;
            if (trim) base::release_freed_memory_soon();
        };
        m_replies.emplace_back(
            name, std::shared_ptr<const std::string>(new std::string(std::move(text)), let_go));
        while (m_replies.size() > kKeptReplies) m_replies.pop_front();
        return name;
    }

    // The reply kept under `name`, given once; null when there is none.
    std::shared_ptr<const std::string> take_reply(std::string_view name) {
        std::lock_guard lock(m_replies_mutex);
        const auto it = std::find_if(m_replies.begin(), m_replies.end(),
                                     [&](const auto& kept) { return kept.first == name; });
        if (it == m_replies.end()) return nullptr;
        auto text = std::move(it->second);
        m_replies.erase(it);
        return text;
    }

    [[nodiscard]] int exit_status() const { return m_exit_status.load(); }
    void set_loop_running(bool running) { m_loop_running.store(running); }

    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    AppContext context;

  private:
    ManagedStates m_states;
    AppRuntime m_runtime{2};
    std::atomic<int> m_exit_status{0};
    std::atomic<bool> m_loop_running{false};
    std::mutex m_replies_mutex;
    std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> m_replies;
    std::uint64_t m_reply_count = 0;
    // Names no other page could guess.
    std::string m_reply_secret =
        fmt::format("{:016x}", g_random_int() * 4294967296ull + g_random_int());
};

bool on_app_origin(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with("tavo://app/");
}

void finish_scheme(WebKitURISchemeRequest* request, int status, const std::string& type,
                   const std::shared_ptr<const std::string>& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
    // The stream keeps the shared bytes alive until WebKit has read them.
    auto* keep = new std::shared_ptr<const std::string>(body);
    GInputStream* stream = g_memory_input_stream_new_from_data(
        (*keep)->data(), static_cast<gssize>((*keep)->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "tavo-bytes", keep, [](gpointer p) {
        delete static_cast<std::shared_ptr<const std::string>*>(p);
    });
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>((*keep)->size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers)
        soup_message_headers_replace(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve_asset(GtkShell& shell, WebKitURISchemeRequest* request, std::string path) {
    if (path.empty() || path == "/") path = "/index.html";
    auto bytes = load_asset(path);
    if (!bytes) {
        finish_scheme(request, 404, "text/plain", std::make_shared<const std::string>("Not Found"),
                      {{"Content-Type", "text/plain"}});
        return;
    }
    const std::string type(asset_content_type(path));
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", type}};
    if (type == "text/html") headers.emplace_back("Content-Security-Policy", shell.context.csp);
    finish_scheme(request, 200, type, std::make_shared<const std::string>(std::move(*bytes)),
                  headers);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& shell = *static_cast<GtkShell*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    const std::string host =
        parsed != nullptr && g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
    const std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
    if (parsed != nullptr) g_uri_unref(parsed);
    if (host == kAppHost) {
        serve_asset(shell, request, path);
        return;
    }
    if (host == kReplyHost) {
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Type", "application/json; charset=utf-8"},
            {"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
        auto text = path.size() > 1 ? shell.take_reply(std::string_view(path).substr(1)) : nullptr;
        if (text == nullptr)
            finish_scheme(request, 404, "text/plain",
                          std::make_shared<const std::string>("Not Found"), headers);
        else
            finish_scheme(request, 200, "application/json", text, headers);
        return;
    }
    g_object_ref(request);
    dispatch_app_protocol_request(shell.shared_from_this(), uri, [request](ProtocolAnswer answer) {
        GtkShell::on_main([request, answer = std::move(answer)] {
            finish_scheme(request, answer.status, answer.content_type, answer.body,
                          answer.headers());
            g_object_unref(request);
        });
    });
}

// A long reply (a listing of thousands of photos is megabytes) is fetched by the page from
// an address of its own: handing WebKit a script of megabytes holds the window's own loop,
// which paints the page, for 50-200 ms, while WebKit reads a fetched answer in small pieces
// between the loop's other work.
void reply_to_page(const std::shared_ptr<GtkShell>& shell, std::int64_t id,
                   const CommandOutcome& outcome) {
    std::string text = command_reply_text(outcome);
    const std::string args = std::to_string(id) + "," + (outcome.ok() ? "true" : "false") + ",";
    std::string script = "window.__tavoBridge.";
    if (text.size() > kInlineReplyBytes) {
        const std::string url =
            fmt::format("tavo://{}/{}", kReplyHost, shell->keep_reply(std::move(text)));
        script += "fetchReply(" + args + json(url).dump() + ")";
    } else {
        script += "resolve(" + args + as_script_text(std::move(text)) + ")";
    }
    GtkShell::on_main([shell, script] {
        if (shell->view != nullptr) evaluate_in_page(shell->view, script);
    });
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto shell = static_cast<GtkShell*>(data)->shared_from_this();
    // Calls are taken only from the application's own pages.
    if (shell->view == nullptr || !on_app_origin(shell->view)) return;
    char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
    if (text == nullptr) return;
    auto page_call = parse_page_message(text);
    g_free(text);
    if (!page_call) return;
    if (page_call->language) set_ui_language(*page_call->language);
    const std::int64_t id = page_call->id;
    CommandCall call;
    call.name = std::move(page_call->command);
    call.payload = std::move(page_call->args);
    call.reply = [shell, id](CommandOutcome outcome) { reply_to_page(shell, id, outcome); };
    const std::string name = call.name;
    if (!dispatch_desktop_command(shell, std::move(call)))
        reply_to_page(shell, id, base::Error(unknown_command_text(name)));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        std::string_view(uri).starts_with("tavo://app/"))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    if (event != WEBKIT_LOAD_FINISHED || state->loaded_once) return;
    state->loaded_once = true;
    if (state->options.on_loaded)
        state->options.on_loaded(state->shell, state->shell->view, state->shell->window);
}

// The running shell, for the display-loss handler, which gets no user data.
std::atomic<GtkShell*> g_running_shell{nullptr};

// SIGINT and SIGTERM end the application as its quit command does: the engine child is
// stopped and the window closed.
gboolean on_quit_signal(gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    quit_application(*shell);
    return G_SOURCE_CONTINUE;
}

// Xlib ends the process after this returns, and GTK's own handler would end it without
// any clean-up, so the exit handling runs here first: a lost display never leaves the
// engine running.
int on_display_lost(Display*) {
    std::fprintf(stderr, "[tavo] the connection to the display was lost\n");
    if (GtkShell* shell = g_running_shell.load()) handle_exit_event(*shell);
    std::_Exit(1);
}

// The web view's folders, and what an earlier run left in them under a looser umask, made
// the user's alone: files 0600, folders 0700. Links are not followed.
void make_web_view_data_private(const std::filesystem::path& folder) {
    (void)base::make_private_folder(folder);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        base::make_private(it->path());
}

// The web engine's processes (its network process writes the page's storage and the caches)
// are started by this thread and take its umask: while they start, it is the user's alone.
// The thread's umask is its own (it no longer shares the process's), so the photo folders'
// files the other threads write meanwhile keep the user's umask.
class PrivateUmaskOnThisThread {
  public:
    PrivateUmaskOnThisThread() {
        static const bool own = ::unshare(CLONE_FS) == 0;
        if (own) m_before = ::umask(077);
    }
    ~PrivateUmaskOnThisThread() {
        if (m_before) ::umask(*m_before);
    }
    PrivateUmaskOnThisThread(const PrivateUmaskOnThisThread&) = delete;
    PrivateUmaskOnThisThread& operator=(const PrivateUmaskOnThisThread&) = delete;

  private:
    std::optional<mode_t> m_before;
};

// When the page's process lets go of what it can spare. By default WebKit looks every 30 s
// and starts only past a third of 3 GB, so the memory a folder's listing took while it was
// read (its text, the parsed reply, the records made from it) stayed with the process long
// after. Here it looks every few seconds and frees caches past 256 MB, and past 410 MB also
// what the script engine and the allocator hold unused.
WebKitMemoryPressureSettings* page_memory_pressure_settings() {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, 1024);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.25);
    webkit_memory_pressure_settings_set_strict_threshold(settings, 0.4);
    webkit_memory_pressure_settings_set_poll_interval(settings, 5.0);
    return settings;
}

void on_activate(GtkApplication* app, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    GtkShell& shell = *state->shell;
    const WindowConfig& w = shell.context.window;
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);

    auto private_umask = std::make_optional<PrivateUmaskOnThisThread>();
    const std::filesystem::path web_data = app_home_dir() / "webview";
    make_web_view_data_private(web_data);
    (void)base::make_private_folder(web_data / "cache");
    const std::string data_dir = web_data.string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory",
        (data_dir + "/cache").c_str(), nullptr);
    WebKitMemoryPressureSettings* pressure = page_memory_pressure_settings();
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                        "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, "tavo", on_scheme_request, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tavo");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavo");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::tavo", G_CALLBACK(on_script_message),
                     &shell);
    webkit_user_content_manager_register_script_message_handler(content, "tavo");
    WebKitUserScript* bridge =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // The front-end loads the engine's images from this address, before any of its modules
    // runs.
    // So does the token its engine serves them by (64 hex digits, nothing to escape).
    const std::string engine_base = fmt::format(
        "window.__TAVO_ENGINE_BASE__ = \"http://127.0.0.1:{}\";"
        "window.__TAVO_ENGINE_TOKEN__ = \"{}\";",
        shell.context.engine_port, engine_window_token());
    WebKitUserScript* base =
        webkit_user_script_new(engine_base.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, base);
    webkit_user_script_unref(base);

    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    const GdkRGBA background{w.background[0] / 255.0, w.background[1] / 255.0,
                             w.background[2] / 255.0, 1.0};
    webkit_web_view_set_background_color(shell.view, &background);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), state);

    shell.window = gtk_application_window_new(app);
    gtk_widget_set_name(shell.window, w.label.c_str());
    gtk_window_set_title(GTK_WINDOW(shell.window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(shell.window), w.width, w.height);
    // On a screen smaller than the window's default size (a laptop's 1366x768, or a larger
    // one at twice the scale) the window opens inside the screen's work area, maximised, so
    // that no part of it lies beyond the screen's edge.
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        GdkRectangle area{};
        if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
        if (area.width > 0 && area.height > 0 && (w.width > area.width || w.height > area.height)) {
            gtk_window_set_default_size(GTK_WINDOW(shell.window),
                                        std::max(w.min_width, std::min(w.width, area.width)),
                                        std::max(w.min_height, std::min(w.height, area.height)));
            gtk_window_maximize(GTK_WINDOW(shell.window));
        }
    }
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(shell.window), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(shell.window), w.decorated);
    {
        gchar* colour = gdk_rgba_to_string(&background);
        const std::string rule = std::string("window { background-color: ") + colour + "; }";
        g_free(colour);
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(shell.window),
                                       GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    g_signal_connect_swapped(shell.view, "close", G_CALLBACK(gtk_widget_destroy), shell.window);
    g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         auto* s = static_cast<GtkShell*>(d);
                         s->view = nullptr;
                         s->window = nullptr;
                     }),
                     &shell);
    gtk_widget_show_all(shell.window);
    webkit_web_view_load_uri(shell.view, ("tavo://app/" + w.url).c_str());
    // The threads the application starts next share this thread's umask.
    private_umask.reset();

    setup_app(state->shell);
}

}  // namespace

void evaluate_in_page(void* web_view, const std::string& script) {
    // With its length: a listing's reply is megabytes, and this runs on the window's own loop.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(web_view), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

int run_desktop_app(const ShellOptions& options) {
    // A block of a megabyte or more (a decoded photo for its thumbnail, a listing's reply)
    // gets pages of its own, handed back when it is freed. Left to itself the allocator
    // raises that bound after the first such block is freed, and then keeps the large
    // blocks of the window's many threads in their own heaps, where a long folder's
    // thumbnails and replies leave them scattered and held.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Without a graphics card, the web engine's painting through software OpenGL is what
    // makes the window's frames late: it paints with the processor instead, and hands its
    // frames over without the buffer-sharing renderer, whose fallback there paces the
    // window at half its frame rate (about 35 ms a frame against 16). A user's own choice
    // of either is kept. Set before the application starts its threads and the web engine
    // its page process, which inherits them.
    if (paints_without_gpu(std::getenv("LIBGL_ALWAYS_SOFTWARE"), "/dev/dri")) {
        ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    }
    // The engine port a user chose; an unusable value starts nothing rather than an engine
    // somewhere the user did not ask for.
    if (const char* chosen = std::getenv(kEnginePortVariable.data()); chosen != nullptr) {
        const auto port = engine_port_setting(chosen);
        if (!port.ok()) {
            std::fprintf(stderr, "%s: %s\n", std::string(kProductName).c_str(),
                         port.error().message().c_str());
            return 2;
        }
        EngineSettings settings = engine_settings();
        settings.port = *port;
        set_engine_settings(settings);
    }
    auto shell = std::make_shared<GtkShell>();
    register_desktop_states(shell->states(), options.start_threads);
    shell->states().manage<FileChooser>(make_gtk_file_chooser(
        [](std::function<void()> work) { GtkShell::on_main(std::move(work)); },
        [raw = shell.get()]() -> void* { return raw->window; }));
    shell->states().manage<FileRevealer>(make_file_manager_revealer());
    // The context is built once, before the window, on a thread of its own.
    std::thread([&] { shell->context = build_app_context(); }).join();

    ShellState state{shell, options};
    shell->app = gtk_application_new("com.tavo.raw", G_APPLICATION_NON_UNIQUE);
    if (shell->app == nullptr) {
        std::fprintf(stderr, "[tavo] building the application failed\n");
        return 1;
    }
    g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), &state);
    g_running_shell.store(shell.get());
    const guint on_int = g_unix_signal_add(SIGINT, on_quit_signal, shell.get());
    const guint on_term = g_unix_signal_add(SIGTERM, on_quit_signal, shell.get());
    shell->set_loop_running(true);
    const int status = g_application_run(G_APPLICATION(shell->app), 0, nullptr);
    shell->set_loop_running(false);
    g_source_remove(on_int);
    g_source_remove(on_term);
    // The shell's final exit event.
    handle_exit_event(*shell);
    g_running_shell.store(nullptr);
    g_object_unref(shell->app);
    shell->app = nullptr;
    return status != 0 ? status : shell->exit_status();
}

}  // namespace tavo::desktop
