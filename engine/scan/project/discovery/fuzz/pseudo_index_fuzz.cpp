// Fuzz target: any text as the file names of a project's photos, a photo a line and its
// files "|"-separated (in /shoot unless the name holds a folder; "~" first marks a styled
// render). The pseudo capture index must either give the photos the positions 0 to n - 1,
// each once, or refuse and leave every photo as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scan/project/discovery/pseudo_index.hpp"
#include "image/file_type.hpp"

namespace {

using tavo::engine::scan::project::discovery::AssetGroup;

AssetGroup group_of(std::string_view line) {
    AssetGroup g;
    std::size_t start = 0;
    while (start <= line.size()) {
        auto end = line.find('|', start);
        if (end == std::string_view::npos) end = line.size();
        std::string name(line.substr(start, end - start));
        tavo::data::File f;
        if (name.starts_with('~')) {
            name.erase(0, 1);
            f.style_id = tavo::base::Uuid::new_v4();
        }
        f.path = name.find('/') == std::string::npos ? "/shoot/" + name : name;
        f.file_type =
            tavo::image::file_type_of_path(f.path).value_or(tavo::data::FileType::Unknown);
        g.files.push_back(std::move(f));
        start = end + 1;
    }
    return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<AssetGroup> groups;
    std::size_t start = 0;
    while (start < text.size() && groups.size() < 10'000) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        groups.push_back(group_of(text.substr(start, end - start)));
        start = end + 1;
    }
    for (auto& g : groups) g.asset.pseudo_index = -1;

    const auto result = tavo::engine::scan::project::discovery::pseudo_index::generate(groups);
    if (!result.ok()) {
        for (const auto& g : groups)
            if (g.asset.pseudo_index != -1) std::abort();
        return 0;
    }
    std::vector<bool> seen(groups.size(), false);
    for (const auto& g : groups) {
        const auto index = g.asset.pseudo_index;
        if (!index || *index < 0 || static_cast<std::size_t>(*index) >= groups.size() ||
            seen[static_cast<std::size_t>(*index)])
            std::abort();
        seen[static_cast<std::size_t>(*index)] = true;
    }
    return 0;
}
