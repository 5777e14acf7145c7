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

}  // namespace tavo::rurerizivo::testing
