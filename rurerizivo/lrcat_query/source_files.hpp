#pragma once
// One indexed image resolved to the one file to read for it (its smart preview when the index
// records one, else its original), and the source files of a training-assets manifest.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;
class Row;

enum class LrcatSourceFileType { Raw, SmartPreview };

struct LrcatSourceFile {
    std::int64_t image_id = 0;
    base::Uuid image_uuid;
    std::filesystem::path file_path;
    LrcatSourceFileType file_type = LrcatSourceFileType::Raw;
    bool is_edited_monochrome = false;
    bool is_native_monochrome = false;
    bool operator==(const LrcatSourceFile&) const = default;
};
std::string debug_text(const LrcatSourceFile& file);

// The image UUID of an index row: the text parsed in any standard form, else the name-based
// (version 5) UUID of its bytes in the OID namespace, so one text always gives one UUID.
base::Uuid image_uuid_from_text(std::string_view text);

// From a row carrying image_id, smart_preview_exists, image_uuid, is_edited_monochrome,
// is_native_monochrome and either file_uuid (smart preview) or root_path,
// folder_path_from_root and file_name (original). Any failed read fails the row.
base::Result<LrcatSourceFile> try_from_lrcat_index_row(const Row& row,
                                                       const std::filesystem::path& catalog_path);

struct LrcatSourceFiles {
    std::filesystem::path lrcat_path;
    std::vector<LrcatSourceFile> files;  // by image_id
    std::int64_t lrcat_id = 0;           // the catalog's id in the manifest
};
// Every catalog of a manifest by increasing id, each with its images; any error fails the
// whole call.
base::Result<std::vector<LrcatSourceFiles>> get_source_files_by_lrcat(LrcatConnection& manifest);

}  // namespace tavo::rurerizivo::lrcat_query
