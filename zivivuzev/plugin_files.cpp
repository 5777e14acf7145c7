#include "zivivuzev/plugin_files.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace tavo::zivivuzev {

const std::vector<PluginFile>& stored_plugin_files() {
    static const std::vector<PluginFile> files;
    return files;
}

Md5Digest plugin_files_digest(const std::vector<PluginFile>& files) {
    Md5Digest digest{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // MD5 over a few kilobytes cannot fail short of memory exhaustion, which ends the
    // process anyway.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) std::abort();
    for (const auto& f : files) {
        EVP_DigestUpdate(ctx.get(), f.name.data(), f.name.size());
        EVP_DigestUpdate(ctx.get(), f.bytes.data(), f.bytes.size());
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return digest;
}

}  // namespace tavo::zivivuzev
