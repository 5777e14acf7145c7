// `export` of a 24 MP JPEG to a 2048-pixel output in each format, and HEIC with a size limit
// that makes the quality search run (the x265 encodes dominate).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision-cull/export/export_command.hpp"
#include "vision-cull/platform/image_encode.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace {

using namespace tavo::vision_cull;

// The folder is made on the first call, and its path is kept for the rest of the process. Nothing
// here removes it, so source.jpg from an earlier run is found again and the 24 MP picture is not
// rebuilt.
std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / "tavo-vision-cull-export-bench";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

std::string source_photo() {
    const auto path = bench_dir() / "source.jpg";
    if (!std::filesystem::exists(path)) {
        cv::Mat rgb(4000, 6000, CV_8UC3);
        cv::randu(rgb, 0, 256);
        // Independent random pixels hardly compress. Blurring them with a sigma of 3 leaves
        // smoother detail to encode; the zero size lets OpenCV derive the kernel from sigma.
        cv::GaussianBlur(rgb, rgb, cv::Size(0, 0), 3.0);
        auto bytes = encode_jpeg(rgb, {}, 90);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()),
                   static_cast<std::streamsize>(bytes->size()));
    }
    return path.string();
}

// Rewritten on each call, so changed JSON takes effect even in a folder left by an earlier run.
// The temporary stream closes at the end of its statement, so the file is complete before its path
// is returned.
std::string job_file(const std::string& name, const std::string& json) {
    const auto path = bench_dir() / name;
    std::ofstream(path) << json;
    return path.string();
}

void run(benchmark::State& state, const char* format, const std::string& json) {
    init_image_libraries();
    const std::string src = source_photo();
    const std::string job = job_file(std::string(format) + ".json", json);
    const std::string dst = (bench_dir() / (std::string("out.") + format)).string();
    for (auto _ : state) {
        auto failure =
            run_export({"tavo-vision-cull", "export", src, dst, format, "2048", "90", job});
        if (failure) state.SkipWithError(failure->message.c_str());
    }
}

void BM_ExportJpeg(benchmark::State& state) { run(state, "jpg", "{}"); }
void BM_ExportPng16(benchmark::State& state) { run(state, "png", R"({"bit_depth":16})"); }
void BM_ExportTiffLzw(benchmark::State& state) {
    run(state, "tiff", R"({"bit_depth":16,"tiff_compression":"lzw"})");
}
void BM_ExportHeic(benchmark::State& state) { run(state, "heic", "{}"); }
// Differs from BM_ExportHeic only in the job's size limit, so the gap between the two times is
// what the limit costs.
void BM_ExportHeicSizeLimit(benchmark::State& state) {
    run(state, "heic", R"({"limit_file_size_kb":150})");
}

BENCHMARK(BM_ExportJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportPng16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportTiffLzw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportHeic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportHeicSizeLimit)->Unit(benchmark::kMillisecond);

}  // namespace
