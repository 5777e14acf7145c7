#pragma once
// Catalogs for tests: the hand-written catalog SQL of testdata loaded with the sqlite3 shell
// (so that the reader is shown on a file its own code did not write), and changes made to it
// with plain SQL.

#include <filesystem>
#include <string>

namespace tavo::rurerizivo::testing {

// The small catalog of testdata/rurerizivo/small_catalog.sql written to `target` by the
// sqlite3 shell. Throws when the shell fails.
std::filesystem::path load_small_catalog(const std::filesystem::path& target);

// Runs `sql` on the database at `path` with a connection of its own. Throws on failure.
void run_sql(const std::filesystem::path& path, const std::string& sql);

// A compressed XMP blob of the catalog's Adobe_AdditionalMetadata.xmp (a 4-byte big-endian
// length, then zlib) that names the system's ImageId and StyleId, as an SQL blob literal.
std::string tavo_core_ids_blob_sql(const std::string& image_id, const std::string& style_id);

}  // namespace tavo::rurerizivo::testing
