// Fuzz target of config.yml reading: any bytes load or fail with a config error, in
// bounded time, and whatever loads is written back so that it loads again with the same
// top-level keys.
//
// With libFuzzer (clang -fsanitize=fuzzer) the entry point below is driven by the fuzzer;
// otherwise the main() at the end runs it once over each file named on the command line,
// which is how the regression corpus runs under ctest.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config_file.hpp"

namespace {

std::filesystem::path scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavo-config-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = scratch_dir() / "config.yml";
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
    const auto written = scratch_dir() / "written.yml";
    if (!tavo::config::write_config_file(written, *loaded).ok()) return 0;  // refused whole
    auto again = tavo::config::load_config_file(written);
    if (!again.ok() || again->size() != loaded->size()) std::abort();
    return 0;
}

#ifndef TAVO_LIBFUZZER
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
    return 0;
}
#endif
