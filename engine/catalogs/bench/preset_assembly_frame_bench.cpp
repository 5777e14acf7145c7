// The cost of one preset-assembly frame late in a big session: every frame carries the whole
// state, here 10,000 rediscovered images and 100 indexed catalogs with their missing images.

#include <benchmark/benchmark.h>

#include <string>

#include "engine/catalogs/preset_assembly/messages.hpp"

namespace {

using namespace tavo::engine::catalogs::preset_assembly;

// Fills each part of the state with made-up values derived only from loop indexes, so each run
// encodes the same content. The 4 drives are keyed by volume id, the catalogs by path.
PresetAssemblyState big_state() {
    PresetAssemblyState s;
    for (int d = 0; d < 4; ++d) {
        tavo::os::DriveInfo drive;
        drive.mount_path = "/media/drive-" + std::to_string(d);
        drive.volume_uuid = "uuid-" + std::to_string(d);
        s.mounted_drives[*drive.volume_uuid] = drive;
    }
    for (int c = 0; c < 100; ++c) {
        const std::string catalog =
            "/media/drive-1/Catalogs/Catalog " + std::to_string(c) + ".lrcat";
        s.found_lrc_catalogs.insert(catalog);
        LrcatIndexSuccess success;
        success.total_image_count = 5000;
        success.available_image_count = 4900;
        for (int m = 0; m < 100; ++m) {
            // Ids stay distinct between catalogs because m stays below 1000: catalog 3 gets 3000
            // to 3099. The 100 entries also agree with the counts above, 5000 images less 4900
            // available.
            success.missing_images.push_back(
                {c * 1000 + m,
                 "/Volumes/Old/Shoot " + std::to_string(c) + "/IMG_" + std::to_string(m) + ".CR3"});
        }
        success.analytics_catalogs_image_count = 5000;
        success.analytics_catalogs_available_image_count = 4900;
        success.analytics_edited_images_count = 1200;
        success.analytics_exports_and_edited_images_count = 300;
        s.indexed_lrc_catalogs[catalog] = success;
    }
    for (int i = 0; i < 10'000; ++i) {
        // The folder repeats every 100 files but the file number does not, so no key overwrites
        // another and the map ends with 10,000 entries: i = 250 gives "Shoot 50/IMG_250.CR3".
        s.rediscovered_assets["/Volumes/Old/Shoot " + std::to_string(i % 100) + "/IMG_" +
                              std::to_string(i) + ".CR3"] = "/media/drive-2/Photos/Shoot " +
                                                            std::to_string(i % 100) + "/IMG_" +
                                                            std::to_string(i) + ".CR3";
    }
    s.total_seconds_elapsed = 123.5F;
    return s;
}

void BM_EncodeFrameOfABigSession(benchmark::State& state) {
    // Built once before the timed loop, so that only the encoding is measured and not the making
    // of the state.
    PresetAssemblyEgress egress{message::RediscoveredAsset{"/Volumes/Old/a.CR3", "/media/b.CR3"},
                                big_state()};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = encode_egress(egress);
        if (!encoded.ok()) {
            state.SkipWithError("the frame did not encode");
            return;
        }
        // Overwritten on each pass, so the counter reports the size of one frame, not a sum.
        bytes = encoded->size();
        benchmark::DoNotOptimize(encoded);
    }
    state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeFrameOfABigSession)->Unit(benchmark::kMicrosecond);

}  // namespace
