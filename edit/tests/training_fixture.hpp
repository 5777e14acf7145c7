#pragma once
// Catalogs for the training tests: a catalog's index database where the engine looks for it,
// with its folders rooted in the test's folder and a file on disk for every image that has
// one, so the manifest's existence checks see real files.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "edit/training/manifest.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace tavo::edit::training::testing {

struct CatalogImage {
    std::int64_t id;
    std::int64_t folder;
    bool on_disk = true;
    bool indexed_present = true;
};

// <dir>/<name>.lrcat, indexed below `derived_data_dir`; image files under <dir>/photos-<name>.
inline std::filesystem::path write_indexed_catalog(
    const std::filesystem::path& dir, const std::filesystem::path& derived_data_dir,
    const std::string& name, const std::vector<CatalogImage>& images,
    const std::vector<rurerizivo::testing::IndexMembership>& memberships = {}) {
    namespace fs = std::filesystem;
    const fs::path lrcat = dir / (name + ".lrcat");
    const fs::path root = dir / ("photos-" + name);
    std::vector<rurerizivo::testing::IndexImage> rows;
    for (const auto& image : images) {
        rurerizivo::testing::IndexImage row;
        row.image_id = image.id;
        row.folder_id = image.folder;
        row.file_exists = image.indexed_present ? 1 : 0;
        rows.push_back(row);
        const fs::path file = root / ("folder" + std::to_string(image.folder)) /
                              ("IMG_" + std::to_string(image.id) + ".CR3");
        if (image.on_disk) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "raw";
        }
    }
    TrainingData data;
    data.lrcat_path = lrcat;
    const fs::path index = training_catalog_map({data}, derived_data_dir).at(lrcat).index_path;
    fs::create_directories(index.parent_path());
    rurerizivo::testing::write_index_db(index, rows, memberships);
    rurerizivo::testing::run_sql(index,
                                 "UPDATE lrcat_folders SET root_path = '" + root.native() + "/'");
    return lrcat;
}

inline TrainingData training_request(const std::filesystem::path& lrcat,
                                     std::vector<std::int64_t> folders,
                                     std::vector<std::int64_t> collections = {}) {
    TrainingData data;
    data.lrcat_path = lrcat;
    data.folder_ids = std::move(folders);
    data.collection_ids = std::move(collections);
    return data;
}

// Makes <lrcat> a catalog (the small one of testdata) in which each of `image_ids` is an
// edited photo with the given develop text, so that its develop settings can be read.
inline void write_develop_catalog(const std::filesystem::path& lrcat,
                                  const std::vector<std::int64_t>& image_ids,
                                  const std::string& develop_text = "s = { Exposure2012 = 0.5 }") {
    rurerizivo::testing::load_small_catalog(lrcat);
    std::string sql;
    for (const auto id : image_ids) {
        sql +=
            "INSERT INTO Adobe_images VALUES (" + std::to_string(id) + ", 'T" + std::to_string(id) +
            "', 100, 'RAW', -63113817600, 'AB', '2019-05-04T12:00:00', 0, 0, '', 1.5, 3);"
            "INSERT INTO Adobe_imageDevelopSettings VALUES (" +
            std::to_string(60000 + id) + ", " + std::to_string(id) + ", '" + develop_text + "');";
    }
    rurerizivo::testing::run_sql(lrcat, sql);
}

// An indexed catalog (see `write_indexed_catalog`) whose <lrcat> is also a real catalog with
// each of its images an edited photo, so that the photos can be prepared for training.
inline std::filesystem::path write_edited_indexed_catalog(
    const std::filesystem::path& dir, const std::filesystem::path& derived_data_dir,
    const std::string& name, const std::vector<CatalogImage>& images,
    const std::vector<rurerizivo::testing::IndexMembership>& memberships = {}) {
    const auto lrcat = write_indexed_catalog(dir, derived_data_dir, name, images, memberships);
    std::vector<std::int64_t> ids;
    ids.reserve(images.size());
    for (const auto& image : images) ids.push_back(image.id);
    write_develop_catalog(lrcat, ids);
    return lrcat;
}

}  // namespace tavo::edit::training::testing
