#pragma once
// Catalog files a stranger may send or leave to be found: a schema that would run (views of
// endless or huge queries, views calling the engine's functions, triggers, a virtual table),
// values past any text's bound, a FIFO or folder in a catalog's place, a header that lies.

#include <filesystem>
#include <string>
#include <vector>

namespace tavo::rurerizivo::testing {

struct HostileCatalog {
    std::string name;
    // What reading it fails with; empty when it reads as the plain data it holds, "*" when
    // it fails with whatever SQLite says of it.
    std::string failure;
};

std::vector<HostileCatalog> hostile_catalogs();

// Writes the hostile catalog called `name` as `path` (the small catalog, changed).
void write_hostile_catalog(const std::string& name, const std::filesystem::path& path);

// Damages the b-tree of the rowid table `table` of the database at `path` the way SQLite
// never checks on a read: its root becomes a chain of interior pages each of whose children is
// the next, the last one's the table's old root, so that a scan of the table reaches the old
// tree many times over (60 children a page, twelve pages deep), while the file grows by a few
// pages.
void damage_table_btree(const std::filesystem::path& path, const std::string& table);

// Writes a catalog whose schema holds a table with a CHECK of `items` values (what SQLite
// parses, and allocates for, on every open of it), the small catalog otherwise.
void write_huge_check_catalog(const std::filesystem::path& path, std::size_t items);

// Writes the small catalog with `files` more files in one folder, each of whose paths is
// `bytes` long or more: by its root folder's path, or by a file-name column SQLite generates
// for every row (a valid table all the same).
enum class SwollenPath { root, generated_name };
void write_swollen_paths_catalog(const std::filesystem::path& path, SwollenPath where,
                                 std::size_t bytes, std::size_t files);

}  // namespace tavo::rurerizivo::testing
