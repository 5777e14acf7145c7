#include "rurerizivo/tests/support/hostile_catalogs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::rurerizivo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotACatalog = "not a catalog of the editor";
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";

// The SQL that makes each catalog of the small one, run by SQLite itself.
const std::map<std::string, std::string>& changes() {
    static const std::map<std::string, std::string> sql = [] {
        const std::string as_import_images =
            "DROP TABLE AgLibraryImportImage; CREATE VIEW AgLibraryImportImage AS ";
        const std::string as_imports =
            "DROP TABLE AgLibraryImport; CREATE VIEW AgLibraryImport AS ";
        const std::string as_files = "DROP TABLE AgLibraryFile; CREATE VIEW AgLibraryFile AS ";
        return std::map<std::string, std::string>{
            {"endless recursive view",
             as_import_images + kEndless + "SELECT x AS id_local, 1 AS import, x AS image FROM c;" +
                 as_files + kEndless +
                 "SELECT x AS id_local, 'F' || x AS id_global, 10 AS folder, 'a' AS idx_filename, "
                 "0 AS modTime, 'x:a:1' AS importHash FROM c;"},
            {"view that never yields a row",
             as_imports + kEndless +
                 "SELECT x AS id_local, '2020-01-01' AS importDate, 1 AS imageCount FROM c "
                 "WHERE x < 0;" +
                 as_files + kEndless +
                 "SELECT x AS id_local, 'F' AS id_global, 10 AS folder, 'a' AS idx_filename, "
                 "0 AS modTime, NULL AS importHash FROM c WHERE x < 0;"},
            {"view of huge values",
             as_imports +
                 "SELECT 1 AS id_local, printf('%.*c', 900000000, 'x') AS importDate, "
                 "length(zeroblob(900000000)) + length(randomblob(900000000)) AS imageCount;" +
                 as_files +
                 "SELECT 100 AS id_local, zeroblob(900000000) AS id_global, 10 AS folder, "
                 "printf('%.*c', 900000000, 'x') AS idx_filename, 0 AS modTime, "
                 "randomblob(900000000) AS importHash;"},
            {"view calling engine functions",
             as_files +
                 "SELECT 100 AS id_local, 'F' AS id_global, 10 AS folder, "
                 "is_develop_text_monochrome(printf('%.*c', 100000000, 's')) AS idx_filename, "
                 "has_original_file(1) AS modTime, NULL AS importHash;" +
                 as_imports +
                 "SELECT 1 AS id_local, is_develop_text_monochrome('s = {}') AS importDate, "
                 "1 AS imageCount;"},
            {"virtual table",
             "DROP TABLE AgLibraryImportImage; "
             "CREATE VIRTUAL TABLE AgLibraryImportImage USING rtree(id_local, import, image);"},
            {"triggers",
             "CREATE TRIGGER t1 AFTER INSERT ON AgLibraryImport BEGIN "
             "INSERT INTO AgLibraryImport SELECT * FROM AgLibraryImport; END;"
             "CREATE TRIGGER t2 BEFORE DELETE ON AgLibraryFile BEGIN "
             "SELECT count(*) FROM (" +
                 std::string(kEndless) + "SELECT x FROM c); END;"},
            {"value past the text bound",
             "UPDATE AgLibraryFile SET idx_filename = printf('%.*c', 20000000, 'x') "
             "WHERE id_local = 100; UPDATE AgLibraryImport SET importDate = "
             "printf('%.*c', 20000000, 'x');"},
        };
    }();
    return sql;
}

void run(const fs::path& catalog, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(catalog.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(text + "\n" + sql);
}

}  // namespace

std::vector<HostileCatalog> hostile_catalogs() {
    return {
        {"endless recursive view", kNotACatalog},
        {"view that never yields a row", kNotACatalog},
        {"view of huge values", kNotACatalog},
        {"view calling engine functions", kNotACatalog},
        {"virtual table", kNotACatalog},
        // A trigger never runs on a read: the catalog reads as the data it holds.
        {"triggers", ""},
        {"value past the text bound", "string or blob too big"},
        {"FIFO", "is not a regular file"},
        {"FIFO as its -wal", "is not a regular file"},
        {"folder", "is not a regular file"},
        {"header that lies", "*"},
    };
}

void write_hostile_catalog(const std::string& name, const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (name == "FIFO" || name == "folder") {
        if (name == "FIFO" && ::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        if (name == "folder") fs::create_directories(path);
        return;
    }
    load_small_catalog(path);
    if (name == "FIFO as its -wal") {
        if (::mkfifo((path.native() + "-wal").c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo");
        }
        return;
    }
    if (name == "header that lies") {
        // SQLite's magic, then a page size and page counts past anything on disk.
        std::string header("SQLite format 3\0", 16);
        header += std::string("\x80\x00\x01\x01\x00\x40\x20\x20", 8);
        header += std::string("\x7f\xff\xff\xff\x7f\xff\xff\xff", 8);
        header.resize(4096, '\xee');
        std::ofstream(path, std::ios::binary | std::ios::trunc) << header;
        return;
    }
    run(path, changes().at(name));
}

}  // namespace tavo::rurerizivo::testing
