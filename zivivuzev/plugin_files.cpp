/*
 * Presents the embedded plug-in files as a list of names and bytes, and condenses their bytes into
 * one MD5 text of 32 lower-case hex digits. Both the list and the hash of the full set are built
 * once, on first use.
 */
#include "zivivuzev/plugin_files.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "zivivuzev/plugin_files_data.hpp"

namespace tavo::zivivuzev {

std::span<const PluginFile> plugin_files() {
    // The vector is static because callers get only a span, which must not outlive it.
    static const std::vector<PluginFile> files = [] {
        std::vector<PluginFile> out;
        for (std::size_t i = 0; i < detail::kEmbeddedPluginFileCount; ++i) {
            const auto& f = detail::kEmbeddedPluginFiles[i];
            out.push_back({f.name, {reinterpret_cast<const char*>(f.bytes), f.size}});
        }
        return out;
    }();
    return files;
}

std::string plugin_hash(std::span<const PluginFile> files) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // MD5 over a few hundred kilobytes cannot fail short of memory exhaustion, which ends
    // the process anyway.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) std::abort();
    // Contents are hashed as one stream in list order, so another order changes the hash, while
    // names do not enter it.
    for (const auto& f : files) EVP_DigestUpdate(ctx.get(), f.bytes.data(), f.bytes.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

const std::string& plugin_hash() {
    static const std::string hash = plugin_hash(plugin_files());
    return hash;
}

}  // namespace tavo::zivivuzev
