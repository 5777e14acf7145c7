// Per-photo analysis of a 24 MP JPEG, `analyze` over a folder of 200 generated 6 MP photos,
// cold (--fresh) and reused (a second run over the unchanged folder), and `analyze` over 30
// photos of 24 MP with faces (dlib's example face pictures enlarged onto a textured frame) with
// the run's own worker count: photos a second and the process's CPU time a photo.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <exiv2/exiv2.hpp>
#include <opencv2/imgproc.hpp>

#include "vision-cull/analysis/photo_analysis.hpp"
#include "vision-cull/analysis/run.hpp"
#include "vision-cull/platform/face_detector.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_encode.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace {

using namespace tavo::vision_cull;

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

// A textured picture: a gradient with a fine checkerboard in its centre.
cv::Mat picture(int width, int height) {
    cv::Mat m(height, width, CV_8UC3);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const bool centre =
                std::abs(c - width / 2) < width / 6 && std::abs(r - height / 2) < height / 6;
            const uchar v = centre ? (((r / 6 + c / 6) % 2) != 0 ? 230 : 25)
                                   : static_cast<uchar>(c * 255 / width);
            m.at<cv::Vec3b>(r, c) = cv::Vec3b(v, static_cast<uchar>(r * 255 / height), 128);
        }
    }
    return m;
}

void write_photo(const std::filesystem::path& path, const cv::Mat& rgb, int second) {
    auto bytes = encode_jpeg(rgb, {}, 90);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    char date[32];
    std::snprintf(date, sizeof date, "2024:06:01 10:%02d:%02d", second / 60, second % 60);
    image->exifData()["Exif.Photo.DateTimeOriginal"] = std::string(date);
    image->exifData()["Exif.Photo.FocalLength"] = "85/1";
    image->writeMetadata();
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

// Debian's libdlib19.1 documentation examples: pictures of people, about 500 pixels wide.
constexpr const char* kExampleFaces = "/usr/share/doc/libdlib19.1/examples/faces";
constexpr const char* kPeoplePictures[] = {
    "2007_007763.jpg", "2008_001009.jpg", "2008_001322.jpg", "2008_002079.jpg", "2008_002470.jpg",
    "2008_002506.jpg", "2008_004176.jpg", "2008_007676.jpg", "2009_004587.jpg", "bald_guys.jpg"};
constexpr int kFacePhotos = 30;

// 30 photos of 6000 x 4000: each people picture enlarged three ways (to 5400, 4200 and 3000
// pixels wide, so faces of about 1000, 800 and 550 pixels) and set on the textured frame.
std::filesystem::path folder_of_faces() {
    const auto dir = bench_dir() / "faces30";
    const auto last = dir / ("f" + std::to_string(kFacePhotos - 1) + ".jpg");
    if (std::filesystem::exists(last)) return dir;
    std::filesystem::create_directories(dir);
    const cv::Mat frame = picture(6000, 4000);
    int n = 0;
    for (const int width : {5400, 4200, 3000}) {
        for (const char* name : kPeoplePictures) {
            const auto decoded =
                decode_thumbnail(std::filesystem::path(kExampleFaces) / name, 0, false, true);
            if (!decoded) {
                std::fprintf(stderr, "%s/%s is missing: install libdlib19.1 with its examples\n",
                             kExampleFaces, name);
                std::exit(1);
            }
            const cv::Mat& rgb = decoded->pixels;
            const int height = std::min(4000, rgb.rows * width / rgb.cols);
            cv::Mat big;
            cv::resize(rgb, big, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
            cv::Mat photo = frame.clone();
            big.copyTo(photo(cv::Rect((6000 - width) / 2, (4000 - height) / 2, width, height)));
            write_photo(dir / ("f" + std::to_string(n) + ".jpg"), photo, n);
            ++n;
        }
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

}  // namespace
