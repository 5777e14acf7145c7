/*
 * Sorts each known manifest component into resolved, to be downloaded, or not obtainable by
 * download, and gathers the fingerprints that let the next pass skip hashing. For each one
 * verify_all looks up the registered model, searches the model folders, tries the cached
 * fingerprint, and reads and hashes the file only if that does not settle it. A problem with one
 * component becomes its outcome and a log line, so the others are still checked. The caller passes
 * the old cache in and gets a new one back; the old one is not changed.
 */
#include "ml/model_delivery/verifier.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sodium/core.h>

#include <cerrno>
#include <mutex>

#include "base/log.hpp"

namespace tavo::ml::model_delivery {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::model_delivery::verifier";
constexpr const char* kDeliveryTarget = "tavo_revera_engin::model_delivery";
constexpr std::size_t kReadBlock = 65536;

// Reads errno at the moment of the call, so it must come directly after the failed system call,
// with nothing between that could set errno again.
base::Error verifier_os_error() {
    return os_error(std::error_code(errno, std::generic_category()));
}

// Changes only A to Z, whatever the locale, and leaves other bytes alone: "3FA9" becomes "3fa9".
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// An empty platform list means every platform, the same rule resolve_model_path follows. The two
// must agree, or a file would be fetched that the search then refuses to find.
bool deliverable_by_download(const AiModel& model) {
    if (model.delivery != ModelDelivery::Downloaded) return false;
    if (model.platforms.empty()) return true;
    for (const auto code : model.platforms) {
        if (code == kThisPlatformCode) return true;
    }
    return false;
}

// Meaningful only after deliverable_by_download said no. Delivery is tested first, so a bundled
// model that is also not built for this platform gets the first reason.
std::string not_deliverable_reason(const AiModel& model) {
    return model.delivery != ModelDelivery::Downloaded
               ? "it ships with the engine and is never looked for in the userData folder"
               : "it is not built for this platform";
}

// The file's digest read in 64 KiB blocks, with the size the open file reports; an
// error when it cannot be opened, queried or read.
struct Hashed {
    // False is a successful answer, not an error: the file could be queried but has another size,
    // and its content was not read.
    bool size_matches = false;
    std::string digest;  // empty when the size did not match
};
base::Result<Hashed> hash_if_size_matches(const std::filesystem::path& path,
                                          std::uint64_t expected_size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return verifier_os_error();
    // Closes the descriptor on every way out, including the early returns hidden in TAVO_TRY.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Asks the open descriptor, not the path, so the size and the bytes hashed belong to the same
    // file even if the path is replaced meanwhile.
    TAVO_TRY(const FileStat st, stat_fd(fd));
    if (st.size != expected_size) return Hashed{};
    Sha256 sha;
    std::vector<std::uint8_t> block(kReadBlock);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // The error is built before `closer` runs, so closing cannot change the errno it
            // reports.
            return verifier_os_error();
        }
        sha.update(block.data(), static_cast<std::size_t>(n));
    }
    return Hashed{true, hex_digest(sha.finish())};
}

}  // namespace

Sha256::Sha256() {
    // Objects may be created on several threads at once; the flag lets one of them initialise the
    // library while the rest wait.
    static std::once_flag once;
    // Hashing needs no random source, so an initialisation failure does not concern it.
    std::call_once(once, [] { [[maybe_unused]] const int rc = sodium_init(); });
    crypto_hash_sha256_init(&state_);
}

void Sha256::update(const void* data, std::size_t size) {
    crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size);
}

// Ends the computation: libsodium's state must not be updated or finished again afterwards, so
// each digest needs a new object.
std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256_final(&state_, out.data());
    return out;
}

std::string hex_digest(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const auto b : digest) {
        // High half first: the byte 0xa5 becomes "a5", and 32 bytes fill the 64 characters
        // reserved.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

bool digest_matches(std::string_view computed, std::string_view expected) {
    return computed.size() == expected.size() && lower_ascii(computed) == lower_ascii(expected);
}

// The destination does not depend on where a faulty copy was found; even one in the override or
// workspace folder leads to a download into `user_data_dir`.
PendingDownload pending_download(const Component& component, const AiModel& model,
                                 const std::filesystem::path& user_data_dir) {
    return PendingDownload{component.id, component.sha256, component.path,
                           user_data_dir / model_file_name(model), component.size};
}

VerifyResult verify_all(const std::vector<Component>& components, const ModelDirs& dirs,
                        const std::filesystem::path& user_data_dir, const FingerprintCache& cache) {
    VerifyResult result;
    for (const auto& component : components) {
        const AiModel* model = AiModel::from_id(component.id);
        if (model == nullptr) {
            TAVO_WARN(kDeliveryTarget,
                      "Manifest references unknown component {} — skipping (no AiModel "
                      "registered)",
                      component.id);
            continue;
        }
        // Shared by the three ways a component can lack a good file: not found, unreadable, or
        // failing the check.
        auto needs_download = [&]() -> VerifyOutcome {
            if (!deliverable_by_download(*model)) {
                return NotDeliverable{component.id, not_deliverable_reason(*model)};
            }
            return NeedsDownload{pending_download(component, *model, user_data_dir)};
        };
        const auto path = resolve_model_path(dirs, *model);
        if (!path) {
            if (deliverable_by_download(*model)) {
                TAVO_DEBUG(kTarget, "Component {} not present — will download", component.id);
            }
            result.outcomes.push_back(needs_download());
            continue;
        }
        // The shortcut holds only for the same file (size and time to the nanosecond)
        // proved against the same size and digest the manifest asks for now.
        const auto before = stat_file(*path);
        if (before.ok()) {
            // Say the entry and the file both have size 1000 and equal times, but a new manifest
            // asks for 1200. The entry fails on component.size, hash_if_size_matches sees 1000
            // against 1200 and returns without reading, and the component is marked for download.
            const auto entry = cache.find(component.id);
            if (entry != cache.end() && entry->second.size == before->size &&
                entry->second.mtime == before->mtime && entry->second.size == component.size &&
                digest_matches(entry->second.sha256, component.sha256)) {
                result.outcomes.push_back(Resolved{component.id, *path});
                // The new cache starts empty, so an entry still in use has to be carried over;
                // entries of components that vanished or failed drop out this way.
                result.cache.insert(*entry);
                continue;
            }
        }
        auto hashed = hash_if_size_matches(*path, component.size);
        if (!hashed.ok()) {
            TAVO_WARN(kTarget, "Component {} verification failed at {}: {} — will redownload",
                      component.id, path->string(), hashed.error().message());
            result.outcomes.push_back(needs_download());
            continue;
        }
        if (!hashed->size_matches || !digest_matches(hashed->digest, component.sha256)) {
            TAVO_WARN(kTarget,
                      "Component {} present at {} but failed verification — will "
                      "redownload",
                      component.id, path->string());
            result.outcomes.push_back(needs_download());
            continue;
        }
        TAVO_DEBUG(kTarget, "Component {} resolved at {}", component.id, path->string());
        result.outcomes.push_back(Resolved{component.id, *path});
        // If this query fails the component stays resolved; it merely gets no entry and is hashed
        // again on the next pass.
        if (const auto after = stat_file(*path); after.ok()) {
            result.cache[component.id] =
                Fingerprint{after->size, after->mtime, lower_ascii(component.sha256)};
        }
    }
    return result;
}

}  // namespace tavo::ml::model_delivery
