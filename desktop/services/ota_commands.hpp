#pragma once
// Signed self-updates: the update records, the fetch and verification of the signed
// release manifest, the decision whether a newer version is available and can be installed
// here, and the application-wide update state in which a verified manifest waits for the
// install (ota_installer.hpp). The manifest is served by the account service below
// `/v2/raw/updates/<target>/latest.json`; its payload must carry the release key's
// Ed25519 signature. A build without a service address or a release key has no updates:
// its check answers that nothing newer is available.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::desktop {

inline constexpr std::string_view kAppVersion = "2.2.0";
#if defined(__aarch64__)
inline constexpr std::string_view kUpdateTarget = "linux-aarch64";
#else
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
#endif
inline constexpr std::size_t kManifestByteLimit = 65536;
inline constexpr std::uint64_t kPackageSizeLimit = 4294967296ULL;  // 4 GiB
// The engine files whose digest is the engine fingerprint, in digest order: the program,
// the inference runtime it loads, and the engine's own manifest.
inline constexpr std::string_view kEngineFingerprintFiles[] = {
    "tavo-revera-engine", "libonnxruntime.so.1", "manifest.json"};

struct OtaPackage {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

struct OtaManifest {
    std::string format;
    std::string product;
    std::string version;
    std::string pub_date;
    std::string notes;
    std::string target;
    std::string engine_sha256;
    std::optional<OtaPackage> app_package;   // "thin": completed with the running engine
    std::optional<OtaPackage> full_package;  // "full": the whole application
};

struct OtaState {
    std::mutex mutex;
    std::optional<OtaManifest> manifest;  // the last manifest a check found newer
    std::atomic<bool> installing{false};
};

// Where updates come from and how the running copy is found. Tests point these at a
// service, a key and an installation of their own.
struct OtaSettings {
    std::string service_base_url;  // the account service, no trailing "/"; empty: none
    std::string release_key_text;  // 64 hex digits; empty: none
    std::optional<std::filesystem::path> executable;  // none: the running executable
    std::string current_version{kAppVersion};
    std::chrono::milliseconds check_limit{15000};
    std::chrono::milliseconds download_limit{600000};
    std::chrono::milliseconds progress_interval{120};
    // Starts the new copy, detached; none: the installed executable, in a session of its
    // own. Its failure is ignored.
    std::function<void(const std::filesystem::path& executable)> relaunch;
    // Moves a folder within its file system, answering 0 or an errno; none: rename(2).
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>
        rename_folder;
};

// The build's settings unless a test set others.
void set_ota_settings(OtaSettings settings);
OtaSettings ota_settings();

// The update base: the service address followed by "/v2/raw/updates/".
std::string update_base_url(std::string_view service_base_url);

struct VersionTriple {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};
// "1.2.3", "v1.2.3", " +1.2.3 "; none for anything else ("2.3", "2.3.0.1", "1..2").
std::optional<VersionTriple> parse_version_triple(std::string_view text);

// The package's checks against the update base; `key` ("appPackage" or "fullPackage")
// names it in the error text.
base::Result<void> validate_ota_package(const OtaPackage& package, std::string_view key,
                                        std::string_view update_base);
// Decodes and verifies a signed manifest's payload with `key` (32 bytes), then reads and
// checks the manifest. Pure.
base::Result<OtaManifest> verify_ota_manifest(std::string_view payload_base64,
                                              std::string_view signature_base64,
                                              const std::uint8_t* key,
                                              std::string_view expected_target,
                                              std::string_view update_base);
// Reads the document at the manifest address: {"payload", "signature"} and nothing else.
base::Result<std::pair<std::string, std::string>> parse_signed_ota_manifest(std::string_view body);

// 64 lower-case hex digits of SHA-256 over each engine file's name, a zero byte and its
// content; none when a file cannot be read.
std::optional<std::string> engine_fingerprint(const std::filesystem::path& bundle);
// ("thin", appPackage) when the running engine matches, else ("full", fullPackage), else none.
std::optional<std::pair<std::string, OtaPackage>> select_ota_package(
    const OtaManifest& manifest, const std::optional<std::filesystem::path>& bundle);

// The check: fetches, verifies and decides; updates `state` as the result says. Blocking
// (up to the check's time limit).
base::Result<nlohmann::ordered_json> check_for_update(OtaState& state, const OtaSettings& settings);

}  // namespace tavo::desktop
