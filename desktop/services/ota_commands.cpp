/*
 * Runs the update check: it fetches the release manifest for this target, has its signature
 * verified, decides whether the version is newer and which package fits, and answers with a JSON
 * record. The fetched document is an envelope of two base64 texts, and the manifest inside it is
 * parsed only after the signature over its decoded bytes has been verified with the release key.
 * Field rules come next, then the comparison of versions and engine digests with the running copy.
 * A newer manifest is kept in the shared OtaState under its mutex, and one that is not newer
 * clears it. The settings are process-wide and mutex-guarded, and are handed out as copies.
 */
#include "desktop/services/ota_commands.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "desktop/core/strict_json.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/services/account_state.hpp"
#include "desktop/services/app_bundle.hpp"
#include "desktop/services/release_trust_keys.hpp"
#include "desktop/services/update_http.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::mutex& ota_settings_mutex() {
    static std::mutex m;
    return m;
}

// Empty until set_ota_settings stores a value, and from then on it replaces the build's settings
// as a whole. The reference is to shared data, so use it only while holding ota_settings_mutex().
std::optional<OtaSettings>& ota_settings_override() {
    static std::optional<OtaSettings> s;
    return s;
}

// Accepts both letter cases, so a digest that passes here must be compared without regard to case,
// as select_ota_package does.
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// Standard, padded base64 with nothing else in it.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (sodium_init() < 0) return std::nullopt;
    // Three bytes for each four characters, plus three spare: an 88-character signature gets room
    // for 69 bytes and fills 64. The real length comes back from the decoder and trims the vector
    // below.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder stops at the first character that is not base64 and still
    // reports success. Comparing that pointer with the end of the text is what refuses trailing
    // characters such as a newline.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// Answers the fault's text, or none when every key is known. Refusing unknown keys keeps a
// misspelled optional field such as "appPackge" from passing as an absent package. With the keys
// "payload" and "sig" the text is: unknown field `sig`, expected one of `payload`, `signature`.
std::optional<std::string> only_known_keys(const json& record,
                                           std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : record.items()) {
        bool found = false;
        for (const std::string_view k : known) found = found || key == k;
        if (!found) {
            std::string expected;
            for (const std::string_view k : known)
                expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", k);
            return fmt::format("unknown field `{}`, expected one of {}", key, expected);
        }
    }
    return std::nullopt;
}

// The returned text is a fault; none means success, and that includes a package that is absent or
// null, where `out` stays as it was. Whether at least one package must exist is decided later, in
// verify_ota_manifest.
std::optional<std::string> read_package(const json& record, std::string_view name,
                                        std::optional<OtaPackage>& out) {
    const auto it = record.find(std::string(name));
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (!it->is_object())
        return fmt::format("`{}`: {}", name, json_field::invalid_type(*it, "struct OtaPackage"));
    if (auto fault = only_known_keys(*it, {"url", "sha256", "size"}))
        return fmt::format("`{}`: {}", name, *fault);
    OtaPackage p;
    if (auto f = json_field::text(*it, "url", true, p.url))
        return fmt::format("`{}`: {}", name, *f);
    if (auto f = json_field::text(*it, "sha256", true, p.sha256))
        return fmt::format("`{}`: {}", name, *f);
    // The full 64-bit range is read here; validate_ota_package applies the real limit, so an
    // oversized package is reported as a bad size and not as a bad field.
    if (auto f = json_field::unsigned_integer(*it, "size", UINT64_MAX, true, p.size))
        return fmt::format("`{}`: {}", name, *f);
    // Assigned only once all three fields were read, so `out` never holds half a package.
    out = std::move(p);
    return std::nullopt;
}

// Checks only the shape: known keys and field types. The values (format, product, target, digests,
// addresses) are judged by verify_ota_manifest. The callback fills `m` as it goes, and on a fault
// the partly filled record is dropped.
base::Result<OtaManifest> parse_manifest_payload(std::string_view text) {
    OtaManifest m;
    auto parsed = parse_state_json(
        text, JsonTopLevel::Record, [&m](const json& r) -> std::optional<std::string> {
            if (auto fault =
                    only_known_keys(r, {"format", "product", "version", "pubDate", "notes",
                                        "target", "engineSha256", "appPackage", "fullPackage"}))
                return fault;
            if (auto f = json_field::text(r, "format", true, m.format)) return f;
            if (auto f = json_field::text(r, "product", true, m.product)) return f;
            if (auto f = json_field::text(r, "version", true, m.version)) return f;
            if (auto f = json_field::text(r, "pubDate", true, m.pub_date)) return f;
            if (auto f = json_field::text(r, "notes", true, m.notes)) return f;
            if (auto f = json_field::text(r, "target", true, m.target)) return f;
            if (auto f = json_field::text(r, "engineSha256", true, m.engine_sha256)) return f;
            if (auto f = read_package(r, "appPackage", m.app_package)) return f;
            if (auto f = read_package(r, "fullPackage", m.full_package)) return f;
            return std::nullopt;
        });
    if (!parsed.ok()) return base::Error(parsed.error().message());
    return m;
}

// Has the same nine keys in the same order as the full answer at the end of check_for_update, so a
// reader finds every key in either case. A key added to one must be added to the other.
ordered_json no_update_result(const OtaSettings& settings) {
    return ordered_json{{"currentVersion", settings.current_version},
                        {"available", false},
                        {"version", nullptr},
                        {"pubDate", nullptr},
                        {"notes", nullptr},
                        {"downloadSize", nullptr},
                        {"packageKind", nullptr},
                        {"canInstall", false},
                        {"installBlockReason", nullptr}};
}

// Three outcomes: no key for an empty text, which check_for_update turns into "no update"; an
// error for a text that cannot be parsed; otherwise the key. The built-in text goes through
// release_trust_key(), any other text is parsed here.
base::Result<std::optional<ReleaseKey>> settings_key(const OtaSettings& settings) {
    if (settings.release_key_text.empty()) return std::optional<ReleaseKey>();
    if (settings.release_key_text == built_in_release_key_text()) return release_trust_key();
    auto key = parse_release_trust_key(settings.release_key_text);
    if (!key.ok()) return std::move(key).error();
    return std::optional<ReleaseKey>(*key);
}

}  // namespace

void set_ota_settings(OtaSettings settings) {
    std::lock_guard lock(ota_settings_mutex());
    ota_settings_override() = std::move(settings);
}

// Returns a copy, so a check in progress keeps its values when the settings are replaced
// meanwhile.
OtaSettings ota_settings() {
    std::lock_guard lock(ota_settings_mutex());
    if (ota_settings_override()) return *ota_settings_override();
    OtaSettings s;
    s.service_base_url = account_service_base_url();
    s.release_key_text = std::string(built_in_release_key_text());
    return s;
}

std::string update_base_url(std::string_view service_base_url) {
    return fmt::format("{}/v2/raw/updates/", service_base_url);
}

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    // One "v" is dropped, and only after the outer spaces are gone, so " v1.2.3" is read and
    // "vv1.2.3" is not.
    if (text.starts_with('v')) text.remove_prefix(1);
    std::array<std::uint64_t, 3> parts{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        std::string_view part = text.substr(0, dot);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        if (part.starts_with('+')) part.remove_prefix(1);
        // Catches "1..2", whose middle part is empty, and a part that was only "+".
        if (part.empty()) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so the value cannot wrap round to a small number. With
            // 1844674407370955161 read so far, a digit 5 still fits (it gives the 64-bit maximum)
            // and a digit 6 is refused.
            if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        parts[i] = value;
    }
    return VersionTriple{parts[0], parts[1], parts[2]};
}

base::Result<void> validate_ota_package(const OtaPackage& package, std::string_view key,
                                        std::string_view update_base) {
    // The base ends in "/", so an address whose host or folder merely begins with the same text
    // does not match.
    if (!package.url.starts_with(update_base))
        return base::Error(fmt::format("{}: untrusted download URL", key));
    // A ".." could lead out of the update folder although the prefix matches, and a query or
    // fragment would make the address more than a plain file path.
    if (package.url.find("..") != std::string::npos ||
        package.url.find_first_of("?#") != std::string::npos)
        return base::Error(fmt::format("{}: invalid download URL characters", key));
    if (!is_hex64(package.sha256)) return base::Error(fmt::format("{}: invalid sha256", key));
    // The limit itself is allowed: 4294967296 bytes pass, one more does not.
    if (package.size == 0 || package.size > kPackageSizeLimit)
        return base::Error(fmt::format("{}: invalid package size", key));
    return base::ok();
}

base::Result<OtaManifest> verify_ota_manifest(std::string_view payload_base64,
                                              std::string_view signature_base64,
                                              const std::uint8_t* key,
                                              std::string_view expected_target,
                                              std::string_view update_base) {
    const auto payload = decode_base64(payload_base64);
    if (!payload) return base::Error("invalid payload base64");
    const auto signature = decode_base64(signature_base64);
    if (!signature) return base::Error("invalid signature base64");
    // The verification call takes no signature length and reads crypto_sign_BYTES bytes, so a
    // shorter buffer would be read past its end.
    if (signature->size() != crypto_sign_BYTES) return base::Error("invalid signature length");
    // libsodium's verification is the strict form: a canonical scalar, and neither the
    // signature's point nor the key of small order.
    if (crypto_sign_verify_detached(signature->data(), payload->data(), payload->size(), key) != 0)
        return base::Error("manifest signature verification failed");
    // Parses the very bytes the signature covers. Keep this after the verification, so that no
    // field of an unsigned payload is ever interpreted.
    auto manifest = parse_manifest_payload(
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!manifest.ok())
        return base::Error(fmt::format("invalid manifest JSON: {}", manifest.error().message()));
    const OtaManifest& m = *manifest;
    if (m.format != "tavo-raw-ota-v1")
        return base::Error(fmt::format("unsupported manifest format: {}", m.format));
    if (m.product != "tavo-raw") return base::Error(fmt::format("wrong product: {}", m.product));
    if (!parse_version_triple(m.version))
        return base::Error(fmt::format("invalid version: {}", m.version));
    // The signature proves who issued the manifest, not for which platform; this refuses a genuine
    // manifest of another target.
    if (m.target != expected_target)
        return base::Error(
            fmt::format("manifest target {} does not match {}", m.target, expected_target));
    if (!is_hex64(m.engine_sha256)) return base::Error("invalid engineSha256 in manifest");
    if (!m.app_package && !m.full_package)
        return base::Error("manifest has no downloadable package");
    if (m.app_package)
        TAVO_TRY_VOID(validate_ota_package(*m.app_package, "appPackage", update_base));
    if (m.full_package)
        TAVO_TRY_VOID(validate_ota_package(*m.full_package, "fullPackage", update_base));
    return manifest;
}

// The pair is (payload, signature), both still base64 and unverified. Pass it to
// verify_ota_manifest before using anything in it.
base::Result<std::pair<std::string, std::string>> parse_signed_ota_manifest(std::string_view body) {
    std::pair<std::string, std::string> out;
    auto parsed = parse_state_json(
        body, JsonTopLevel::Record, [&out](const json& r) -> std::optional<std::string> {
            if (auto fault = only_known_keys(r, {"payload", "signature"})) return fault;
            if (auto f = json_field::text(r, "payload", true, out.first)) return f;
            if (auto f = json_field::text(r, "signature", true, out.second)) return f;
            return std::nullopt;
        });
    if (!parsed.ok()) return base::Error(parsed.error().message());
    return out;
}

std::optional<std::string> engine_fingerprint(const fs::path& bundle) {
    crypto_hash_sha256_state digest;
    if (sodium_init() < 0) return std::nullopt;
    crypto_hash_sha256_init(&digest);
    std::vector<unsigned char> chunk(131072);
    const fs::path folder = bundle_engine_folder(bundle);
    // The list's order is part of the digest: the same files in another order give another
    // fingerprint, which would no longer match the manifest's engineSha256.
    for (const std::string_view name : kEngineFingerprintFiles) {
        const int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        crypto_hash_sha256_update(&digest, reinterpret_cast<const unsigned char*>(name.data()),
                                  name.size());
        // The zero byte marks where the name ends, so that characters cannot move between name and
        // content without changing the digest.
        const unsigned char zero = 0;
        crypto_hash_sha256_update(&digest, &zero, 1);
        for (;;) {
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            // A read interrupted by a signal has delivered nothing, so it is repeated; any other
            // failure gives up the whole fingerprint, since a digest over part of a file would be
            // meaningless.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return std::nullopt;
            }
            if (n == 0) break;
            crypto_hash_sha256_update(&digest, chunk.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256_final(&digest, out.data());
    std::string hex(64, '0');
    // Writes 64 digits and a closing zero, hence the size plus one; the zero falls on the string's
    // own terminator.
    sodium_bin2hex(hex.data(), hex.size() + 1, out.data(), out.size());
    return hex;
}

std::optional<std::pair<std::string, OtaPackage>> select_ota_package(
    const OtaManifest& manifest, const std::optional<fs::path>& bundle) {
    // The engine files are hashed only when a thin package could be used at all. An unreadable
    // engine file counts as a mismatch and leads to the full package, because a thin one is
    // completed with the running engine.
    if (bundle && manifest.app_package) {
        const auto fingerprint = engine_fingerprint(*bundle);
        if (fingerprint && equals_ascii_icase(*fingerprint, manifest.engine_sha256))
            return std::pair<std::string, OtaPackage>("thin", *manifest.app_package);
    }
    if (manifest.full_package)
        return std::pair<std::string, OtaPackage>("full", *manifest.full_package);
    return std::nullopt;
}

base::Result<ordered_json> check_for_update(OtaState& state, const OtaSettings& settings) {
    // A build that names no service or no release key has nothing it could trust.
    TAVO_TRY(std::optional<ReleaseKey> key, settings_key(settings));
    if (settings.service_base_url.empty() || !key) return no_update_result(settings);
    if (!is_trusted_account_url(settings.service_base_url))
        return base::Error("UPDATE_UNREACHABLE: the update service address is not https");

    const std::string base = update_base_url(settings.service_base_url);
    HttpRequest request;
    request.url = fmt::format("{}{}/latest.json", base, kUpdateTarget);
    request.total_limit = settings.check_limit;
    std::string body;
    bool too_large = false;
    HttpStream stream;
    stream.on_status = [](long status) { return status >= 200 && status <= 299; };
    // The limit is tested before the chunk is added, so the body never grows past 65536 bytes; a
    // body of exactly that size is accepted. `too_large` records why the transfer was stopped.
    stream.on_chunk = [&](std::string_view chunk) {
        if (body.size() + chunk.size() > kManifestByteLimit) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    const HttpOutcome outcome = http_exchange(request, stream);
    if (outcome.failure == HttpFailure::Send)
        return base::Error(fmt::format("UPDATE_UNREACHABLE: {}", outcome.error));
    // No manifest published for this target: nothing newer, never an error.
    if (outcome.status == 404) return no_update_result(settings);
    if (outcome.status < 200 || outcome.status > 299)
        return base::Error(fmt::format("UPDATE_HTTP_{}", outcome.status));
    // Asked before the general failure, so a transfer stopped by the size limit is answered with
    // this text whatever failure the exchange reports for it.
    if (too_large) return base::Error("Manifest exceeds 64 KB limit");
    if (outcome.failure != HttpFailure::None) return base::Error(outcome.error);

    auto signed_manifest = parse_signed_ota_manifest(body);
    if (!signed_manifest.ok())
        return base::Error(
            fmt::format("Malformed manifest: {}", signed_manifest.error().message()));
    TAVO_TRY(OtaManifest manifest,
             verify_ota_manifest(signed_manifest->first, signed_manifest->second, key->data(),
                                 kUpdateTarget, base));

    const auto current = parse_version_triple(settings.current_version);
    const auto offered = parse_version_triple(manifest.version);
    // Only a strictly greater version counts, compared as numbers: 2.10.0 is newer than 2.9.0, and
    // 2.2.0 is not newer than itself. A current version that cannot be parsed yields no update
    // instead of an error.
    const bool available = current && offered && *offered > *current;
    const auto bundle = find_app_bundle(settings.executable);
    if (bundle) remove_stale_update_folders(*bundle);
    const auto package = select_ota_package(manifest, bundle);

    // The first obstacle found is the one reported: no application bundle, then a blocked install
    // location, then no fitting package. When nothing newer exists, the location is not probed and
    // no reason is given.
    bool can_install = false;
    std::optional<std::string> reason;
    if (available) {
        if (!bundle) {
            reason = "not_bundled";
        } else if (const auto blocked = probe_install_location(*bundle)) {
            reason = std::string(*blocked);
        } else if (package) {
            can_install = true;
        } else {
            reason = "no_compatible_package";
        }
    }

    {
        // The manifest is stored even when it cannot be installed here, so its presence means
        // "newer" and not "installable". The lock is taken only now, after the network and hashing
        // work, so others do not wait for those.
        std::lock_guard lock(state.mutex);
        if (available) {
            state.manifest = manifest;
        } else {
            state.manifest.reset();
        }
    }

    ordered_json result = ordered_json::object();
    result["currentVersion"] = settings.current_version;
    result["available"] = available;
    result["version"] = manifest.version;
    result["pubDate"] = manifest.pub_date;
    result["notes"] = manifest.notes;
    // Version, notes and package are filled in from the verified manifest even when it is not
    // newer; `available` is what tells the two cases apart.
    result["downloadSize"] = package ? ordered_json(package->second.size) : ordered_json(nullptr);
    result["packageKind"] = package ? ordered_json(package->first) : ordered_json(nullptr);
    result["canInstall"] = can_install;
    result["installBlockReason"] = reason ? ordered_json(*reason) : ordered_json(nullptr);
    return result;
}

}  // namespace tavo::desktop
