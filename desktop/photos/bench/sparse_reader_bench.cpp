// Benchmarks of the sparse header reader and the embedded-preview reader over a folder of
// photos: the real JPEGs of Debian's dlib example faces (when installed) beside generated
// TIFF-based RAW, CR3 and RAF files, each probed or read as the cull screen does.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/photos/embedded_preview.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

struct PhotoFolder {
    testing::TempDir dir;
    std::vector<fs::path> files;
    std::vector<PhotoItemMetadata> probed;

    PhotoFolder() {
        std::error_code ec;
        for (const char* root : {"/usr/share/doc/libdlib19.1/examples/faces",
                                 "/usr/share/doc/libdlib-dev/examples/faces"}) {
            for (const auto& e : fs::directory_iterator(root, ec)) {
                if (e.path().extension() == ".jpg") files.push_back(e.path());
            }
            if (!files.empty()) break;
        }
        testing::ExifFacts facts;
        Bytes jpeg = testing::jpeg_file(facts);
        const Bytes kinds[] = {testing::tiff_raw_file(facts, 1 << 20),
                               testing::cr3_file(facts, 1 << 20),
                               exif::testing::raf_with_jpeg(jpeg)};
        const char* ext[] = {"DNG", "CR3", "RAF"};
        for (std::size_t i = 0; i < 60; ++i) {
            const fs::path path = dir / ("IMG_" + std::to_string(i) + "." + ext[i % 3]);
            testing::write_file(path, kinds[i % 3]);
            files.push_back(path);
        }
        for (const auto& f : files) probed.push_back(probe_photo_file(f).value());
    }
};

const PhotoFolder& folder() {
    static const auto f = std::make_unique<PhotoFolder>();
    return *f;
}

// Photos per second through the header reader (open, 256 KiB, walk, photo record).
void BM_SparseHeaderReader(benchmark::State& state) {
    const PhotoFolder& f = folder();
    std::int64_t n = 0;
    for (auto _ : state) {
        for (const auto& file : f.files) {
            benchmark::DoNotOptimize(probe_photo_file(file));
            ++n;
        }
    }
    state.SetItemsProcessed(n);
    state.counters["photos"] = static_cast<double>(f.files.size());
}
BENCHMARK(BM_SparseHeaderReader)->Unit(benchmark::kMillisecond);

// Photos per second through the embedded-preview reader at the places the probe found
// (whole JPEG files, RAW slices).
void BM_EmbeddedPreviewReader(benchmark::State& state) {
    const PhotoFolder& f = folder();
    std::int64_t n = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < f.files.size(); ++i) {
            auto read = read_embedded_jpeg(f.files[i], f.probed[i].preview_offset,
                                           f.probed[i].preview_length);
            if (read.ok()) bytes += static_cast<std::int64_t>(read->size());
            benchmark::DoNotOptimize(read);
            ++n;
        }
    }
    state.SetItemsProcessed(n);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EmbeddedPreviewReader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::desktop
