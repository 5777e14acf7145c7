// Fuzz target: any bytes as a rating-history snapshot file and as a history index, the
// two files a folder carried in from another machine may hold. Reading must end with the
// record or an error (an index: a list, empty when damaged); whatever reads is written
// back and reads again the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fuzz/scratch_dir.hpp"
#include "desktop/ratings/folder_history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto payload = parse_history_snapshot_payload(bytes); payload.ok()) {
        auto text = serialize_history_snapshot_payload(*payload);
        if (!text.ok()) std::abort();
        auto again = parse_history_snapshot_payload(*text);
        if (!again.ok()) std::abort();
        // Recipes are carried as JSON: equal as values, not necessarily as texts.
        if (again->summary != payload->summary || again->ratings != payload->ratings ||
            again->recipes.has_value() != payload->recipes.has_value())
            std::abort();
        if (payload->recipes &&
            nlohmann::json::parse(*again->recipes) != nlohmann::json::parse(*payload->recipes))
            std::abort();
    }

    const std::filesystem::path dir = tavo::base::fuzz::scratch_dir();
    tavo::base::fuzz::write_file(dir / "index.json", bytes);
    const auto index = read_history_index(dir);
    if (!index.empty()) {
        tavo::base::fuzz::write_file(dir / "index.json", serialize_history_index(index));
        if (read_history_index(dir) != index) std::abort();
    }
    return 0;
}
