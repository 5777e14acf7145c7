// Benchmarks of the grid thumbnail of one camera-sized JPEG (6000 x 4000, gradients and
// fine detail at quality 90): from a scaled decode of the photo, from the 1620 x 1080
// preview a camera stores after it, and, for comparison, the full decode the large view's
// preview needs. Beside the scaled decode, its peer in the same run: vipsthumbnail making
// the same thumbnails (512 pixels, quality 85) of a first screen's 20 such photos.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "desktop/photos/grid_thumbnail.hpp"
#include "desktop/tests/fixtures.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

// `grain`: the sensor noise of a high-ISO shot, which most of a file's bytes then code.
testing::Bytes detailed_jpeg(std::uint32_t width, std::uint32_t height, bool with_grain = true,
                             int quality = 90) {
    jaypeg::PixelImage image;
    image.width = width;
    image.height = height;
    image.components = 3;
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const double fx = x * 6000.0 / width;
            const double fy = y * 4000.0 / height;
            noise = noise * 1664525u + 1013904223u;
            const int grain = with_grain ? static_cast<int>((noise >> 24) % 24) - 12 : 0;
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            const double wave = std::sin(fx * 0.01) * std::cos(fy * 0.013);
            p[0] = static_cast<std::uint8_t>(std::clamp(120 + 80 * wave + grain, 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(
                std::clamp(110 + 60 * std::sin((fx + fy) * 0.004) + grain, 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(
                std::clamp(90 + fy * 0.03 - 40 * wave + grain, 0.0, 255.0));
        }
    jaypeg::Compressor encoder;
    auto bytes = encoder.compress(image, quality);
    return bytes.ok() ? std::move(*bytes) : testing::Bytes{};
}

struct Photos {
    testing::TempDir dir;
    fs::path plain = dir.path() / "PLAIN.JPG";
    fs::path with_preview = dir.path() / "CAMERA.JPG";
    Photos() {
        const testing::Bytes photo = detailed_jpeg(6000, 4000);
        testing::ExifFacts facts;
        facts.orientation = 1;
        testing::write_file(plain, testing::camera_jpeg_file(facts, photo));
        testing::write_file(with_preview,
                            testing::camera_jpeg_file(facts, photo, detailed_jpeg(160, 107),
                                                      detailed_jpeg(1620, 1080)));
    }
};

Photos& photos() {
    static Photos p;
    return p;
}

void BM_GridThumbnailScaledDecode(benchmark::State& state) {
    const fs::path file = photos().plain;
    for (auto _ : state) {
        auto made = make_jpeg_thumbnail(file);
        if (!made.ok() || made->source != ThumbnailSource::ScaledDecode) {
            state.SkipWithError("no scaled thumbnail");
            return;
        }
        benchmark::DoNotOptimize(made->jpeg.data());
    }
}
BENCHMARK(BM_GridThumbnailScaledDecode)->Unit(benchmark::kMillisecond);

void BM_GridThumbnailEmbeddedPreview(benchmark::State& state) {
    const fs::path file = photos().with_preview;
    for (auto _ : state) {
        auto made = make_jpeg_thumbnail(file);
        if (!made.ok() || made->source != ThumbnailSource::EmbeddedImage) {
            state.SkipWithError("no embedded thumbnail");
            return;
        }
        benchmark::DoNotOptimize(made->jpeg.data());
    }
}
BENCHMARK(BM_GridThumbnailEmbeddedPreview)->Unit(benchmark::kMillisecond);

// A first screen of the grid: 20 photos, each made cold (no thumbnail kept anywhere), one
// after another on one thread; the files' bytes are in the page cache for both sides.
// Grainy photos at quality 90, or smooth ones at 75.
struct Screen {
    testing::TempDir dir;
    std::vector<fs::path> files;
    std::uint64_t file_bytes = 0;
    explicit Screen(bool grain) {
        const testing::Bytes photo = detailed_jpeg(6000, 4000, grain, grain ? 90 : 75);
        testing::ExifFacts facts;
        facts.orientation = 1;
        const testing::Bytes file = testing::camera_jpeg_file(facts, photo);
        file_bytes = file.size();
        for (int i = 0; i < 20; ++i) {
            files.push_back(dir.path() / fmt::format("IMG_{:04}.JPG", i));
            testing::write_file(files.back(), file);
        }
    }
};

Screen& screen(bool grain) {
    static Screen grainy(true);
    static Screen smooth(false);
    return grain ? grainy : smooth;
}

struct PeerRun {
    double wall_s = 0;
    double cpu_s = 0;  // user and system time of the process and every thread it ran
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// One vipsthumbnail process making every file's 512-pixel thumbnail at quality 85, on one
// thread (as the grid makes each of its thumbnails); nullopt without vipsthumbnail.
std::optional<PeerRun> vipsthumbnail_run(const std::vector<fs::path>& files, const fs::path& out) {
    std::vector<std::string> args = {"vipsthumbnail", "-s", "512", "-o",
                                     (out / "%s.jpg[Q=85]").string()};
    for (const fs::path& f : files) args.push_back(f.string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = {"VIPS_CONCURRENCY=1"};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("VIPS_CONCURRENCY=", 0) != 0) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), envp.data()) != 0)
        return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    PeerRun run;
    run.wall_s = took.count();
    run.cpu_s = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                seconds(before.ru_stime);
    return run;
}

// The screen's cold thumbnails, then the peer's: both per thumbnail, and their ratio (wall
// and CPU; one thread each, so the two agree unless the machine is busy).
void BM_ColdThumbnailsBesideVipsthumbnail(benchmark::State& state) {
    const Screen& photos = screen(state.range(0) != 0);
    const std::vector<fs::path>& files = photos.files;
    // The best round of each side: the figure least disturbed by other work on the machine.
    double ours_wall = 1e9;
    double ours_cpu = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        rusage before{};
        ::getrusage(RUSAGE_THREAD, &before);
        for (const fs::path& file : files) {
            auto made = make_jpeg_thumbnail(file);
            if (!made.ok() || made->source != ThumbnailSource::ScaledDecode) {
                state.SkipWithError("no scaled thumbnail");
                return;
            }
            benchmark::DoNotOptimize(made->jpeg.data());
        }
        rusage after{};
        ::getrusage(RUSAGE_THREAD, &after);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ours_wall = std::min(ours_wall, took.count());
        ours_cpu = std::min(ours_cpu, seconds(after.ru_utime) - seconds(before.ru_utime) +
                                          seconds(after.ru_stime) - seconds(before.ru_stime));
    }
    const double n = static_cast<double>(files.size());
    state.counters["photo_MB"] = static_cast<double>(photos.file_bytes) / 1e6;
    state.counters["ms_a_thumbnail"] = ours_wall / n * 1e3;
    state.counters["cpu_ms_a_thumbnail"] = ours_cpu / n * 1e3;
    // The peer's best of three runs.
    testing::TempDir out;
    std::optional<PeerRun> best;
    for (int i = 0; i < 3; ++i) {
        const auto run = vipsthumbnail_run(files, out.path());
        if (!run) break;
        if (!best) best = run;
        best->wall_s = std::min(best->wall_s, run->wall_s);
        best->cpu_s = std::min(best->cpu_s, run->cpu_s);
    }
    if (!best) {
        state.counters["peer_missing"] = 1;
        return;
    }
    state.counters["peer_vipsthumbnail_ms_a_thumbnail"] = best->wall_s / n * 1e3;
    state.counters["peer_vipsthumbnail_cpu_ms_a_thumbnail"] = best->cpu_s / n * 1e3;
    state.counters["vs_peer"] = ours_wall / best->wall_s;
    state.counters["cpu_vs_peer"] = ours_cpu / best->cpu_s;
}
BENCHMARK(BM_ColdThumbnailsBesideVipsthumbnail)
    ->ArgName("grain")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// What a thumbnail cost before: the whole photo decoded at full size.
void BM_FullDecodeForComparison(benchmark::State& state) {
    const std::string bytes = testing::read_file(photos().plain);
    const std::span<const std::uint8_t> jpeg(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    jaypeg::Decompressor decoder;
    for (auto _ : state) {
        auto image = decoder.decompress(jpeg, 1, false);
        if (!image.ok()) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(image->pixels.data());
    }
}
BENCHMARK(BM_FullDecodeForComparison)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::desktop
