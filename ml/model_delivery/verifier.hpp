#pragma once
// Deciding, for every manifest component, whether its model file is present and intact
// (by size and SHA-256, with the fingerprint shortcut), and what a download of the ones
// that are not needs.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sodium/crypto_hash_sha256.h>

#include "base/error.hpp"
#include "ml/model_delivery/fingerprint_cache.hpp"
#include "ml/model_delivery/manifest.hpp"
#include "ml/model_files.hpp"

namespace tavo::ml::model_delivery {

// Everything one download needs.
struct PendingDownload {
    std::string id;
    std::string sha256;                 // as the manifest wrote it
    std::string path;                   // joined to the artifacts base URL
    std::filesystem::path destination;  // always in the userData models folder
    std::uint64_t size = 0;
    friend bool operator==(const PendingDownload&, const PendingDownload&) = default;
};

struct Resolved {
    std::string id;
    std::filesystem::path path;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};
struct NeedsDownload {
    PendingDownload download;
    friend bool operator==(const NeedsDownload&, const NeedsDownload&) = default;
};
// A component that needs its file but that downloading cannot give: a model that ships
// with the engine (the search never looks in the userData folder for it) or one not
// built for this platform. Downloading it would fetch a file nothing ever reads, again
// on every pass.
struct NotDeliverable {
    std::string id;
    std::string reason;
    friend bool operator==(const NotDeliverable&, const NotDeliverable&) = default;
};
using VerifyOutcome = std::variant<Resolved, NeedsDownload, NotDeliverable>;

struct VerifyResult {
    std::vector<VerifyOutcome> outcomes;  // manifest order; unknown components have none
    FingerprintCache cache;               // only the components resolved in this run
};

// Verifies every component; never fails as a whole. Blocking (file system, hashing).
VerifyResult verify_all(const std::vector<Component>& components, const ModelDirs& dirs,
                        const std::filesystem::path& user_data_dir, const FingerprintCache& cache);

// Streaming SHA-256.
class Sha256 {
  public:
    Sha256();
    void update(const void* data, std::size_t size);
    std::array<std::uint8_t, 32> finish();

  private:
    crypto_hash_sha256_state state_{};
};

// 64 lower-case hexadecimal characters.
std::string hex_digest(const std::array<std::uint8_t, 32>& digest);
// ASCII letter case ignored; texts of different length differ.
bool digest_matches(std::string_view computed, std::string_view expected);

// The component's download into the userData models folder.
PendingDownload pending_download(const Component& component, const AiModel& model,
                                 const std::filesystem::path& user_data_dir);

}  // namespace tavo::ml::model_delivery
