#include "rurerizivo/tests/support/hostile_catalogs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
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

namespace {

std::uint32_t big_endian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

void put_big_endian(std::string& bytes, std::size_t at, std::size_t width, std::uint32_t value) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes[at + width - 1 - i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

std::uint32_t root_page(const fs::path& path, const std::string& table) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("open");
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    const std::uint32_t root =
        sqlite3_step(stmt) == SQLITE_ROW ? std::uint32_t(sqlite3_column_int64(stmt, 0)) : 0;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (root < 2) throw std::runtime_error("no such table: " + table);
    return root;
}

}  // namespace

void damage_table_btree(const fs::path& path, const std::string& table) {
    constexpr std::uint32_t kChildren = 60;
    constexpr std::uint32_t kChain = 12;
    const std::uint32_t root = root_page(path, table);
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::uint32_t page_size = big_endian(bytes, 16, 2);
    if (page_size == 1) page_size = 65536;
    if (page_size < 512 || bytes.size() % page_size != 0) throw std::runtime_error("page size");
    if ((page_size - 12) / 7 < kChildren) throw std::runtime_error("pages too small");
    const auto pages = static_cast<std::uint32_t>(bytes.size() / page_size);
    auto at = [&](std::uint32_t page) { return std::size_t(page - 1) * page_size; };
    // The old root moves to the end; the chain takes its page and the pages after the end.
    const std::uint32_t moved = pages + kChain;
    bytes.resize(std::size_t(moved) * page_size, '\0');
    bytes.replace(at(moved), page_size, bytes, at(root), page_size);
    for (std::uint32_t link = 0; link < kChain; ++link) {
        const std::uint32_t page = link == 0 ? root : pages + link;
        const std::uint32_t next = link + 1 == kChain ? moved : pages + link + 1;
        std::string interior(page_size, '\0');
        interior[0] = 0x05;  // a table's interior page
        put_big_endian(interior, 3, 2, kChildren);
        const std::uint32_t content = page_size - 5 * kChildren;
        put_big_endian(interior, 5, 2, content);
        put_big_endian(interior, 8, 4, next);
        for (std::uint32_t cell = 0; cell < kChildren; ++cell) {
            const std::uint32_t offset = content + 5 * cell;
            put_big_endian(interior, 12 + 2 * cell, 2, offset);
            put_big_endian(interior, offset, 4, next);
            interior[offset + 4] = static_cast<char>(cell + 1);  // its key, one varint byte
        }
        bytes.replace(at(page), page_size, interior);
    }
    put_big_endian(bytes, 28, 4, moved);  // the pages the header counts
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void write_huge_check_catalog(const fs::path& path, std::size_t items) {
    fs::create_directories(path.parent_path());
    load_small_catalog(path);
    std::string check = "CREATE TABLE Checked (x CHECK (x IN (";
    for (std::size_t i = 0; i < items; ++i) check += (i == 0 ? "" : ",") + std::to_string(i);
    check += ")));";
    run(path, check);
}

void write_swollen_paths_catalog(const fs::path& path, SwollenPath where, std::size_t bytes,
                                 std::size_t files) {
    fs::create_directories(path.parent_path());
    load_small_catalog(path);
    const std::string text = "printf('%.*c', " + std::to_string(bytes) + ", 'x')";
    std::string sql;
    if (where == SwollenPath::root) {
        sql = "UPDATE AgLibraryRootFolder SET absolutePath = '/' || " + text + " || '/';";
    } else {
        // A valid table whose file-name column SQLite computes for each row it reads.
        sql =
            "ALTER TABLE AgLibraryFile DROP COLUMN idx_filename; "
            "ALTER TABLE AgLibraryFile ADD COLUMN idx_filename TEXT GENERATED ALWAYS AS (" +
            text + ") VIRTUAL;";
    }
    sql += "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
           std::to_string(files) +
           ") INSERT INTO AgLibraryFile (id_local, id_global, folder, modTime, importHash" +
           (where == SwollenPath::root ? ", idx_filename" : "") +
           ") SELECT 1000 + x, 'GUID-' || x, 10, 0, NULL" +
           (where == SwollenPath::root ? ", 'IMG_' || x || '.CR3'" : "") + " FROM c;";
    run(path, sql);
}

}  // namespace tavo::rurerizivo::testing
