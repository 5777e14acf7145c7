#pragma once
// Where the DNG Converter lives and how the engine reaches it: the install layout, the
// release this process installs, and the service handle that makes sure the converter is
// installed before it is used. Concurrent callers share one installer run.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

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

// What a successful installation leaves: optionally a background copy of the converter
// (a folder laid out like the install folder) for conversions that run beside the
// interactive ones.
struct DngConverterInstallation {
    std::optional<std::filesystem::path> background_copy;
};

// Brings the converter into its install folder, or finds it there already.
class DngConverterInstaller {
  public:
    virtual ~DngConverterInstaller() = default;
    virtual boost::asio::awaitable<base::Result<DngConverterInstallation>> install(
        const std::filesystem::path& install_dir, const DngConverterRelease& release) = 0;
    // Why the converter can never be installed here (the platform has no release of it
    // and none is in place), or nothing when an installation may work. Installing then
    // fails for that reason every time; callers that merely prepare may skip it.
    virtual std::optional<std::string> known_absence(const std::filesystem::path& /*install_dir*/,
                                                     const DngConverterRelease& /*release*/) const {
        return std::nullopt;
    }
};

// The installer of this platform.
std::shared_ptr<DngConverterInstaller> platform_dng_converter_installer();

namespace detail {
struct DngConverterInstallState;
std::shared_ptr<DngConverterInstallState> new_install_state(
    std::shared_ptr<DngConverterInstaller> installer);
}  // namespace detail

// The handle the edit environment carries. Copies share one installation state.
struct DngConverterService {
    std::filesystem::path install_dir;
    std::filesystem::path program;
    std::uint64_t batch_size = 5;
    std::shared_ptr<detail::DngConverterInstallState> installation =
        detail::new_install_state(platform_dng_converter_installer());

    // Replaces the installer (a fresh installation state, shared by later copies).
    void set_installer(std::shared_ptr<DngConverterInstaller> installer);

    // Makes sure the converter is installed, then returns the program to run: the
    // background copy's program when an installation recorded one, else `program`.
    // When no installation runs, this call runs the installer and stores its outcome;
    // when one runs, it waits for it and takes that outcome. A failed installation is
    // "Failed to download DNG Converter" with the installer's error as its cause, and
    // is not remembered as final: the next call runs the installer again.
    [[nodiscard]] boost::asio::awaitable<base::Result<std::filesystem::path>> dng_converter_path()
        const;
    // The installer's known absence of the converter on this platform, if any.
    [[nodiscard]] std::optional<std::string> known_absence() const;
};

}  // namespace tavo::edit
