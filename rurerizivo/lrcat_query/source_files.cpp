/*
 * Turns index rows into the file that stands for each image. A manifest's catalogs are listed
 * first, then one joined query per catalog feeds its rows to the row converter, which settles the
 * image UUID and builds either a smart preview path or an original path. Errors travel up
 * unchanged through each step, so a caller gets a complete list or none.
 */
#include "rurerizivo/lrcat_query/source_files.hpp"

#include <uuid/uuid.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rurerizivo/lrcat_query/lrcat_index.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/smart_preview.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query";

// The OID namespace of RFC 4122.
constexpr base::Uuid::Bytes kOidNamespace = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

std::string debug_text(const LrcatSourceFile& file) {
    // Any type other than Raw prints as SmartPreview, so a further enum value would need its own
    // case here.
    return fmt::format(
        "LrcatSourceFile {{ image_id: {}, image_uuid: {}, file_path: {}, file_type: {}, "
        "is_edited_monochrome: {}, is_native_monochrome: {} }}",
        file.image_id, file.image_uuid.to_hyphenated(), base::debug_quoted(file.file_path.native()),
        file.file_type == LrcatSourceFileType::Raw ? "Raw" : "SmartPreview",
        file.is_edited_monochrome, file.is_native_monochrome);
}

base::Uuid image_uuid_from_text(std::string_view text) {
    if (auto parsed = base::Uuid::parse(text); parsed.ok()) return *parsed;
    uuid_t ns;
    // Changing these namespace bytes would change the UUID of every text that does not parse, and
    // so break matches with UUIDs derived earlier.
    std::copy(kOidNamespace.begin(), kOidNamespace.end(), ns);
    uuid_t out;
    // The length is passed because a string_view need not end in a zero byte.
    uuid_generate_sha1(out, ns, text.data(), text.size());
    base::Uuid::Bytes bytes;
    std::copy(out, out + 16, bytes.begin());
    return base::Uuid(bytes);
}

base::Result<LrcatSourceFile> try_from_lrcat_index_row(const Row& row,
                                                       const std::filesystem::path& catalog_path) {
    const base::log::Span span(base::log::Level::Info, kTarget, "try_from_lrcat_index_row");
    LrcatSourceFile file;
    // get_i64 accepts only SQLite integers, so a NULL in a flag column fails the row rather than
    // counting as false.
    TAVO_TRY(file.image_id, row.get_i64("image_id"));
    TAVO_TRY(const std::int64_t smart_preview_exists, row.get_i64("smart_preview_exists"));
    TAVO_TRY(const std::string uuid_text, row.get_text("image_uuid"));
    TAVO_TRY(const std::int64_t edited_monochrome, row.get_i64("is_edited_monochrome"));
    TAVO_TRY(const std::int64_t native_monochrome, row.get_i64("is_native_monochrome"));
    file.is_edited_monochrome = edited_monochrome != 0;
    file.is_native_monochrome = native_monochrome != 0;
    file.image_uuid = image_uuid_from_text(uuid_text);
    // Exactly 1 selects the preview, while the monochrome flags take any non-zero value as true: a
    // 2 here would select the original. Each branch reads only its own columns, so a NULL
    // file_uuid does not fail a row that uses its original.
    if (smart_preview_exists == 1) {
        TAVO_TRY(std::string file_uuid, row.get_text("file_uuid"));
        TAVO_TRY(file.file_path, smart_preview_path_for_image(catalog_path, std::move(file_uuid)));
        file.file_type = LrcatSourceFileType::SmartPreview;
    } else {
        TAVO_TRY(std::string root, row.get_text("root_path"));
        TAVO_TRY(const std::string folder, row.get_text("folder_path_from_root"));
        TAVO_TRY(const std::string name, row.get_text("file_name"));
        // "/photos", "2020/" and "a.dng" give "/photos/2020/a.dng"; an empty folder gives
        // "/photos/a.dng". A folder or name that begins with "/" discards what came before it.
        file.file_path = join_catalog_path(join_catalog_path(std::move(root), folder), name);
        file.file_type = LrcatSourceFileType::Raw;
    }
    return file;
}

base::Result<std::vector<LrcatSourceFiles>> get_source_files_by_lrcat(LrcatConnection& manifest) {
    struct Catalog {
        std::int64_t id;
        std::string path;
    };
    TAVO_TRY(const std::vector<Catalog> catalogs,
             query(manifest, "SELECT id, path\nFROM lrcats\nORDER BY id", {},
                   [](const Row& row) -> base::Result<Catalog> {
                       TAVO_TRY(const std::int64_t id, row.get_i64("id"));
                       TAVO_TRY(std::string path, row.get_text("path"));
                       return Catalog{id, std::move(path)};
                   }));
    std::vector<LrcatSourceFiles> result;
    result.reserve(catalogs.size());
    for (const auto& catalog : catalogs) {
        const std::filesystem::path path(catalog.path);
        // Folders are matched on catalog and id together, so folder 5 of catalog 1 never supplies
        // the path for an image in folder 5 of catalog 2. The inner join leaves out an image whose
        // folder row is missing, without an error.
        TAVO_TRY(std::vector<LrcatSourceFile> files,
                 query(manifest,
                       "SELECT\n"
                       "    folder.root_path AS root_path,\n"
                       "    folder.path_from_root AS folder_path_from_root,\n"
                       "    image.file_name AS file_name,\n"
                       "    image.file_uuid AS file_uuid,\n"
                       "    image.smart_preview_exists AS smart_preview_exists,\n"
                       "    image.image_id AS image_id,\n"
                       "    image.image_uuid AS image_uuid,\n"
                       "    image.is_edited_monochrome AS is_edited_monochrome,\n"
                       "    image.is_native_monochrome AS is_native_monochrome\n"
                       "FROM lrcat_images AS image\n"
                       "JOIN lrcat_folders AS folder\n"
                       "ON image.lrcat_id == folder.lrcat_id\n"
                       "AND image.folder_id == folder.id\n"
                       "WHERE image.lrcat_id == ?\n"
                       "ORDER BY image.image_id",
                       {catalog.id},
                       [&](const Row& row) { return try_from_lrcat_index_row(row, path); }));
        // A catalog without images still gets an entry, with an empty file list.
        result.push_back(LrcatSourceFiles{path, std::move(files), catalog.id});
    }
    return result;
}

}  // namespace tavo::rurerizivo::lrcat_query
