/*
 * Builds photo folders on disk and turns walked paths into lists that tests can compare.
 */
#include "engine/scan/tests/tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace tavo::engine::scan::testing {

void write_file(const std::filesystem::path& path, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes(size, 'x');
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder gets 3 files per photo plus 2 extra, so 2 folders of 3 photos give 2 * (3 * 3 + 2) = 22
// files, in 100CANON and 101CANON. With no photos the 2 extra files are still written.
std::size_t write_shoot(const std::filesystem::path& root, std::size_t folders,
                        std::size_t photos) {
    std::size_t written = 0;
    for (std::size_t f = 0; f < folders; ++f) {
        const auto folder = root / fmt::format("{:03}CANON", 100 + f);
        for (std::size_t p = 0; p < photos; ++p) {
            const auto stem = fmt::format("IMG_{:04}", p);
            for (const char* ext : {".CR3", ".JPG", ".xmp"}) write_file(folder / (stem + ext));
            written += 3;
        }
        write_file(folder / "MVI_0001.MP4");
        write_file(folder / "._IMG_0000.CR3");
        written += 2;
    }
    return written;
}

std::vector<std::string> relative_sorted(const std::filesystem::path& root,
                                         const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    // Works on the text of the paths and follows no links; the root itself becomes ".".
    for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
    // The file system decides the order within a folder, so it is made fixed here.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tavo::engine::scan::testing
