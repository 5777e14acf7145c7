#pragma once
// The fixed description of the desktop application that its shell reads once at start-up:
// identity, the one window, the content-security policy of its pages, and the front-end
// carried inside the executable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::desktop {

// One front-end file as stored: a brotli stream and the size of its plain bytes.
struct StoredAsset {
    std::string_view path;  // URL path, "/index.html", "/assets/..."
    std::span<const unsigned char> stored;
    std::size_t plain_size = 0;
};

// Generated from the built front-end.
const std::vector<StoredAsset>& stored_assets();
// "'sha256-…'" of each script asset's plain bytes.
const std::vector<std::string>& script_hashes();

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Tavo Raw";
    int width = 1640;
    int height = 980;
    // Small enough for a 1366x768 laptop screen, for 1920x1200 at twice the scale (960x600
    // logical pixels), and for a 960x540 screen with the window manager's title bar (up to
    // 40 pixels) above it; the page folds and scrolls its views to fit down to this size. A
    // window larger than the screen it opens on starts maximised instead (see the shell).
    int min_width = 960;
    int min_height = 500;
    std::uint8_t background[3] = {12, 13, 14};
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
};

struct AppContext {
    std::string product_name = "Tavo Raw";
    std::string version = "2.2.0";
    std::string identifier = "com.tavo.raw";
    std::string authors = "Tavo Studio";
    std::string description =
        "Tavo Studio — Unified All-in-One Photography Workstation (Projects, Cull, Color, Export)";
    std::string package_name = "tavo_studio";
    WindowConfig window;
    // The port of the engine the pages talk to and load images from.
    std::uint16_t engine_port = 33045;
    std::string csp;
};

// The policy every page of the window runs under: besides the application's own pages, only
// the engine on the loopback address at `engine_port` is reachable.
std::string content_security_policy(std::uint16_t engine_port);

// Built once, before the window exists, for the engine port of `engine_settings`.
AppContext build_app_context();

// Whether the window's pages should be painted by the processor rather than through OpenGL:
// true when OpenGL is known to be a software one (`libgl_always_software` is the value of
// LIBGL_ALWAYS_SOFTWARE, null when unset) or when `dri_dir` holds no render node of a
// graphics card. Software OpenGL paints a page several times slower than the processor
// does by itself, which makes every frame late on a machine without a graphics card.
bool paints_without_gpu(const char* libgl_always_software, const std::filesystem::path& dri_dir);

// The plain bytes of an asset, decompressed on request; none for an unknown path.
std::optional<std::string> load_asset(std::string_view path);

// The content type of an asset by its extension.
std::string_view asset_content_type(std::string_view path);

}  // namespace tavo::desktop
