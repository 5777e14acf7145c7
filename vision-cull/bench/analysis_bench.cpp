// Per-photo analysis of a 24 MP JPEG, `analyze` over a folder of 200 generated 6 MP photos,
// cold (--fresh) and reused (a second run over the unchanged folder), and `analyze` over 30
// photos of 24 MP with faces (dlib's example face pictures enlarged onto a textured frame) with
// the run's own worker count: photos a second and the process's CPU time a photo; the same 30
// photos analysed by the tool itself, a process of its own as the desktop starts it, with its
// peak memory, beside a plain full-size decode of each photo on one thread. The face search of
// one such photo's thumbnail against dlib's own, and the landmark model's reading against
// dlib's own reader of the same file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vision-cull/analysis/photo_analysis.hpp"
#include "vision-cull/analysis/run.hpp"
#include "vision-cull/bench/face_set.hpp"
#include "vision-cull/platform/dlib_kernels.hpp"
#include "vision-cull/platform/face_detector.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_properties.hpp"

extern char** environ;

namespace {

using namespace tavo::vision_cull;
using namespace tavo::vision_cull::bench;

class NullIo final : public Io {
  public:
    void write_out(std::string_view) override {}
    void write_err(std::string_view) override {}
};

std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / "tavo-vision-cull-bench";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

void BM_AnalyzePhoto24MP(benchmark::State& state) {
    init_image_libraries();
    const auto path = bench_dir() / "single" / "big.jpg";
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(path.parent_path());
        write_photo(path, picture(6000, 4000), 0);
    }
    auto detector = make_dlib_face_detector(landmark_model_path_from_environment());
    NullIo io;
    PhotoAnalysisContext context{*detector, io};
    // One analysis first, so that the detector's one-time set-up is not timed.
    analyze_photo(path, path.parent_path().string(), std::nullopt, context);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            analyze_photo(path, path.parent_path().string(), std::nullopt, context));
    }
}
BENCHMARK(BM_AnalyzePhoto24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

std::filesystem::path folder_of_200() {
    const auto dir = bench_dir() / "folder200";
    if (!std::filesystem::exists(dir / "p199.jpg")) {
        std::filesystem::create_directories(dir);
        const cv::Mat rgb = picture(3000, 2000);
        for (int i = 0; i < 200; ++i)
            write_photo(dir / ("p" + std::to_string(i) + ".jpg"), rgb, i * 3);
    }
    return dir;
}

int run_folder(const std::filesystem::path& dir, bool fresh) {
    NullIo io;
    static std::shared_ptr<FaceDetector> detector =
        make_dlib_face_detector(landmark_model_path_from_environment());
    AnalyzeOptions options;
    options.getenv = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "TAVO_CACHE_DIR") return (bench_dir() / "cache").string();
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    options.analyze = [&io](const std::filesystem::path& p, const std::string& f,
                            const std::optional<PhotoMetaOut>& seed) {
        PhotoAnalysisContext context{*detector, io};
        return analyze_photo(p, f, seed, context);
    };
    std::vector<std::string> args = {"tavo-vision-cull", "analyze", dir.string()};
    if (fresh) args.push_back("--fresh");
    return run_analyze(args, io, options);
}

void BM_AnalyzeFolderCold(benchmark::State& state) {
    init_image_libraries();
    const auto dir = folder_of_200();
    for (auto _ : state) benchmark::DoNotOptimize(run_folder(dir, true));
    state.counters["photos"] = 200;
}
BENCHMARK(BM_AnalyzeFolderCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_AnalyzeFolderReused(benchmark::State& state) {
    init_image_libraries();
    const auto dir = folder_of_200();
    run_folder(dir, false);
    for (auto _ : state) benchmark::DoNotOptimize(run_folder(dir, false));
    state.counters["photos"] = 200;
}
BENCHMARK(BM_AnalyzeFolderReused)->Unit(benchmark::kMillisecond)->UseRealTime();

std::filesystem::path folder_of_faces() {
    const auto dir = bench_dir() / "faces30";
    const std::string missing = make_face_set(dir);
    if (!missing.empty()) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        std::exit(1);
    }
    return dir;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_AnalyzeFaces24MP(benchmark::State& state) {
    init_image_libraries();
    const auto dir = folder_of_faces();
    // The landmark model is read before the clock starts, by a run over one of the photos.
    const auto warm = bench_dir() / "faces-warm";
    std::filesystem::create_directories(warm);
    std::filesystem::copy_file(dir / "f0.jpg", warm / "f0.jpg",
                               std::filesystem::copy_options::overwrite_existing);
    run_folder(warm, true);
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        benchmark::DoNotOptimize(run_folder(dir, true));
        cpu += process_cpu_seconds() - before;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["photos/s"] =
        benchmark::Counter(kFacePhotos * runs, benchmark::Counter::kIsRate);
    state.counters["CPU s a photo"] = cpu / (kFacePhotos * runs);
}
BENCHMARK(BM_AnalyzeFaces24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// What one run of the tool cost: its peak resident memory and the CPU time of all its threads.
struct ProcessCost {
    long peak_kib = 0;
    double cpu_seconds = 0;
};

// Runs `tavo-vision-cull analyze DIR --fresh` with its output thrown away and the bench's own
// cache folder: what it cost, or nothing when it fails.
std::optional<ProcessCost> analyze_process_cost(const std::filesystem::path& dir) {
    const std::string bin = TAVO_VISION_CULL_BIN;
    const std::string folder = dir.string();
    std::vector<char*> argv = {const_cast<char*>(bin.c_str()), const_cast<char*>("analyze"),
                               const_cast<char*>(folder.c_str()), const_cast<char*>("--fresh"),
                               nullptr};
    const std::string cache = "TAVO_CACHE_DIR=" + (bench_dir() / "cache").string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).rfind("TAVO_CACHE_DIR=", 0) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(cache.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return ProcessCost{
        usage.ru_maxrss,
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6};
}

// The tool's own run over the 30 photos of faces, start-up and model reading included, on
// every processor the bench may use: photos a second, CPU time a photo and the highest peak
// memory of the runs. The peer is a plain decode of each photo at full size, one after
// another on one thread, as djpeg would make it, right after each run on the same cores.
// Two ratios: the tool's photos a second over the peer's (it follows how many of its cores
// the tool gets, so the machine's load), and the tool's CPU a photo over the peer's (which
// depends on that load far less).
void BM_AnalyzeFacesProcess(benchmark::State& state) {
    init_image_libraries();
    const auto dir = folder_of_faces();
    double tool = 0;
    double peer = 0;
    double tool_cpu = 0;
    double peer_cpu = 0;
    long peak_kib = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::optional<ProcessCost> cost = analyze_process_cost(dir);
        const auto middle = std::chrono::steady_clock::now();
        if (!cost) {
            state.SkipWithError("tavo-vision-cull analyze failed");
            return;
        }
        const double peer_cpu_before = process_cpu_seconds();
        for (int i = 0; i < kFacePhotos; ++i) {
            const auto photo = dir / ("f" + std::to_string(i) + ".jpg");
            benchmark::DoNotOptimize(decode_thumbnail(photo, 0, false, false));
        }
        const auto end = std::chrono::steady_clock::now();
        peer_cpu += process_cpu_seconds() - peer_cpu_before;
        tool += std::chrono::duration<double>(middle - start).count();
        peer += std::chrono::duration<double>(end - middle).count();
        tool_cpu += cost->cpu_seconds;
        peak_kib = std::max(peak_kib, cost->peak_kib);
    }
    const auto photos = kFacePhotos * static_cast<double>(state.iterations());
    state.counters["photos/s"] = photos / tool;
    state.counters["full decodes/s"] = photos / peer;
    state.counters["tool/peer"] = peer / tool;
    state.counters["CPU ms a photo"] = tool_cpu * 1000 / photos;
    state.counters["decode CPU ms"] = peer_cpu * 1000 / photos;
    state.counters["CPU tool/peer"] = tool_cpu / peer_cpu;
    state.counters["peak MiB"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_AnalyzeFacesProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The face search of one 24 MP photo's analysis thumbnail (2560 pixels wide), side by side
// on the helper threads as the tool runs it, against dlib's own search of it on one thread:
// the peer, and the ratio of the two.
void BM_FaceSearchThumbnail(benchmark::State& state) {
    init_image_libraries();
    const auto decoded =
        decode_thumbnail(folder_of_faces() / "f0.jpg", kAnalysisThumbnailMaxPixels, false, true);
    if (!decoded) {
        state.SkipWithError("the photo of faces cannot be decoded");
        return;
    }
    const cv::Mat& pixels = decoded->pixels;
    // The detector's filters are unpacked before the clock starts.
    benchmark::DoNotOptimize(dlib_kernels::detect_frontal_faces(pixels, false));
    benchmark::DoNotOptimize(dlib_kernels::detect_frontal_faces_one_thread(pixels, false));
    double ours = 0;
    double dlib_own = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(dlib_kernels::detect_frontal_faces(pixels, false));
        const auto middle = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(dlib_kernels::detect_frontal_faces_one_thread(pixels, false));
        const auto end = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(middle - start).count();
        dlib_own += std::chrono::duration<double>(end - middle).count();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["ours ms"] = 1000 * ours / runs;
    state.counters["dlib ms"] = 1000 * dlib_own / runs;
    state.counters["ours/dlib"] = ours / dlib_own;
}
BENCHMARK(BM_FaceSearchThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Reading the landmark model as the tool does (its trees straight from their bytes), and
// dlib's own reading of the same file: the peer, and the ratio of the two.
void BM_LandmarkModelLoad(benchmark::State& state) {
    const std::string path = landmark_model_path_from_environment();
    double ours = 0;
    double dlib_own = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(dlib_kernels::load_landmark_model(path));
        const auto middle = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(dlib_kernels::landmarks_as_dlib_places_them(path, {}, {}));
        const auto end = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(middle - start).count();
        dlib_own += std::chrono::duration<double>(end - middle).count();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["ours ms"] = 1000 * ours / runs;
    state.counters["dlib ms"] = 1000 * dlib_own / runs;
    state.counters["ours/dlib"] = ours / dlib_own;
}
BENCHMARK(BM_LandmarkModelLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Landmarks on the 24 faces of one example picture (enlarged three times, as on a 24 MP
// photo's analysis thumbnail), 20 times each, by the tool's model and by dlib's own predictor
// (its reading of the file, timed apart, left out): the peer, and the ratio of the two.
void BM_PlaceLandmarks(benchmark::State& state) {
    init_image_libraries();
    const std::string path = landmark_model_path_from_environment();
    const auto decoded =
        decode_thumbnail("/usr/share/doc/libdlib19.1/examples/faces/bald_guys.jpg", 0, false, true);
    if (!decoded) {
        state.SkipWithError("the example faces are missing: install libdlib19.1");
        return;
    }
    cv::Mat pixels;
    cv::resize(decoded->pixels, pixels, cv::Size(), 3.0, 3.0, cv::INTER_CUBIC);
    const auto faces = dlib_kernels::detect_frontal_faces(pixels, false);
    std::vector<dlib_kernels::PixelBox> boxes;
    for (int r = 0; r < 20; ++r) boxes.insert(boxes.end(), faces.begin(), faces.end());
    const auto model = dlib_kernels::load_landmark_model(path);
    double ours = 0;
    double dlib_own = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& box : boxes) {
            benchmark::DoNotOptimize(dlib_kernels::predict_landmarks(*model, pixels, box));
        }
        const auto placed = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(dlib_kernels::landmarks_as_dlib_places_them(path, pixels, {}));
        const auto read = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(dlib_kernels::landmarks_as_dlib_places_them(path, pixels, boxes));
        const auto end = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(placed - start).count();
        dlib_own += std::chrono::duration<double>((end - read) - (read - placed)).count();
    }
    const double n = static_cast<double>(state.iterations() * boxes.size());
    state.counters["faces"] = static_cast<double>(faces.size());
    state.counters["ours us a face"] = 1e6 * ours / n;
    state.counters["dlib us a face"] = 1e6 * dlib_own / n;
    state.counters["ours/dlib"] = ours / dlib_own;
}
BENCHMARK(BM_PlaceLandmarks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
