#pragma once
// What the update tests build for themselves: a release key pair made in the test, signed
// manifests, an installation folder laid out as a real one, and update packages written
// with libarchive.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavo::desktop::testing {

struct TestReleaseKey {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
    TestReleaseKey();
    [[nodiscard]] std::string public_hex() const;
    // {"payload", "signature"} for the payload bytes as they stand.
    [[nodiscard]] nlohmann::ordered_json sign(const std::string& payload) const;
};

std::string base64(const std::string& bytes);
std::string sha256_hex(const std::string& bytes);

// A manifest payload for `version` with packages below `update_base`.
nlohmann::ordered_json manifest_payload(const std::string& version, const std::string& update_base,
                                        const std::string& engine_sha256);

// An installation at `root`: bin/tavo-raw, the marker and an engine folder holding the
// three fingerprinted files (unless `with_runtime` is false: no libonnxruntime.so.1).
void make_installation(const std::filesystem::path& root, const std::string& label,
                       bool with_runtime = true);

struct PackageEntry {
    enum Kind { File, Folder, Symlink, Hardlink };
    PackageEntry(std::string name_, std::string content_ = {}, Kind kind_ = File,
                 std::string link_ = {}, int mode_ = 0644)
        : name(std::move(name_)),
          content(std::move(content_)),
          kind(kind_),
          link(std::move(link_)),
          mode(mode_) {}
    std::string name;
    std::string content;  // regular files
    Kind kind = File;
    std::string link;  // link target
    int mode = 0644;
};
// A gzip-compressed tar archive of the entries, in order.
std::string make_package(const std::vector<PackageEntry>& entries);
// The entries of a new installation below the package root, `label` in its files; without
// its engine when `thin`.
std::vector<PackageEntry> installation_entries(const std::string& label, bool thin);

}  // namespace tavo::desktop::testing
