#pragma once
// The catalog index that the reader's own build makes of a catalog, for tests that need a
// real index of a real catalog.

#include <filesystem>
#include <string>
#include <vector>

namespace tavo::rurerizivo::testing {

// Builds the index of `catalog` below `index_root` and returns the index file's path. Throws
// when the build fails.
std::filesystem::path build_catalog_index(const std::filesystem::path& catalog,
                                          const std::filesystem::path& index_root);

// The small catalog of testdata loaded into `folder`/Catalog.lrcat, with its root folder moved
// to `folder`/Wedding and one more RAW master (1004, IMG_0004.CR3 in Party/). The files on
// disk: Ceremony/IMG_0001.CR3, Party/IMG_0004.CR3 and the smart preview of image 1001, so
// the index holds 1000 and 1001 (folder 10) and 1004 (folder 11), all present.
std::filesystem::path write_wedding_catalog(const std::filesystem::path& folder);

// `count` edited photos that share develop settings (a catalog develop text such as
// "s = { Exposure2012 = 0.5 }"); monochrome photos have one colour channel.
struct EditedLook {
    int count = 0;
    std::string develop_text;
    bool monochrome = false;
};

// The small catalog of testdata loaded into `folder`/Catalog.lrcat with its photos replaced by
// edited RAW photos of the given looks, in look order: image ids from 20001, all in the
// Ceremony folder as `folder`/Shoot/Ceremony/IMG_<n, 5 digits>.CR3, every file on disk.
std::filesystem::path write_edited_catalog(const std::filesystem::path& folder,
                                           const std::vector<EditedLook>& looks);

// A catalog `dir`/Bench.lrcat of `files` RAW masters in 100 folders below `dir`/photos, each
// with develop settings and one history step, typed and indexed as the editor's own; every
// other original exists on disk. Its path.
std::filesystem::path write_synthetic_catalog(const std::filesystem::path& dir, int files);

}  // namespace tavo::rurerizivo::testing
