// Big tables read from RocksDB stores written by the test (LZ4, Snappy and ZSTD blocks) into
// an XMP packet as crs:Table_<id>.

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/big_table.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::rurerizivo {
namespace {

using base::log::Level;

// Writes a store holding the given tables and closes it again. A failed ASSERT returns from this
// helper only, so the calling test still runs on.
void write_store(const std::filesystem::path& path, rocksdb::CompressionType compression,
                 const std::vector<std::pair<std::string, std::string>>& tables) {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.compression = compression;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(options, path.native(), &raw).ok());
    // Owns the database from here, so a failed ASSERT below still deletes it.
    std::unique_ptr<rocksdb::DB> db(raw);
    for (const auto& [key, value] : tables)
        ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), key, value).ok());
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());  // into compressed blocks on disk
    // Closing explicitly lets the test see an error that the destructor could not return.
    ASSERT_TRUE(db->Close().ok());
}

// A packet that names tables it still lacks, the state resolve_big_tables_in_xmp starts from.
xmp::XmpPacket pending(std::set<std::string> ids) {
    xmp::XmpPacket packet;
    packet.set_referenced_big_tables(std::move(ids));
    return packet;
}

TEST(BigTables, FillThePacketFromTheStoreBesideTheCatalog) {
    xmp::ensure_toolkit();
    const base::testing::TempDir dir("rurerizivo");
    EXPECT_EQ(big_table_store_path("/Photos/Main.lrcat"), "/Photos/Main.lrcat-data");
    for (const auto compression :
         {rocksdb::kLZ4Compression, rocksdb::kSnappyCompression, rocksdb::kZSTD}) {
        // The compression's number goes into the name, so each pass writes and reads a store of
        // its own.
        const auto store = dir / ("store-" + std::to_string(static_cast<int>(compression)));
        // The second value is four bytes that are not valid UTF-8, so it could not stand in the
        // packet as raw text. The expected strings show the encoding's growth: three bytes become
        // four characters, four become five. BBBB is left out on purpose.
        write_store(store, compression, {{"AAAA", "abc"}, {"CCCC", std::string(4, '\xff')}});
        // Made anew in each pass, so the message about BBBB has to come from this pass's read.
        base::log::ScopedCapture capture;
        auto packet = resolve_big_tables_in_xmp(pending({"AAAA", "BBBB", "CCCC"}), store);
        EXPECT_EQ(packet.get_text(xmp::ns::crs, "Table_AAAA"), "DFPa");
        EXPECT_EQ(packet.get_text(xmp::ns::crs, "Table_CCCC"), "0cSn%");
        EXPECT_FALSE(packet.exists(xmp::ns::crs, "Table_BBBB"));
        // The pending set goes even though BBBB was not found: one missing table neither keeps it
        // alive nor stops CCCC after it from being filled.
        EXPECT_FALSE(packet.referenced_big_tables().has_value());
        EXPECT_TRUE(capture->contains(Level::Debug, "Big table not found for id: 'BBBB'"));
    }
}

TEST(BigTables, AMissingOrBrokenStoreClearsThePendingTablesQuietly) {
    xmp::ensure_toolkit();
    const base::testing::TempDir dir("rurerizivo");
    base::log::ScopedCapture capture;
    auto none = resolve_big_tables_in_xmp(pending({"AAAA"}), dir / "Main.lrcat-data");
    EXPECT_FALSE(none.referenced_big_tables().has_value());
    EXPECT_FALSE(none.exists(xmp::ns::crs, "Table_AAAA"));
    // Has to come before the broken store is read, since that read logs into the same capture.
    EXPECT_TRUE(capture->records().empty());

    // An empty directory exists but holds no database, so opening is tried and fails, which leaves
    // a debug line; the absent path above leaves none.
    std::filesystem::create_directories(dir / "Broken.lrcat-data");
    auto broken = resolve_big_tables_in_xmp(pending({"AAAA"}), dir / "Broken.lrcat-data");
    EXPECT_FALSE(broken.referenced_big_tables().has_value());
    EXPECT_TRUE(capture->contains(Level::Debug, "Failed to open big table db at \""));

    // Without pending tables the packet comes back as it was.
    write_store(dir / "Ok.lrcat-data", rocksdb::kNoCompression, {{"AAAA", "abc"}});
    // The store does hold AAAA, so its absence from the result shows that the packet's pending
    // ids, not the store's keys, decide what is filled in.
    xmp::XmpPacket plain;
    auto same = resolve_big_tables_in_xmp(std::move(plain), dir / "Ok.lrcat-data");
    EXPECT_FALSE(same.exists(xmp::ns::crs, "Table_AAAA"));
}

}  // namespace
}  // namespace tavo::rurerizivo
