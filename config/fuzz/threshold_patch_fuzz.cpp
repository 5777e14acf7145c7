// Fuzz target of threshold patches: any JSON value is either refused with 400 or applied,
// leaving a config.yml that loads; applying the same patch again changes nothing.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fuzz/scratch_dir.hpp"
#include "config/config_file.hpp"
#include "config/duplicate_thresholds_patch.hpp"

namespace {

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto patch = nlohmann::json::parse(data, data + size, nullptr, false);
    if (patch.is_discarded()) return 0;
    const auto path = tavo::base::fuzz::scratch_dir() / "thresholds" / "config.yml";
    std::error_code ec;
    std::filesystem::remove(path, ec);
    auto applied = tavo::config::persist_duplicate_thresholds_patch(path, patch);
    if (!applied.ok()) {
        if (applied.error().status() != 400) std::abort();
        return 0;
    }
    if (!tavo::config::load_config_file(path).ok()) std::abort();
    const std::string first = read_text(path);
    if (!tavo::config::persist_duplicate_thresholds_patch(path, patch).ok()) std::abort();
    if (read_text(path) != first) std::abort();
    return 0;
}
