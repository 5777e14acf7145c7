// Benchmarks of the desktop core's hot paths: probing a folder of photos (the folder scan
// runs it on every file), listing a whole shoot, the path checks of every photo request,
// loading and saving a folder's ratings, reading sidecars, looking photos up by name,
// writing a photo list, and the desktop's own sharpness measure.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/photos/bursts.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// A shoot as the folder scan meets it: JPEGs and three kinds of RAW file, each larger
// than the probe's header limit so that every probe reads the full 256 KiB.
struct Shoot {
    // A multiple of four, so each of the four kinds of file gets exactly 250 photos.
    // `BM_ResolveAllowedPhotoPath` also uses it to wrap its index into `files`.
    static constexpr std::size_t kFiles = 1000;
    testing::TempDir dir;
    std::vector<fs::path> files;

    Shoot() {
        testing::ExifFacts facts;
        Bytes jpeg = testing::jpeg_file(facts);
        // Padding brings the JPEG to 307,200 bytes, past the 262,144 bytes of a full probe read.
        // This has to come before `kinds` is built, since both the plain JPEG and the RAF copy it.
        jpeg.resize(300 * 1024, 0x5A);
        const Bytes kinds[] = {
            jpeg,
            testing::tiff_raw_file(facts, 300 * 1024),
            testing::cr3_file(facts, 300 * 1024),
            exif::testing::raf_with_jpeg(jpeg),
        };
        const char* ext[] = {"JPG", "ARW", "CR3", "RAF"};
        for (std::size_t i = 0; i < kFiles; ++i) {
            // The same `i % 4` picks extension and content, so the two must stay in matching
            // order: file 1 is "IMG_1001.ARW" and holds the TIFF-based RAW.
            const fs::path path = dir / ("IMG_" + std::to_string(1000 + i) + "." + ext[i % 4]);
            testing::write_file(path, kinds[i % 4]);
            files.push_back(path);
        }
    }
};

// One shoot for every benchmark of the run, removed at exit.
const Shoot& shoot_folder() {
    // Built on the first call, so a run filtered to benchmarks that do not use it never writes the
    // thousand files. Callers take the reference before their timed loop, which keeps the set-up
    // out of the result.
    static const auto shoot = std::make_unique<Shoot>();
    return *shoot;
}

// One iteration probes the whole folder, so the reported time is for 1,000 files and the per-photo
// speed has to be read from the items rate.
void BM_ProbeFolder(benchmark::State& state) {
    const Shoot* shoot = &shoot_folder();
    std::uint64_t probed = 0;
    for (auto _ : state) {
        for (const auto& file : shoot->files) {
            auto record = probe_photo_file(file);
            if (!record.ok()) state.SkipWithError(record.error().message().c_str());
            benchmark::DoNotOptimize(record);
            // Counted per file because the iteration count alone would report folders, not photos.
            ++probed;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(probed));
    state.counters["files"] = static_cast<double>(Shoot::kFiles);
}
BENCHMARK(BM_ProbeFolder)->Unit(benchmark::kMillisecond);

void BM_ToNfc(benchmark::State& state) {
    // Arg 0 is plain ASCII. Arg 1 spells its Vietnamese letters with separate combining marks (o,
    // then U+031B, then U+0301, for one letter), so form C really has to compose something.
    const std::string text =
        state.range(0) == 0 ? "/Volumes/Card/DCIM/100CANON/IMG_0001.CR3"
                            : "/Volumes/Card/A\xCC\x89nh Cu\xCC\x9Bo\xCC\x9B\xCC\x81i/IMG_0001.CR3";
    for (auto _ : state) benchmark::DoNotOptimize(to_nfc_string(text));
}
BENCHMARK(BM_ToNfc)->Arg(0)->Arg(1);

void BM_ResolveAllowedPhotoPath(benchmark::State& state) {
    const Shoot* shoot = &shoot_folder();
    const PathPolicy policy({"/Users/a"});
    GrantedFolders granted(policy);
    // The shoot's own folder is granted after twenty others, so each request is decided against 21
    // granted folders instead of a single one.
    for (int i = 0; i < 20; ++i) grant_folder_access(granted, "/Volumes/Card" + std::to_string(i));
    grant_folder_access(granted, shoot->dir.path().string());
    std::size_t i = 0;
    for (auto _ : state) {
        // Stepping through the files makes neighbouring requests name different photos; after file
        // 999 the index wraps to 0.
        auto resolved = resolve_allowed_photo_path(granted, shoot->files[i++ % Shoot::kFiles]);
        if (!resolved) state.SkipWithError("refused");
        benchmark::DoNotOptimize(resolved);
    }
}
BENCHMARK(BM_ResolveAllowedPhotoPath);

void BM_LoadFolderCullState(benchmark::State& state) {
    const testing::TempDir home;
    // A cull state can also live in the home folder, so HOME points at an empty temporary one and
    // the ratings of whoever runs the benchmark stay out of it. `env` is declared after `home` and
    // is therefore destroyed first.
    const testing::ScopedEnv env("HOME", home.path().string());
    const testing::TempDir folder;
    FolderCullState ratings;
    for (int i = 0; i < 5000; ++i) {
        // The values vary with the index: the first number runs from 0 to 5, the second from -1 to
        // 1, so photo 7 gets 1 and 0 and photo 5 gets 5 and 1. The last number rises by one per
        // photo, so no two are equal.
        ratings["sub/IMG_" + std::to_string(i) + ".CR3"] = {static_cast<std::uint8_t>(i % 6),
                                                            static_cast<std::int8_t>(i % 3 - 1),
                                                            "Green",
                                                            1,
                                                            "manual",
                                                            1718000000000 + i};
    }
    // The state is written once, outside the timing, by the same function the application saves
    // with, so the loop reads the real stored form.
    if (!save_folder_cull_state(folder.path().string(), ratings).ok())
        state.SkipWithError("save failed");
    for (auto _ : state) {
        auto loaded = load_folder_cull_state(folder.path().string(), false);
        // The 5,000 keys are distinct, so a smaller loaded map means entries were lost and the
        // time would describe less work than claimed.
        if (!loaded.ok() || loaded->size() != ratings.size()) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["photos"] = static_cast<double>(ratings.size());
}
BENCHMARK(BM_LoadFolderCullState)->Unit(benchmark::kMillisecond);

// Every rating click reads and rewrites the whole state: this is the write half.
void BM_SaveFolderCullState(benchmark::State& state) {
    const testing::TempDir home;
    const testing::ScopedEnv env("HOME", home.path().string());
    const testing::TempDir folder;
    FolderCullState ratings;
    for (int i = 0; i < 5000; ++i) {
        ratings["sub/IMG_" + std::to_string(i) + ".CR3"] = {4, 1,        "Green",
                                                            1, "manual", 1718000000000 + i};
    }
    // The map is built beforehand and never changes, so the loop times nothing but the save, each
    // one going to the same folder.
    for (auto _ : state) {
        if (!save_folder_cull_state(folder.path().string(), ratings).ok())
            state.SkipWithError("save failed");
    }
    state.counters["photos"] = static_cast<double>(ratings.size());
}
BENCHMARK(BM_SaveFolderCullState)->Unit(benchmark::kMillisecond);

// The answer of a photo-list command for a 5,000-photo wedding, two faces per photo.
void BM_SerializePhotoList(benchmark::State& state) {
    std::vector<PhotoItemMetadata> photos(5000);
    for (std::size_t i = 0; i < photos.size(); ++i) {
        PhotoItemMetadata& p = photos[i];
        // Photo 13 becomes "card3/IMG_13.CR3": the number keeps ids unique while the folder part
        // repeats every ten photos.
        p.id = "card" + std::to_string(i % 10) + "/IMG_" + std::to_string(i) + ".CR3";
        p.file_name = "IMG_" + std::to_string(i) + ".CR3";
        p.file_path = "/shoots/wedding/" + p.id;
        p.ext = "CR3";
        // A small step per photo gives the scores different decimal texts, from about 0.8123 up to
        // 0.8623, so number formatting is not measured on one repeated value.
        p.overall_cull_score = 0.8123f + static_cast<float>(i) * 1e-5f;
        p.green_sharpness = 41.37f;
        p.faces.resize(2);
        for (auto& f : p.faces) {
            f.x_norm = 0.123f;
            f.ear_score = 0.31f;
            f.exempt_reason = "Khoảnh khắc hôn";
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(PhotoItemMetadata::serialize(photos));
    state.counters["photos"] = static_cast<double>(photos.size());
}
BENCHMARK(BM_SerializePhotoList)->Unit(benchmark::kMillisecond);

// One call of the built-in focus analysis on a 256 x 256 thumbnail plane: noise, where
// every point is an edge (the worst case), and a scene of smooth shading with a few hard
// object borders.
void BM_MeasureSharpness(benchmark::State& state) {
    std::vector<std::uint8_t> plane(256 * 256);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < plane.size(); ++i) {
        // A linear congruential generator in 32-bit arithmetic that wraps by definition, so the
        // plane is the same on every run. The pixels take its top bits because the low bits of
        // such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        const std::size_t x = i % 256;
        const std::size_t y = i / 256;
        // The plane is cut into blocks 48 wide and 40 high, and every third one along a row or
        // column is an object. Point (100, 50) lies in block (2, 1); the sum 3 divides by 3, so it
        // is inside one.
        const bool object = (x / 48 + y / 40) % 3 == 0;
        // The scene cannot overflow a byte: shading reaches at most 510 / 4 = 127, an object adds
        // 90 and the noise at most 3, which makes 220.
        plane[i] = state.range(0) == 0
                       ? static_cast<std::uint8_t>(seed >> 24)
                       : static_cast<std::uint8_t>((x + y) / 4 + (object ? 90 : 0) + (seed >> 30));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(measure_sharpness(plane.data(), plane.size(), 256, 256));
    }
}
BENCHMARK(BM_MeasureSharpness)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A wedding as the photo list meets it: 3,000 photos in ten card folders, RAW and JPEG
// pairs, every RAW with an XMP sidecar from another application.
struct Wedding {
    // Counts RAW and JPEG files, not sidecars: 1,500 stems with two photos each. `BM_ListFolder`
    // fails unless the listing returns exactly this number.
    static constexpr std::size_t kPhotos = 3000;
    testing::TempDir dir;

    Wedding() {
        testing::ExifFacts facts;
        const Bytes jpeg = testing::jpeg_file(facts);
        const Bytes raw = testing::tiff_raw_file(facts, 20 * 1024);
        const std::string xmp =
            R"(<x:xmpmeta><rdf:RDF><rdf:Description xmp:Rating="3" xmp:Label="Green" )"
            R"(tiff:Make="Canon"><dc:subject><rdf:Bag><rdf:li>cưới</rdf:li></rdf:Bag>)"
            R"(</dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>)";
        for (std::size_t i = 0; i < kPhotos / 2; ++i) {
            // Stems are dealt out in turn, 150 per card. Stem 0 lands at "CARD_0/IMG_1000", the
            // path that `BM_ReadXmpSidecar` has written into it, so a change of naming here must
            // be made there too.
            const fs::path card = dir / ("CARD_" + std::to_string(i % 10));
            const std::string stem = "IMG_" + std::to_string(1000 + i);
            testing::write_file(card / (stem + ".CR2"), raw);
            testing::write_file(card / (stem + ".JPG"), jpeg);
            testing::write_file(card / (stem + ".xmp"), xmp);
        }
    }
};

const Wedding& wedding() {
    static const auto w = std::make_unique<Wedding>();
    return *w;
}

void BM_ListFolder(benchmark::State& state) {
    const Wedding* w = &wedding();
    // Arg 0 lists the photos alone and Arg 1 also takes ratings from the sidecars; the gap between
    // the two is the price of the sidecars.
    const bool take_xmp = state.range(0) != 0;
    for (auto _ : state) {
        auto listed = run_folder_analysis(w->dir.path().string(), take_xmp);
        if (!listed.ok() || listed->size() != Wedding::kPhotos) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(listed);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Wedding::kPhotos));
    state.counters["photos"] = static_cast<double>(Wedding::kPhotos);
}
BENCHMARK(BM_ListFolder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ResolvePhotoBatch(benchmark::State& state) {
    const Wedding* w = &wedding();
    const testing::TempDir home;
    const testing::ScopedEnv env("HOME", home.path().string());
    AppSharedState shared;
    const std::string folder = w->dir.path().string();
    // The listing runs once before the timing, on the same shared state that the lookups use, and
    // its file names become the batch to resolve.
    auto listed = validate_photo_folder(shared, folder);
    if (!listed.ok()) {
        state.SkipWithError(listed.error().message().c_str());
        return;
    }
    std::vector<std::string> wanted;
    for (const auto& p : *listed) wanted.push_back(p.file_name);
    for (auto _ : state) {
        auto answers = resolve_photo_in_folder(shared, folder, wanted);
        if (!answers.ok()) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(answers);
    }
    // Items are single names, so the rate stays comparable if the size of the wedding changes.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(wanted.size()));
}
BENCHMARK(BM_ResolvePhotoBatch)->Unit(benchmark::kMillisecond);

void BM_ReadXmpSidecar(benchmark::State& state) {
    const Wedding* w = &wedding();
    // Filled in by hand with just the path, the RAW flag and the extension, so no probe is part of
    // the measurement.
    PhotoItemMetadata photo;
    photo.file_path = (w->dir / "CARD_0/IMG_1000.CR2").string();
    photo.is_raw = true;
    photo.ext = "cr2";
    for (auto _ : state) {
        auto read = read_xmp_sidecar(photo, "CARD_0/IMG_1000.CR2");
        // Without this check a moved or renamed sidecar would leave the benchmark timing a failed
        // search.
        if (!read.found) state.SkipWithError("no sidecar");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReadXmpSidecar);

}  // namespace
}  // namespace tavo::desktop
