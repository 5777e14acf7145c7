/*
 * Runs scripts in a live web view from native test code, and starts, watches and ends the child
 * sessions around it. Page calls are asynchronous, so run_in_page and spin_for turn the default
 * GLib main context until a callback sets a flag on their stack, and they return only after that.
 * Sessions are this same executable forked and run again with a rebuilt environment. The process
 * helpers keep no list of children: they read /proc, matching processes by the HOME in their
 * environment or by the listening sockets they hold. That also finds processes a session started
 * itself, provided they inherited its HOME.
 */
#include "desktop/window/tests_window_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "desktop/engine/engine_child.hpp"

namespace tavo::desktop::testing {

using nlohmann::json;

// These helpers share one scope with the test's own script, so a test cannot declare a second
// top-level const of the same name in its helpers. waitFor treats a throwing or falsy fn as "not
// yet", so a wait for 0 or an empty string never succeeds, and it tries fn before looking at the
// clock, so even ms = 0 gives one attempt. key goes to the focused element, or to the body when
// nothing has focus. mouse aims at the element's centre: left 100 and width 40 give clientX 120.
const char* const kPagePrelude = R"JS(
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
const text = (s) => ($(s)?.textContent ?? "").trim();
const shown = (s) => { const el = $(s); return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden"; };
async function waitFor(what, fn, ms = 60000, every = 50) {
  const until = performance.now() + ms;
  for (;;) {
    let v;
    try { v = await fn(); } catch (e) { v = undefined; }
    if (v) return v;
    if (performance.now() > until) {
      const seen = window.__road ? "; toasts: " + JSON.stringify(window.__road.toasts ?? []) + "; errors: " + JSON.stringify(window.__road.errors ?? []) : "";
      throw new Error("timed out waiting for " + what + "; toast: " + text("#tavo-status-toast") + seen);
    }
    await sleep(every);
  }
}
function key(k, mods = {}) {
  const target = document.activeElement && document.activeElement !== document.body ? document.activeElement : document.body;
  const init = { key: k, bubbles: true, cancelable: true, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift };
  target.dispatchEvent(new KeyboardEvent("keydown", init));
  target.dispatchEvent(new KeyboardEvent("keyup", init));
}
function mouse(selector, types) {
  const el = typeof selector === "string" ? $(selector) : selector;
  if (!el) throw new Error("nothing to click: " + selector);
  const r = el.getBoundingClientRect();
  const at = { bubbles: true, cancelable: true, button: 0, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, view: window };
  for (const t of types) {
    const detail = t === "dblclick" ? 2 : 1;
    el.dispatchEvent(t.startsWith("pointer") ? new PointerEvent(t, { ...at, pointerId: 1, isPrimary: true, detail }) : new MouseEvent(t, { ...at, detail }));
  }
}
const click = (s) => mouse(s, ["pointerdown", "mousedown", "pointerup", "mouseup", "click"]);
const dblclick = (s) => mouse(s, ["pointerdown", "mousedown", "pointerup", "mouseup", "click", "pointerdown", "mousedown", "pointerup", "mouseup", "click", "dblclick"]);
const gridIds = () => $$(".tavo-grid-photo-card").map((c) => c.dataset.selectPhoto);
const selectedId = () => $(".tavo-grid-photo-card.is-selected")?.dataset.selectPhoto ?? $(".ps-bottom-rating-bar")?.dataset.photoId ?? "";
)JS";

namespace {

// The script results' JavaScript context stays alive until the process ends: its engine's
// teardown calls a shared-pointer release that UBSan (interposing the sanitized copy)
// misreads as a bad vptr, a report about the web engine's own objects.
void keep_script_context(JSCValue* value) {
    static JSCContext* kept = nullptr;
    // Only the first context is referenced, and that reference is never given back. Later calls
    // leave it as it is.
    if (kept == nullptr) kept = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
}

}  // namespace

// The body becomes an inner async function, so its return ends only the body and its value can be
// turned into text. With the body "return 2 + 3;" the script returns "5", and the caller gets ok
// true and value 5.
json run_in_page(void* view, std::string_view body, std::string_view helpers) {
    // The callback writes here through a raw pointer, so this function must not return before done
    // is set.
    struct Wait {
        bool done = false;
        json result;
    } wait;
    std::string script = kPagePrelude;
    script += helpers;
    script += "\nconst __value = await (async () => {\n";
    script += body;
    // The line break before the closing brace keeps a trailing // comment in the body from
    // swallowing it. JSON.stringify(undefined) gives no string, so a body that returns nothing is
    // reported as null.
    script += "\n})();\nreturn JSON.stringify(__value === undefined ? null : __value);";
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* r, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), r, &error);
            // No value means the script threw or its promise was rejected, which is how a waitFor
            // timeout reaches the test as an error message.
            if (value != nullptr) {
                // The context is taken from the value, so this comes before the value is released.
                keep_script_context(value);
                char* text = jsc_value_to_string(value);
                // Parsing with exceptions off yields a discarded value for bad text, so nothing is
                // thrown through the C callback.
                w->result = json{{"ok", true}, {"value", json::parse(text, nullptr, false)}};
                g_free(text);
                g_object_unref(value);
            } else {
                w->result =
                    json{{"ok", false}, {"error", error != nullptr ? error->message : "unknown"}};
                if (error != nullptr) g_error_free(error);
            }
            w->done = true;
        },
        &wait);
    while (!wait.done) g_main_context_iteration(nullptr, TRUE);
    return wait.result;
}

// A one-shot timer ends the loop. Each turn may block until a source is ready, and the timer is
// what guarantees a last wake-up, even on an idle page. Handlers that run long can stretch the
// wait beyond the span.
void spin_for(std::chrono::milliseconds span) {
    bool done = false;
    g_timeout_add(
        static_cast<guint>(span.count()),
        [](gpointer d) -> gboolean {
            *static_cast<bool*>(d) = true;
            return G_SOURCE_REMOVE;
        },
        &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // WNOHANG makes waitpid answer 0 while the child still runs, so the loop goes on polling.
        // A child ended by SIGTERM (15) gives 143.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

pid_t start_session(const SessionStart& start) {
    // Everything the child needs is made before the fork: this process has threads, and
    // the child may only call what is safe between fork and exec.
    const std::string port_variable = fmt::format("{}=", kEnginePortVariable);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // The inherited entries are dropped rather than followed by new ones, because with two
        // entries of one name it is up to the child's lookup which one counts. DISPLAY is
        // inherited unless the caller gives one.
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_") ||
            entry.starts_with(port_variable) || (start.display && entry.starts_with("DISPLAY=")))
            continue;
        env.emplace_back(entry);
    }
    env.push_back(fmt::format("{}={}", kEnginePortVariable, start.engine_port));
    env.push_back("HOME=" + start.home.string());
    if (start.display) env.push_back("DISPLAY=" + *start.display);
    env.insert(env.end(), start.env.begin(), start.env.end());
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change or grow from here until
    // execve.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The link is resolved here because building the path allocates memory, which the child must
    // not do after the fork.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string errors = start.errors.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // An application outliving a test that failed would keep the port and the test
        // runner's output; it quits as on any SIGTERM instead.
        if (start.quits_with_test) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // When the file cannot be opened the child keeps the inherited output and still starts.
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) {
            ::dup2(err, STDERR_FILENO);
            if (start.output_too) ::dup2(err, STDOUT_FILENO);
        }
        // The new process gets no arguments, only its program name. If execve returns, it has
        // failed, and _exit ends the child without running this process's exit handlers or
        // flushing its buffered output a second time.
        char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

std::vector<pid_t> processes_at_home(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const std::string home = folder.lexically_normal().string();
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        // A process that has ended (a zombie included) shows no environment.
        const std::string environment = read_text(entry.path() / "environ");
        for (std::size_t at = 0; at < environment.size();) {
            // The entries are separated by NUL bytes. The min covers a last entry without one,
            // where find answers npos.
            const std::size_t end = std::min(environment.find('\0', at), environment.size());
            const std::string_view variable(environment.data() + at, end - at);
            if (variable.starts_with("HOME=")) {
                const std::string_view value = variable.substr(5);
                // The next character must end the value or be a slash: for /tmp/a, both /tmp/a and
                // /tmp/a/b match, but /tmp/ab does not.
                if (value.starts_with(home) &&
                    (value.size() == home.size() || value[home.size()] == '/'))
                    found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

std::set<std::string> listening_socket_links(std::uint16_t port) {
    const std::string wanted = fmt::format("0100007F:{:04X}", port);
    std::set<std::string> links;
    std::istringstream table(read_text("/proc/net/tcp"));
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // State 0A is LISTEN. Accepted connections share the local address and port but have
        // another state, so they are left out.
        if (local == wanted && state == "0A") links.insert("socket:[" + inode + "]");
    }
    return links;
}

namespace {

bool holds_one_of(const std::filesystem::path& process, const std::set<std::string>& links) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(process / "fd", ec)) {
        std::error_code link_ec;
        // A descriptor closed during the scan gives an empty path, which matches no link. A
        // process whose fd folder cannot be opened counts as holding none.
        if (links.contains(std::filesystem::read_symlink(fd.path(), link_ec).string())) return true;
    }
    return false;
}

}  // namespace

bool listens_on(pid_t pid, std::uint16_t port) {
    return holds_one_of(fmt::format("/proc/{}", pid), listening_socket_links(port));
}

std::optional<pid_t> listener_of(std::uint16_t port) {
    const auto links = listening_socket_links(port);
    // Without a listening socket there is nothing to look for, so the walk over every process is
    // skipped.
    if (links.empty()) return std::nullopt;
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        if (holds_one_of(process.path(), links)) return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

void end_processes_at_home(const std::filesystem::path& folder) {
    // Processes are listed afresh for each signal, so SIGKILL also reaches those that appeared
    // after the SIGTERM round. Each round has its own ten seconds.
    for (const int signal : {SIGTERM, SIGKILL}) {
        const auto left = processes_at_home(folder);
        if (left.empty()) return;
        for (const pid_t pid : left) ::kill(pid, signal);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Looking again in /proc works for processes that are not children of this one, where
        // waitpid would not.
        while (!processes_at_home(folder).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    // A file that could not be opened adds nothing to the stream, so the result is empty.
    s << in.rdbuf();
    return s.str();
}

std::optional<std::string> command_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    // A non-zero exit status discards whatever the command had printed.
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: a'b becomes 'a'\''b'.
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace tavo::desktop::testing
