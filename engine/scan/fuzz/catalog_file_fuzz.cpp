// Fuzz target: any bytes as what the catalog search takes from a drive: a file name and a
// catalog file's contents. The name's SQLite URI decodes back to the name (with runs of
// slashes made single) and holds no query or fragment of its own, so no name can change how
// the file is opened; the file,
// whatever it holds, opens or fails with a message, and is never written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/fuzz/scratch_dir.hpp"
#include "engine/scan/catalog.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The URI's path as SQLite reads it: percent escapes decoded, '?' or '#' ending it.
std::string decoded_path(std::string_view uri) {
    std::string out;
    for (std::size_t i = 5; i < uri.size(); ++i) {
        if (uri[i] == '?' || uri[i] == '#') std::abort();
        if (uri[i] != '%') {
            out += uri[i];
            continue;
        }
        if (i + 2 >= uri.size() || hex(uri[i + 1]) < 0 || hex(uri[i + 2]) < 0) std::abort();
        out += static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
        i += 2;
    }
    return out;
}

// The path the URI should name: the extended-length prefix dropped, slash runs made one.
std::string expected_path(std::string_view name) {
    if (name.size() >= 4 && name.substr(0, 4) == "\\\\?\\") name.remove_prefix(4);
    std::string out;
    for (const char c : name) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::scan;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view name = bytes.substr(0, bytes.find('\0'));
    const std::string uri = tavo::rurerizivo::lrcat_query::sqlite_file_uri(name);
    if (!uri.starts_with("file:") || decoded_path(uri) != expected_path(name)) std::abort();
    (void)is_catalog_candidate(std::filesystem::path(std::string(name)));

    const auto file = tavo::base::fuzz::scratch_dir() / "Photos.lrcat";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    (void)check_catalog_opens(file);
    if (std::filesystem::file_size(file) != size) std::abort();
    return 0;
}
