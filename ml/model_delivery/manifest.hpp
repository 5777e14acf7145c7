#pragma once
// The model manifest shipped beside the engine: which model files model delivery keeps
// in the userData models folder, where each is fetched from, and its size and SHA-256.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"

namespace tavo::ml::model_delivery {

// One model file to deliver. `id` names the registered model (and so the file name on
// disk); `path` is only ever joined to the artifacts base URL.
struct Component {
    std::string id;
    std::string path;
    std::string sha256;  // hexadecimal, any letter case
    std::uint64_t size = 0;
    friend bool operator==(const Component&, const Component&) = default;
};

struct Manifest {
    std::string version;  // only logged
    std::string platform;
    std::vector<Component> components;  // in verification and download order

    // Reads and checks the manifest at `path` against this build's platform string.
    // Errors: "Failed to read manifest at {}" over the system's error, "Failed to parse
    // manifest at {}" over the reader's error, or the platform mismatch.
    static base::Result<Manifest> load(const std::filesystem::path& path,
                                       std::string_view expected_platform);
};

// "{message} (os error {code})", the form every file-system error of model delivery takes.
base::Error os_error(const std::error_code& ec);
// The whole file, or the system's error (its number in `error_number` when given).
base::Result<std::string> read_whole_file(const std::filesystem::path& path,
                                          int* error_number = nullptr);

// The manifest document in `text`: one object with `version`, `platform` and
// `components`, each required once and of its type; other members are ignored. A key
// given twice anywhere, a missing key, a wrong type or a `size` that is not a
// non-negative integer (no fraction, no exponent) makes it invalid.
base::Result<Manifest> parse_manifest(std::string_view text);

// The base URL without its trailing slashes, one slash, then the path without its
// leading slashes. Nothing else is changed.
std::string download_url(std::string_view base_url, std::string_view path);

}  // namespace tavo::ml::model_delivery
