#pragma once
// A fresh folder of the test's own, removed with everything in it. Its name is unique
// (mkdtemp), so test binaries and whole suites that run at the same time never share or
// delete each other's files.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tavo::base::testing {

class TempDir {
  public:
    // Made under `under`, or under the system's temporary folder when it is empty.
    explicit TempDir(std::string_view prefix = "tavo-test", std::filesystem::path under = {}) {
        if (under.empty()) under = std::filesystem::temp_directory_path();
        std::string pattern = (under / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        // Tests compare it with resolved paths, so it is one itself.
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        // Folders a test made read-only must be writable again to be removed.
        namespace fs = std::filesystem;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

    // Writes a file directly inside the folder and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        const auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace tavo::base::testing
