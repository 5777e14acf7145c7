// The packed list of photos to import gives back each photo exactly as it was put in: every
// field, strings empty or absent, long strings, hashes with zero bytes, files in order.

#include "engine/ingest/pending_assets.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavo::engine::ingest {
namespace {

base::Uuid id(std::uint8_t n) {
    base::Uuid::Bytes bytes{};
    bytes[0] = n;
    bytes[15] = static_cast<std::uint8_t>(0xff - n);
    return base::Uuid(bytes);
}

data::File file(std::uint8_t n, const base::Uuid& owner, std::string path) {
    return data::File{id(n), owner, std::move(path), data::FileType::JPEG, {}, {}, {}};
}

TEST(PendingAssets, GivesBackEveryPhotoAsItWasGiven) {
    const base::Timestamp when{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
    std::vector<PendingAsset> photos;
    {
        PendingAsset bare;  // a listing's photo: an id and a path
        bare.asset.id = id(1);
        bare.asset.path = "/media/card/DCIM/100TAVO0/IMG_0001";
        bare.files = {file(11, id(1), "/media/card/DCIM/100TAVO0/IMG_0001.CR2"),
                      file(12, id(1), "/media/card/DCIM/100TAVO0/IMG_0001.JPG")};
        photos.push_back(bare);
    }
    {
        PendingAsset full;  // every field set, strings empty where they can be
        full.asset.id = id(2);
        full.asset.status = data::AssetStatus::COMPLETE;
        full.asset.path = "/media/card/Ünïcode photo";
        full.asset.capture_time = when;
        full.asset.color = "";
        full.asset.rating = -1;
        full.asset.rotation = data::Rotation::CW270;
        full.asset.tagged = false;
        full.asset.hide = true;
        full.asset.model = "Camera \"X\"";
        full.asset.serial = std::string(5000, 's');  // longer than the packing's own blocks
        full.asset.lens = std::string("a\0b", 3);
        data::File f = file(21, id(2), "/media/card/Ünïcode photo.xmp");
        f.file_type = data::FileType::Sidecar;
        f.hash = std::vector<std::uint8_t>{0, 255, 0, 7};
        f.modified = when;
        f.style_id = id(99);
        data::File empty_hash = file(22, id(2), "");
        empty_hash.hash = std::vector<std::uint8_t>{};
        full.files = {f, empty_hash};
        photos.push_back(full);
    }
    {
        PendingAsset no_files;
        no_files.asset.id = id(3);
        photos.push_back(no_files);
    }
    // Enough photos to fill several of the packing's blocks.
    for (int n = 0; n < 3000; ++n) {
        PendingAsset p;
        p.asset.id = id(static_cast<std::uint8_t>(n));
        p.asset.path = "/media/card/DCIM/" + std::to_string(n) + std::string(100, 'p');
        p.files = {file(static_cast<std::uint8_t>(n), p.asset.id, p.asset.path + ".JPG")};
        photos.push_back(p);
    }

    PendingAssets list;
    for (const auto& p : photos) list.push_back(p);
    ASSERT_EQ(list.size(), photos.size());
    std::size_t at = 0;
    for (const auto& got : list) {
        const auto& want = photos[at];
        EXPECT_EQ(got.asset, want.asset) << at;
        EXPECT_EQ(got.files, want.files) << at;
        EXPECT_EQ(list.id(at), want.asset.id);
        EXPECT_EQ(list.path(at), want.asset.path);
        EXPECT_EQ(list.status(at), want.asset.status);
        std::vector<std::string> paths;
        for (const auto& f : want.files) paths.push_back(f.path);
        EXPECT_EQ(list.file_paths(at), paths);
        ++at;
    }
    EXPECT_EQ(at, photos.size());
}

TEST(PendingAssets, SortsByPathKeepingTiesAndSharesItsStore) {
    auto store = std::make_shared<PendingAssetStore>();
    const struct {
        const char* path;
        std::uint8_t n;
    } given[] = {{"/c/b", 1}, {"/c/a", 2}, {"/c/b", 3}, {"/c/\xc3\xa9", 4}, {"/c/B", 5}};
    std::vector<std::uint32_t> order;
    for (const auto& g : given) {
        data::IngestAsset a;
        a.id = id(g.n);
        a.path = g.path;
        order.push_back(store->add_asset(a));
    }
    // Files joined in a chain before their photo, then one after.
    const auto first = store->add_file(file(50, id(1), "/c/b.CR2"));
    const auto second = store->add_file(file(51, id(1), "/c/b.xmp"));
    store->chain_after(first, second);
    store->attach_chain(order[0], first, second);
    store->attach_file(order[0], store->add_file(file(52, id(1), "/c/b.JPG")));
    // A later photo of the id replaces the earlier one's fields and keeps its files.
    data::IngestAsset replaced;
    replaced.id = id(1);
    replaced.path = "/c/b";
    replaced.rating = 5;
    store->replace_asset(order[0], replaced);

    PendingAssets all(store, order);
    PendingAssets some(store, {order[4], order[0]});
    all.sort_by_path();
    std::vector<std::uint8_t> sorted;
    for (std::size_t i = 0; i < all.size(); ++i) sorted.push_back(all.id(i).bytes()[0]);
    // Byte order, upper case first, and the two photos of "/c/b" as they were given.
    EXPECT_EQ(sorted, (std::vector<std::uint8_t>{5, 2, 1, 3, 4}));

    ASSERT_EQ(some.size(), 2u);
    const auto b = some[1];
    EXPECT_EQ(b.asset.rating, 5);
    ASSERT_EQ(b.files.size(), 3u);
    EXPECT_EQ(b.files[0].path, "/c/b.CR2");
    EXPECT_EQ(b.files[1].path, "/c/b.xmp");
    EXPECT_EQ(b.files[2].path, "/c/b.JPG");
    for (const auto& f : b.files) EXPECT_EQ(f.asset_id, id(1));
    EXPECT_TRUE(some[0].files.empty());

    // Files kept as the end of their photo's path keep their whole paths when a later photo
    // of the id moves it.
    data::IngestAsset moved;
    moved.id = id(9);
    moved.path = "/c/m";
    const auto m = store->add_asset(moved);
    store->add_file_of(m, file(60, id(9), "/c/m.CR2"));
    store->add_file_of(m, file(61, id(9), "/elsewhere/m.xmp"));
    store->add_file_of(m, file(62, id(9), "/c/m"));
    moved.path = "/c/n";
    store->replace_asset(m, moved);
    store->add_file_of(m, file(63, id(9), "/c/n.JPG"));
    const auto got = PendingAssets(store, {m})[0];
    EXPECT_EQ(got.asset.path, "/c/n");
    std::vector<std::string> paths;
    for (const auto& f : got.files) paths.push_back(f.path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/c/m.CR2", "/elsewhere/m.xmp", "/c/m", "/c/n.JPG"}));
}

}  // namespace
}  // namespace tavo::engine::ingest
