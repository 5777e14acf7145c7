/*
 * Builds the inputs of the update tests in memory and on disk: signed manifests, installation
 * folders and packages. libsodium supplies keys, signatures, digests and base64, and libarchive
 * writes the packages. A label is written into the files of an installation or package, so a test
 * can tell after an install which files came from where. The folder layout made on disk and the
 * entries made for a package must stay in step, because installing replaces one with the other.
 */
#include "desktop/services/tests/ota_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop::testing {

namespace fs = std::filesystem;

TestReleaseKey::TestReleaseKey() {
    // libsodium must be initialised before keys are made. sodium_init returns 1 when that has
    // already happened, so only a negative value is a failure and a test may create several keys.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(public_key.data(), secret_key.data());
}

std::string TestReleaseKey::public_hex() const {
    std::string hex(64, '0');
    // 32 bytes give 64 digits, and sodium_bin2hex also writes a terminating zero. The extra one in
    // the length lets it fall on the string's own terminator.
    sodium_bin2hex(hex.data(), hex.size() + 1, public_key.data(), public_key.size());
    return hex;
}

nlohmann::ordered_json TestReleaseKey::sign(const std::string& payload) const {
    std::string signature(crypto_sign_BYTES, '\0');
    // Detached means that the signature does not contain the payload. Its length is constant, so
    // the output length is not requested.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         secret_key.data());
    return {{"payload", base64(payload)}, {"signature", base64(signature)}};
}

std::string base64(const std::string& bytes) {
    // The macro counts the terminating zero: 3 bytes need 4 characters and give 5. The resize
    // below drops that zero, which would otherwise become part of the JSON text. This variant pads
    // with "=", so 64 signature bytes become 88 characters.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex(64, '0');
    sodium_bin2hex(hex.data(), hex.size() + 1, sum, sizeof sum);
    return hex;
}

nlohmann::ordered_json manifest_payload(const std::string& version, const std::string& update_base,
                                        const std::string& engine_sha256) {
    // The digests and sizes are made up and differ between the packages, so 150 or 900 in an
    // answer shows which one was chosen. A test that downloads a package has to put in the real
    // values before signing.
    return {
        {"format", "tavo-raw-ota-v1"},
        {"product", "tavo-raw"},
        {"version", version},
        {"pubDate", "2026-12-01T00:00:00Z"},
        {"notes", "Ghi chú"},
        {"target", "linux-x86_64"},
        {"engineSha256", engine_sha256},
        {"appPackage",
         {{"url", update_base + "thin.tar.gz"}, {"sha256", std::string(64, 'a')}, {"size", 150}}},
        {"fullPackage",
         {{"url", update_base + "full.tar.gz"}, {"sha256", std::string(64, 'b')}, {"size", 900}}}};
}

void make_installation(const fs::path& root, const std::string& label, bool with_runtime) {
    write_file(root / "bin" / "tavo-raw", "#!/bin/sh\n# " + label + "\n");
    // Tests check the owner's execute bit after an install, so the programs need it from the
    // start.
    fs::permissions(root / "bin" / "tavo-raw", fs::perms(0755));
    write_file(root / "share" / "tavo-raw" / "bundle.json", "{\"label\":\"" + label + "\"}");
    const fs::path engine = root / "lib" / "tavo-raw" / "revera-engine";
    write_file(engine / "tavo-revera-engine", "engine " + label);
    fs::permissions(engine / "tavo-revera-engine", fs::perms(0755));
    // Without this file engine_fingerprint finds no complete engine and returns nothing.
    if (with_runtime) write_file(engine / "libonnxruntime.so.1", "runtime " + label);
    write_file(engine / "manifest.json", "{}");
}

std::string make_package(const std::vector<PackageEntry>& entries) {
    // The finished archive has to fit into these 4 MiB (1 << 22 bytes); a test with larger
    // contents needs a larger buffer.
    std::vector<char> buffer(1 << 22);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const PackageEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case PackageEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The tar header carries the size and is written before the data, so the size must
                // be set first.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case PackageEntry::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                // Replaces the entry's mode, whose default 0644 would make a folder that cannot be
                // entered.
                archive_entry_set_perm(entry, 0755);
                break;
            case PackageEntry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case PackageEntry::Hardlink:
                // In a tar archive a hard link is an ordinary file entry that names its target and
                // carries no data.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == PackageEntry::File && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes out what the compressor still holds. `used` is complete only after this, so
    // the result is copied last.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

std::vector<PackageEntry> installation_entries(const std::string& label, bool thin) {
    // The order matters to callers: one install test removes the program by its position, the
    // second entry. The link "current" points to its neighbour, so each package also carries a
    // link that must be accepted.
    std::vector<PackageEntry> out = {
        {"./tavo-raw/", "", PackageEntry::Folder},
        {"./tavo-raw/bin/tavo-raw", "#!/bin/sh\n# " + label + "\n", PackageEntry::File, "", 0755},
        {"./tavo-raw/share/tavo-raw/bundle.json", "{\"label\":\"" + label + "\"}"},
        {"./tavo-raw/share/tavo-raw/current", "", PackageEntry::Symlink, "bundle.json"},
    };
    // A thin package leaves the engine out; the installer takes it from the running installation.
    if (!thin) {
        out.push_back({"./tavo-raw/lib/tavo-raw/revera-engine/tavo-revera-engine",
                       "engine " + label, PackageEntry::File, "", 0755});
        out.push_back(
            {"./tavo-raw/lib/tavo-raw/revera-engine/libonnxruntime.so.1", "runtime " + label});
        out.push_back({"./tavo-raw/lib/tavo-raw/revera-engine/manifest.json", "{}"});
    }
    return out;
}

}  // namespace tavo::desktop::testing
