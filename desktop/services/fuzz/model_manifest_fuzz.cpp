// Fuzz target: any bytes as the account service's answer to the model pack manifest
// request, and as the build's pack table. An answer that passes names all nine files.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/services/model_packs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::vector<tavo::desktop::ModelPackFile> files = [] {
        std::vector<tavo::desktop::ModelPackFile> out;
        for (const std::string_view name : tavo::desktop::model_pack_file_names())
            out.push_back({std::string(name), std::string(name.substr(0, name.size() - 6)), 1,
                           std::string(64, 'a')});
        return out;
    }();
    auto urls = tavo::desktop::read_model_manifest_answer(200, text, files);
    if (urls.ok() && urls->size() != files.size()) std::abort();
    if (auto pack = tavo::desktop::parse_model_pack_table(text); pack && pack->size() != 9)
        std::abort();
    return 0;
}
