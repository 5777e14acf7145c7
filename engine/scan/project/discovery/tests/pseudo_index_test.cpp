/*
 * Runs a table of small projects through `generate` and checks either the order numbers it writes
 * or the message it refuses with. Each case is written as file-name strings, which `group` turns
 * into asset groups in memory. Every group starts with a made-up earlier index, so a success has
 * to overwrite it and a failure has to leave it as it was.
 */
#include "engine/scan/project/discovery/pseudo_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "image/file_type.hpp"

namespace tavo::engine::scan::project::discovery::pseudo_index {
namespace {

// One asset per entry; an entry lists its file names, "|"-separated, each in /shoot unless
// it names a folder. A name starting with "~" is a styled render.
AssetGroup group(const std::string& names) {
    // A fresh random id per call, so two assets with the same names are still distinct.
    AssetGroup g;
    g.asset.id = base::Uuid::new_v4();
    std::size_t start = 0;
    // The bound is inclusive because the last name ends at `names.size()`, which moves `start` one
    // past it and ends the loop. For "IMG_0001.CR2|IMG_0001.DNG" `start` goes 0, 13, 26 with a
    // size of 25. An empty string still yields one file, with the path "/shoot/".
    while (start <= names.size()) {
        auto end = names.find('|', start);
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(start, end - start);
        data::File f;
        // The mark is removed before the path is built, so "~/cache/render.jpg" becomes a styled
        // file at "/cache/render.jpg", outside /shoot.
        if (name.starts_with('~')) {
            name.erase(0, 1);
            f.style_id = base::Uuid::new_v4();
        }
        f.path = name.find('/') == std::string::npos ? "/shoot/" + name : name;
        f.file_type = image::file_type_of_path(f.path).value_or(data::FileType::Unknown);
        g.files.push_back(f);
        start = end + 1;
    }
    return g;
}

// Both ends are included: 9990 to 9999 gives ten names. A pattern that uses the number twice must
// name it, as in "{0:04}", since a second plain "{}" would ask for a second argument.
std::vector<std::string> numbered(const std::string& pattern, int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n <= to; ++n) out.push_back(fmt::format(fmt::runtime(pattern), n));
    return out;
}

// Lets a case join two runs of names or indices inside the table.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int n = from; n <= to; ++n) out.push_back(n);
    return out;
}

TEST(PseudoIndex, OrdersAssetsByFileNumberOrRefusesTheProject) {
    struct Case {
        std::string name;
        std::vector<std::string> assets;
        std::vector<int> indices;  // per asset, in input order; empty: `error`
        std::string error;
    };
    // Position 0 ends up with IMG_0100 and must get index 99, position 10 with IMG_0051 and must
    // get 50. The same swaps are made on the expected indices below, so the two lists have to
    // change together.
    std::vector<std::string> shuffled = numbered("IMG_{0:04}.CR2|IMG_{0:04}.JPG", 1, 100);
    std::swap(shuffled[0], shuffled[99]);
    std::swap(shuffled[10], shuffled[50]);
    std::vector<int> shuffled_indices = range(0, 99);
    std::swap(shuffled_indices[0], shuffled_indices[99]);
    std::swap(shuffled_indices[10], shuffled_indices[50]);

    // Expected indices follow input positions, not sorted ones. With 1 to 5 listed before 9990 to
    // 9999, the high numbers come first, so the low ones get 10 to 14. With 20 to 30 before 1 to
    // 10 there is a gap but no wrap, so the low ones get 0 to 9. The numbers 1 to 3, 500, 9998 and
    // 9999 have two breaks, after 3 and after 500, and are refused.
    const std::vector<Case> cases = {
        {"RAW with JPEG, any input order", shuffled, shuffled_indices, ""},
        {"a wrapped counter runs on after 9999",
         numbered("IMG_{:04}.JPG", 9990, 9999) + numbered("IMG_{:04}.JPG", 1, 5), range(0, 14), ""},
        {"the wrap found whatever the input order",
         numbered("IMG_{:04}.JPG", 1, 5) + numbered("IMG_{:04}.JPG", 9990, 9999),
         range(10, 14) + range(0, 9), ""},
        {"one gap without a wrap keeps number order",
         numbered("IMG_{:04}.JPG", 20, 30) + numbered("IMG_{:04}.JPG", 1, 10),
         range(10, 20) + range(0, 9), ""},
        {"a plus sign takes three digits",
         {"IMG_+123.CR2", "IMG_0124.CR2", "IMG_0122.CR2"},
         {1, 2, 0},
         ""},
        {"equal numbers keep their input order",
         {"IMG_0002.JPG", "IMG_+002.JPG", "IMG_0001.JPG"},
         {1, 2, 0},
         ""},
        {"a single asset", {"IMG_0042.HEIC"}, {0}, ""},
        {"RAW beats JPEG in an asset holding both",
         {"IMG_0002.CR2|IMG_0002.JPG", "IMG_0001.CR2"},
         {1, 0},
         ""},
        {"HEIF when there is neither RAW nor JPEG",
         {"IMG_0002.HIF|IMG_0002.xmp", "IMG_0001.HIF"},
         {1, 0},
         ""},
        {"styled renders never stand for an asset",
         {"~/cache/render.jpg|IMG_0002.JPG", "IMG_0001.JPG"},
         {1, 0},
         ""},
        {"a gap and a wrap",
         numbered("IMG_{:04}.JPG", 1, 3) + std::vector<std::string>{"IMG_0500.JPG"} +
             numbered("IMG_{:04}.JPG", 9998, 9999),
         {},
         "Multiple discontinuities detected in file sequence numbers"},
        {"a JPEG-only asset beside a RAW asset",
         {"IMG_0001.CR2", "IMG_0002.JPG"},
         {},
         "Project contains more than one image filetype"},
        {"the extension's case counts",
         {"IMG_0001.JPG", "IMG_0002.jpg"},
         {},
         "Project contains more than one image filetype"},
        {"two prefixes",
         {"DSC_0001.JPG", "IMG_0002.JPG"},
         {},
         "Project contains multiple prefixes"},
        {"a long name", {"IMG_0001.JPG", "IMG_12345.JPG"}, {}, "Incorrect filename size"},
        {"file number 0", {"IMG_0000.JPG"}, {}, "Invalid sequence number"},
        {"letters in the number", {"IMG_00A1.JPG"}, {}, "Failed to parse sequence number"},
        {"two RAW files in one asset",
         {"IMG_0001.CR2|IMG_0001.DNG"},
         {},
         "Project contains more than one RAW filetype"},
        {"only a sidecar",
         {"IMG_0001.JPG", "IMG_0002.xmp"},
         {},
         "Asset didn't include an image file"},
        {"every asset is checked for its image before any name",
         {"IMG_12345.JPG", "IMG_0002.xmp"},
         {},
         "Asset didn't include an image file"},
        {"two folders",
         {"/shoot/IMG_0001.JPG", "/shoot/day2/IMG_0002.JPG"},
         {},
         "Project contains multiple subdirectories"},
        {"no assets", {}, {}, "Project contains no assets"},
    };
    for (const auto& c : cases) {
        std::vector<AssetGroup> groups;
        for (const auto& names : c.assets) groups.push_back(group(names));
        // Earlier indices that a failure must leave alone.
        for (std::size_t i = 0; i < groups.size(); ++i)
            groups[i].asset.pseudo_index = static_cast<std::int32_t>(1000 + i);
        auto r = generate(groups);
        // An empty list means a refusal is expected, so the table can't describe a success without
        // assets.
        if (c.indices.empty()) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            for (std::size_t i = 0; i < groups.size(); ++i)
                EXPECT_EQ(groups[i].asset.pseudo_index, static_cast<std::int32_t>(1000 + i))
                    << c.name;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
        std::vector<int> got;
        // A missing index becomes -1, which no case expects, so it shows up as a mismatch. Reading
        // the groups in place also proves that `generate` left the vector in input order.
        for (const auto& g : groups) got.push_back(g.asset.pseudo_index.value_or(-1));
        EXPECT_EQ(got, c.indices) << c.name;
    }
}

}  // namespace
}  // namespace tavo::engine::scan::project::discovery::pseudo_index
