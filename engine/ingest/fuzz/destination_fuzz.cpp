// Fuzz target: any bytes as the destination of a photo's file transfer inside a project
// folder that holds an ordinary folder, a hidden one, a catalog folder, a link to a folder
// inside and a link to the root of the file system. Text that does not start with "/" is
// taken below the project folder. A destination that passes lies inside the project folder
// once its links are resolved, and no part of it below the folder is hidden. The bytes
// are also split at the first new line into a transfer's source and destination: a path is
// always the same file as itself. A destination holding a NUL or a control character is
// always refused, with status 400.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fuzz/scratch_dir.hpp"
#include "engine/ingest/transfers.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& project_folder() {
    static const fs::path folder = [] {
        const auto root = tavo::base::fuzz::scratch_dir() / "project";
        fs::create_directories(root / "day 1");
        fs::create_directories(root / ".hidden");
        fs::create_directories(root / "Wedding.lrcat");
        fs::create_directory_symlink(root / "day 1", root / "inside");
        fs::create_directory_symlink("/", root / "outside");
        return fs::canonical(root);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::ingest;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& project = project_folder();

    std::string destination(text);
    if (destination.empty() || destination.front() != '/')
        destination = project.string() + "/" + destination;
    const auto checked = validate_destination(destination, project.string());
    // A NUL or any control character is refused with 400, whatever else the text says.
    const bool control = std::any_of(destination.begin(), destination.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
    });
    if (control && (checked.ok() || checked.error().status() != 400)) std::abort();
    if (!checked.ok()) {
        if (checked.error().message().empty()) std::abort();
        if (checked.error().status() != 400) std::abort();
    } else {
        std::error_code ec;
        const auto resolved = fs::weakly_canonical(destination, ec);
        if (!ec) {
            const auto below = resolved.lexically_relative(project);
            if (below.empty() || *below.begin() == "..") std::abort();
            for (const auto& part : below) {
                if (part.string().starts_with(".")) std::abort();
            }
        }
    }

    const auto newline = text.find('\n');
    const std::string source(text.substr(0, newline));
    if (!source.empty() && !same_file(source, source)) std::abort();
    return 0;
}
