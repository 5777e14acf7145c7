#include "edit/dng_converter.hpp"

namespace tavo::edit {

const DngConverterRelease& DngConverterRelease::current() {
    // The converter is published for macOS and Windows only; on this platform no
    // release is known, so the install folder stays empty and nothing is downloaded.
    static const DngConverterRelease release{"", "", "unavailable-on-linux"};
    return release;
}

std::filesystem::path dng_converter_executable(const std::filesystem::path& install_dir) {
    return install_dir / "Adobe DNG Converter.app" / "Contents" / "MacOS" / "Adobe DNG Converter";
}

}  // namespace tavo::edit
