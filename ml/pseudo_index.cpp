#include "ml/pseudo_index.hpp"

#include <string_view>

#include "base/utf8.hpp"

namespace tavo::ml {
namespace {

// The last ordinary name of the path, skipping "." components and trailing separators;
// nothing when the path ends at the root, at "..", or has no name at all.
std::optional<std::string> final_name(const std::filesystem::path& path) {
    std::optional<std::string> last;
    bool first = true;
    for (const auto& part : path) {
        const std::string s = part.string();
        const bool leading_dot = first && s == ".";
        first = false;
        if (s.empty() || (s == "." && !leading_dot)) continue;
        if (part == path.root_name() || part == path.root_directory()) {
            last.reset();
            continue;
        }
        if (s == "." || s == "..") {
            last.reset();
            continue;
        }
        last = s;
    }
    return last;
}

std::string_view file_stem(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

base::Result<std::string> sequence_number_from_path(const std::filesystem::path& path) {
    const auto name = final_name(path);
    if (!name) return base::Error("Couldn't determine asset file name");
    const std::string_view stem = file_stem(*name);
    if (!base::is_valid_utf8(stem)) return base::Error("Asset file name not unicode");
    if (stem.size() != 8) return base::Error("Incorrect filename size");
    // A continuation byte at 4 means the cut would split a character.
    if ((static_cast<unsigned char>(stem[4]) & 0xC0) == 0x80) {
        return base::Error("Sequence number is not at a character boundary");
    }
    return std::string(stem.substr(4));
}

}  // namespace tavo::ml
