/*
 * Builds a small on-disk preview cache: a database table lists two sizes of one image, and a
 * single binary file holds the matching JPEGs, encoded on the spot from flat grey pixels.
 */
#include "engine/tests/catalog_previews.hpp"

#include <fstream>

#include "jaypeg/compressor.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::engine::testing {

namespace fs = std::filesystem;

std::vector<std::uint8_t> grey_jpeg(std::uint32_t width, std::uint32_t height) {
    jaypeg::PixelImage image;
    image.width = width;
    image.height = height;
    image.components = 3;
    // Widening first keeps the product from wrapping at 32 bits; 512 by 341 gives 523,776 bytes.
    image.pixels.assign(std::size_t{width} * height * 3, 128);
    auto encoded = jaypeg::Compressor().compress(image, 90);
    return encoded ? std::move(encoded).value() : std::vector<std::uint8_t>{};
}

void write_preview_cache(const fs::path& folder) {
    const fs::path cache = folder / "Catalog Previews.lrdata";
    // Comes first because opening the stream below does not create missing folders.
    fs::create_directories(cache / "0" / "0F1E");
    rurerizivo::testing::run_sql(cache / "previews.db",
                                 "CREATE TABLE PyramidLevel (uuid, level, longDimension, digest);"
                                 "INSERT INTO PyramidLevel VALUES ('" +
                                     kCeremonyFile + "', 1, 512, 'a1b2'), ('" + kCeremonyFile +
                                     "', 2, 1024, 'a1b2');");
    // The name joins the rows' uuid and digest; the folders repeat its first one and four
    // characters.
    std::ofstream out(cache / "0" / "0F1E" / (kCeremonyFile + "-a1b2.lrprev"), std::ios::binary);
    out << "AgHg";
    // Smaller first, in the order of levels 1 and 2.
    for (const auto& level : {grey_jpeg(512, 341), grey_jpeg(1024, 683)}) {
        out.write(reinterpret_cast<const char*>(level.data()),
                  static_cast<std::streamsize>(level.size()));
    }
}

}  // namespace tavo::engine::testing
