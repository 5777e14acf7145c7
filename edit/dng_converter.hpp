#pragma once
// Where the DNG Converter lives and how the engine reaches it. Only the install layout
// and the service handle exist so far; downloading and running conversions join later.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavo::edit {

// The converter release this process installs: chosen once per process.
struct DngConverterRelease {
    std::string download_url;  // empty: no release is known for this platform
    std::string sha256;        // empty: no digest is known, so nothing may be run
    std::string folder_name;   // the install folder's name under "dng-converter"

    static const DngConverterRelease& current();
};

// The converter program inside an install folder.
std::filesystem::path dng_converter_executable(const std::filesystem::path& install_dir);

// The handle the edit environment carries.
struct DngConverterService {
    std::filesystem::path install_dir;
    std::filesystem::path program;
    std::uint64_t batch_size = 5;
};

}  // namespace tavo::edit
