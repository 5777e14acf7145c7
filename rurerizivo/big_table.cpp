/*
 * Fills in the large tables an XMP packet refers to from the RocksDB store beside a catalog. One
 * function derives the store's folder from the catalog's path; the other opens such a folder
 * read-only, gives the packet's resolver a lookup by table id, and hands the packet back. The
 * database is opened and closed within the call, so nothing is shared between calls.
 */
#include "rurerizivo/big_table.hpp"

#include <sys/stat.h>

#include <memory>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "xmp/big_table_encoding.hpp"

namespace tavo::rurerizivo {
namespace {

constexpr const char* kTarget = "rurerizivo::big_table";

}  // namespace

std::filesystem::path big_table_store_path(const std::filesystem::path& catalog_path) {
    std::filesystem::path store = catalog_path;
    // Only the last extension changes: "Main.v2.lrcat" becomes "Main.v2.lrcat-data".
    return store.replace_extension("lrcat-data");
}

xmp::XmpPacket resolve_big_tables_in_xmp(xmp::XmpPacket packet, std::filesystem::path store) {
    const base::log::Span span(base::log::Level::Info, kTarget, "resolve_big_tables_in_xmp");
    struct stat st{};
    // Checked before the open so that a catalog without a store logs nothing; any failure of stat
    // counts as no store.
    if (::stat(store.c_str(), &st) != 0) {
        packet.set_referenced_big_tables(std::nullopt);
        return packet;
    }
    rocksdb::DB* raw = nullptr;
    const rocksdb::Status opened =
        rocksdb::DB::OpenForReadOnly(rocksdb::Options(), store.native(), &raw);
    if (!opened.ok()) {
        TAVO_DEBUG(kTarget, "Failed to open big table db at {}: {}",
                   base::debug_quoted(store.native()), opened.ToString());
        packet.set_referenced_big_tables(std::nullopt);
        return packet;
    }
    // RocksDB hands over a raw pointer the caller must delete; from here each way out does.
    const std::unique_ptr<rocksdb::DB> db(raw);
    const xmp::BigTableLookup lookup =
        [&db](const std::string& id) -> base::Result<std::optional<std::vector<std::uint8_t>>> {
        std::string value;
        const rocksdb::Status status = db->Get(rocksdb::ReadOptions(), id, &value);
        // An absent table is a success holding an empty optional, which the resolver can tell from
        // a failed read.
        if (status.IsNotFound()) return std::optional<std::vector<std::uint8_t>>();
        if (!status.ok()) return base::Error(status.ToString());
        return std::optional<std::vector<std::uint8_t>>(
            std::vector<std::uint8_t>(value.begin(), value.end()));
    };
    xmp::resolve_big_tables(packet, lookup);
    packet.set_referenced_big_tables(std::nullopt);
    db->Close();
    return packet;
}

}  // namespace tavo::rurerizivo
