// Fuzz target: any bytes as the window's state files, a folder's cull state and the
// project list. Reading must end with the state or the damaged-file error; cull state that
// reads is written back and reads again with as many records.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "desktop/cull_state.hpp"
#include "desktop/projects.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch_dir() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "tavo-state-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        const fs::path made(pattern);
        // The app-level copies live under HOME: keep them inside the scratch folder.
        fs::create_directories(made / "home");
        ::setenv("HOME", (made / "home").c_str(), 1);
        fs::create_directories(made / "shoot" / ".tavo_cache");
        return made;
    }();
    // Registered once the folder's name exists, so it runs before that name goes away.
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto dir = scratch_dir();

    const auto projects = dir / "projects.json";
    write(projects, bytes);
    (void)read_json_state_file(projects, false);

    const auto folder = dir / "shoot";
    write(folder / ".tavo_cache" / "cull_state.json", bytes);
    auto state = load_folder_cull_state(folder.string(), false);
    if (!state.ok()) return 0;
    auto text = serialize_folder_cull_state(*state);
    if (!text.ok()) std::abort();
    write(folder / ".tavo_cache" / "cull_state.json", *text);
    auto again = load_folder_cull_state(folder.string(), false);
    if (!again.ok() || again->size() != state->size()) std::abort();
    return 0;
}
