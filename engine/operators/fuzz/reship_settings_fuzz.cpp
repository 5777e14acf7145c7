// Fuzz target: any bytes as the sidecar of a photo whose snapshots are reshipped. Every
// requested name must end as one item or one error, each item's settings must be a JSON
// object, and every value text must have a JSON form.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/operators/edit/reship_settings.hpp"

namespace {
void remove_folder() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                    ("reship-settings-fuzz-" + std::to_string(::getpid())),
                                ec);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::operators;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)edit::xmp_text_to_json_value(text).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);

    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() /
                 ("reship-settings-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        // libFuzzer ends a bounded run through exit(); the folder goes with it.
        std::atexit(remove_folder);
        return d;
    }();
    {
        std::ofstream out(dir / "IMG.xmp", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const auto read =
        edit::read_reship_item_settings(dir / "IMG.CR3", {"Wedding", "Mono (via TavoCore )"});
    if (read.items.size() + read.errors.size() != 2) std::abort();
    for (const auto& item : read.items) {
        const auto settings = nlohmann::json::parse(item.settings.text, nullptr, false);
        if (!settings.is_object()) std::abort();
        if (!item.snapshot_name.ends_with(" (via TavoCore )")) std::abort();
    }
    return 0;
}
