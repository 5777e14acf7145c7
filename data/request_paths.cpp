#include "data/request_paths.hpp"

#include "base/utf8.hpp"

namespace tavo::data::detail {

std::optional<std::string> checked_request_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    // A NUL would cut the path the system calls see; control and format characters are no
    // part of a name anyone chose, and bidirectional ones make it read as another.
    if (base::first_control_or_format_char(path)) return std::nullopt;
    std::string out;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        const std::string_view part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        out += '/';
        out.append(part);
    }
    // push_back, not `out = "/"`: some compilers at -O2 misread that assignment's copy as
    // overlapping (-Wrestrict, GCC bug 105329).
    if (out.empty()) out.push_back('/');
    return out;
}

bool path_within(std::string_view inner, std::string_view outer) {
    if (outer == "/") return true;
    if (inner.size() < outer.size() || inner.substr(0, outer.size()) != outer) return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

}  // namespace tavo::data::detail
