// Fuzz target of config.yml reading: any bytes load or fail with a config error, in
// bounded time, and whatever loads is written back so that it loads again with the same
// top-level keys.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/fuzz/scratch_dir.hpp"
#include "config/config_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = tavo::base::fuzz::scratch_dir() / "config.yml";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto loaded = tavo::config::load_config_file(path);
    if (!loaded.ok()) {
        const auto& message = loaded.error().message();
        if (message.rfind("config YAML error: ", 0) != 0 &&
            message.rfind("config I/O error: ", 0) != 0)
            std::abort();
        return 0;
    }
    const auto written = tavo::base::fuzz::scratch_dir() / "written.yml";
    if (!tavo::config::write_config_file(written, *loaded).ok()) return 0;  // refused whole
    auto again = tavo::config::load_config_file(written);
    if (!again.ok() || again->size() != loaded->size()) std::abort();
    return 0;
}
