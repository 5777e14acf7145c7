// Benchmarks of the sidecar writer: a rating sync over a 1,000-photo shoot (one read, one
// flushed write and a rename per sidecar, the first pass also writing the backups), the
// in-place edit of an existing sidecar without the disk, and a photo's metadata edits
// applied to its sidecar.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/tests/fixtures.hpp"
#include "desktop/xmp/metadata_edits.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"
#include "desktop/xmp/xmp_update.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

// A sidecar as an editor leaves it: a self-closing Description with develop settings.
std::string develop_sidecar(int i) {
    std::string settings;
    for (int k = 0; k < 60; ++k) settings += fmt::format("\n   crs:Setting{}=\"{}\"", k, k * i);
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n  <rdf:Description "
        "rdf:about=\"\"\n   xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n   "
        "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n   xmp:Rating=\"1\"{}/>\n "
        "</rdf:RDF>\n</x:xmpmeta>\n",
        settings);
}

void BM_RatingSyncOfAShoot(benchmark::State& state) {
    constexpr int kPhotos = 1000;
    testing::TempDir dir;
    for (int i = 0; i < kPhotos; ++i) {
        testing::write_file(dir / fmt::format("IMG_{}.xmp", i), develop_sidecar(i));
    }
    int pass = 0;
    for (auto _ : state) {
        ++pass;
        for (int i = 0; i < kPhotos; ++i) {
            XmpPatch patch;
            patch.attributes = {{"xmp:Rating", std::to_string((i + pass) % 6)},
                                {"xmp:Label", "Red"}};
            auto written = update_xmp_sidecar(dir / fmt::format("IMG_{}.xmp", i), patch);
            if (!written.ok()) state.SkipWithError(written.error().message().c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_RatingSyncOfAShoot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScanAndReadSidecarText(benchmark::State& state) {
    const std::string text = develop_sidecar(7);
    for (auto _ : state) {
        const auto descriptions = find_rdf_descriptions(text);
        benchmark::DoNotOptimize(read_xmp_text(text, "xmp:Rating"));
        benchmark::DoNotOptimize(find_xmp_property(text, descriptions, "crs:Setting59"));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScanAndReadSidecarText);

void BM_MetadataEditsIntoSidecar(benchmark::State& state) {
    testing::TempDir dir;
    PhotoItemMetadata photo;
    photo.file_path = (dir / "IMG_1.CR3").string();
    photo.file_name = "IMG_1.CR3";
    photo.stem = "IMG_1";
    photo.is_raw = true;
    auto edits = parse_photo_metadata_edits(
        R"({"gps_lat": 48.8566, "gps_lon": 2.29, "make": "Canon", "iso": 400, "aperture": 2.8,
            "title": "Cổng cưới", "keywords": "cô dâu, chú rể, tiệc", "creator": "Lan"})");
    const fs::path sidecar = xmp_sidecar_path(photo);
    testing::write_file(sidecar, develop_sidecar(3));
    for (auto _ : state) {
        auto patch = apply_metadata_edits_to_xmp(photo, *edits);
        auto written = update_xmp_sidecar(sidecar, *patch);
        if (!written.ok()) state.SkipWithError(written.error().message().c_str());
    }
}
BENCHMARK(BM_MetadataEditsIntoSidecar)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavo::desktop
