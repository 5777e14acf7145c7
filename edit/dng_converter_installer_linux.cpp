// The DNG Converter installer on Linux. The converter is published for macOS and Windows
// only, so there is nothing to download here: an installation already in place is used
// as it is, and otherwise the installation fails with a reason the user can act on.

#include <system_error>

#include <fmt/format.h>

#include "edit/dng_converter.hpp"

namespace tavo::edit {
namespace {

class LinuxDngConverterInstaller final : public DngConverterInstaller {
  public:
    boost::asio::awaitable<base::Result<DngConverterInstallation>> install(
        const std::filesystem::path& install_dir, const DngConverterRelease& release) override {
        std::error_code ec;
        if (std::filesystem::is_regular_file(dng_converter_executable(install_dir), ec)) {
            co_return DngConverterInstallation{};
        }
        if (auto absent = known_absence(install_dir, release)) co_return base::Error(*absent);
        co_return base::Error("downloading the DNG Converter is not supported on Linux");
    }

    std::optional<std::string> known_absence(const std::filesystem::path& install_dir,
                                             const DngConverterRelease& release) const override {
        std::error_code ec;
        if (std::filesystem::is_regular_file(dng_converter_executable(install_dir), ec)) {
            return std::nullopt;
        }
        if (release.download_url.empty() || release.sha256.empty()) {
            // Without a published release and its checksum nothing may be fetched or run.
            return fmt::format(
                "no DNG Converter release is published for Linux, and none is installed in {}",
                install_dir.string());
        }
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<DngConverterInstaller> platform_dng_converter_installer() {
    static const auto installer = std::make_shared<LinuxDngConverterInstaller>();
    return installer;
}

}  // namespace tavo::edit
