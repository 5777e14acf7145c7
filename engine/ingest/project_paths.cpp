/*
 * Places a path below a folder in two passes: by spelling alone, without touching the disk, and
 * only if that gives nothing, by the canonical forms of both. The same component comparison serves
 * both passes.
 */
#include "engine/ingest/project_paths.hpp"

#include <system_error>
#include <vector>

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;

// The path's components without empty and "." ones; nothing when a ".." is among them.
std::optional<std::vector<fs::path>> plain_components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path) {
        const auto& text = part.native();
        if (text.empty() || text == ".") continue;
        if (text == "..") return std::nullopt;
        out.push_back(part);
    }
    return out;
}

std::optional<fs::path> lexically_under(const fs::path& path, const fs::path& folder) {
    const auto parts = plain_components(path);
    const auto base = plain_components(folder);
    if (!parts || !base || base->size() > parts->size()) return std::nullopt;
    // The path "/p/./a//b" under "/p/" compares "/" and "p", then leaves "a/b" as the rest.
    for (std::size_t i = 0; i < base->size(); ++i)
        if ((*base)[i].native() != (*parts)[i].native()) return std::nullopt;
    fs::path rest;
    for (std::size_t i = base->size(); i < parts->size(); ++i) rest /= (*parts)[i];
    return rest;
}

}  // namespace

std::optional<fs::path> relative_to_project(const fs::path& path, const fs::path& folder) {
    // The folder itself gives an engaged optional holding an empty path, so callers must test the
    // optional, not the path's emptiness.
    if (auto rest = lexically_under(path, folder)) return rest;
    std::error_code ec;
    const fs::path real_path = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    return lexically_under(real_path, real_folder);
}

}  // namespace tavo::engine::ingest
