// Build-time tool: turns the built front-end folder into a C++ source holding each file
// as a brotli stream, keyed by its URL path, with the SHA-256 digest of each script.
//   embed_assets <dist folder> <output .cpp>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
    std::size_t size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                              &size, reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE)
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_base64(const std::string& plain) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    std::string b64(sodium_base64_encoded_len(sizeof digest, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), digest, sizeof digest,
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.find('\0'));
    return b64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || sodium_init() < 0) {
        std::cerr << "usage: embed_assets <dist folder> <output.cpp>\n";
        return 2;
    }
    const fs::path dist = argv[1];
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::cerr << "embed_assets: no files in " << dist << "\n";
        return 1;
    }

    std::string out =
        "// Generated from the built front-end; do not edit.\n"
        "#include \"desktop/window/app_context.hpp\"\n\n"
        "namespace tavo::desktop {\nnamespace {\n";
    std::string table;
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string plain = read_all(files[i]);
        const std::string stored = compress(plain);
        out += "const unsigned char k" + std::to_string(i) + "[] = {";
        for (std::size_t j = 0; j < stored.size(); ++j) {
            if (j % 24 == 0) out += "\n";
            out += std::to_string(static_cast<unsigned char>(stored[j])) + ",";
        }
        out += "};\n";
        const std::string key = "/" + fs::relative(files[i], dist).generic_string();
        table += "        {\"" + key + "\", {k" + std::to_string(i) + ", sizeof k" +
                 std::to_string(i) + "}, " + std::to_string(plain.size()) + "},\n";
        const auto ext = files[i].extension();
        if (ext == ".js" || ext == ".mjs")
            hashes.push_back("'sha256-" + sha256_base64(plain) + "'");
    }
    out +=
        "}  // namespace\n\nconst std::vector<StoredAsset>& stored_assets() {\n"
        "    static const std::vector<StoredAsset> assets = {\n" +
        table + "    };\n    return assets;\n}\n\n";
    out +=
        "const std::vector<std::string>& script_hashes() {\n    static const "
        "std::vector<std::string> hashes = {";
    for (const auto& h : hashes) out += "\"" + h + "\", ";
    out += "};\n    return hashes;\n}\n\n}  // namespace tavo::desktop\n";

    const fs::path target = argv[2];
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << out;
    return 0;
}
