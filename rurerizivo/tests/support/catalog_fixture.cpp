#include "rurerizivo/tests/support/catalog_fixture.hpp"

#include <sqlite3.h>
#include <sys/wait.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace tavo::rurerizivo::testing {

std::filesystem::path load_small_catalog(const std::filesystem::path& target) {
    const std::string command = std::string(TAVO_SQLITE3_SHELL) + " '" + target.string() +
                                "' < '" TAVO_TEST_DATA_DIR "/rurerizivo/small_catalog.sql'";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the sqlite3 shell could not load the catalog: " + command);
    }
    return target;
}

void run_sql(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path.string());
    }
    // The catalog may be read at the same moment by the code under test (a job polling it),
    // as the catalog editor's own writes meet the engine's reads: wait for the reader.
    sqlite3_busy_timeout(db, 10000);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string error = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + error + ": " + sql);
}

std::string tavo_core_ids_blob_sql(const std::string& image_id, const std::string& style_id) {
    const std::string text =
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
        R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" )"
        R"(xmlns:tavo_core="http://ns.tavoraw.com/tavo_core/1.0/" )" +
        fmt::format(R"(tavo_core:ImageId="{}" tavo_core:StyleId="{}")", image_id, style_id) +
        "/></rdf:RDF></x:xmpmeta>";
    uLongf size = compressBound(text.size());
    std::vector<std::uint8_t> bytes(4 + size);
    compress2(bytes.data() + 4, &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
    bytes.resize(4 + size);
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    std::string hex = "X'";
    for (auto b : bytes) hex += fmt::format("{:02X}", b);
    return hex + "'";
}

}  // namespace tavo::rurerizivo::testing
