#include "rurerizivo/tests/support/catalog_fixture.hpp"

#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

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

}  // namespace tavo::rurerizivo::testing
