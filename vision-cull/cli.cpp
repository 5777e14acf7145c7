/*
 * Turns a command line into one subcommand's run and its exit status. run_cli sets up the image
 * libraries, picks the subcommand from the second argument and hands it the whole argument list,
 * so the photo is at index 2 and further operands start at 3. The picture subcommands decode a
 * reduced image, derive their bytes from it and write them to Io only once every step has
 * succeeded, so a failure gives status 1 and no output. Export and retag report failures as one
 * line of error text, while analyze gets its detector and environment through callbacks.
 */
#include "vision-cull/cli.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "vision-cull/analysis/photo_analysis.hpp"
#include "vision-cull/analysis/records.hpp"
#include "vision-cull/analysis/run.hpp"
#include "vision-cull/export/export_command.hpp"
#include "vision-cull/image.hpp"
#include "vision-cull/numbers.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_encode.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull {

namespace {

constexpr std::int64_t kPreviewDefaultPixels = 1600;
constexpr std::int64_t kRgbDefaultSize = 96;
constexpr std::int64_t kRgbSizedDefaultSize = 160;
constexpr std::int64_t kRgbSizedMaxDecode = 1600;
constexpr std::int64_t kFacesThumbnailPixels = 1024;
constexpr double kPreviewQuality = 0.88;

std::int64_t numeric_operand(const std::vector<std::string>& args, std::size_t position,
                             std::int64_t fallback) {
    if (position >= args.size()) return fallback;
    return parse_int64(args[position]).value_or(fallback);
}

bool has_flag_from(const std::vector<std::string>& args, std::size_t from, const char* flag) {
    for (std::size_t i = from; i < args.size(); ++i) {
        if (args[i] == flag) return true;
    }
    return false;
}

// 2 x size, or nothing when it does not fit 64 bits.
std::optional<std::int64_t> doubled(std::int64_t size) {
    // The builtin reports overflow instead of wrapping: 96 gives 192, while a size above half the
    // 64-bit maximum gives nothing and the caller stops with status 1.
    std::int64_t out = 0;
    if (__builtin_mul_overflow(size, 2, &out)) return std::nullopt;
    return out;
}

// A factory in the options takes precedence, and then the landmark model's path is not looked up
// at all.
std::unique_ptr<FaceDetector> detector_for(const CliOptions& options) {
    if (options.make_detector) return options.make_detector();
    return make_dlib_face_detector(landmark_model_path_from_environment());
}

int run_preview(const std::vector<std::string>& args, Io& io) {
    const std::int64_t max_px = numeric_operand(args, 3, kPreviewDefaultPixels);
    // The search starts after the photo operand, so a file of that name is not taken for the flag.
    const bool sensor = has_flag_from(args, 3, "--sensor");
    auto image = decode_thumbnail(args[2], max_px, false, !sensor);
    if (!image) return 1;
    auto bytes = encode_still(*image, "JPEG", kPreviewQuality);
    if (!bytes) return 1;
    io.write_out(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    return 0;
}

// The optional header is 8 bytes, width then height, each a 32-bit number with its lowest byte
// first whatever the machine's own order: 160 becomes A0 00 00 00. Header and pixels go out in a
// single write.
void write_samples(Io& io, const RgbSample& sample, bool with_header) {
    std::string out;
    out.reserve(sample.bytes.size() + 8);
    if (with_header) {
        for (std::uint32_t v : {static_cast<std::uint32_t>(sample.width),
                                static_cast<std::uint32_t>(sample.height)}) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    }
    out.append(reinterpret_cast<const char*>(sample.bytes.data()), sample.bytes.size());
    io.write_out(out);
}

int run_rgb(const std::vector<std::string>& args, Io& io) {
    const std::int64_t size = numeric_operand(args, 3, kRgbDefaultSize);
    // Decoding at twice the sample size leaves the sampler more pixels than it has to produce; the
    // default 96 decodes at 192.
    const auto max_px = doubled(size);
    if (!max_px) return 1;
    auto image = decode_thumbnail(args[2], *max_px, false, true);
    if (!image) return 1;
    auto sample = render_rgb_bytes(*image, size, SampleMode::Clamp);
    if (!sample) return 1;
    write_samples(io, *sample, false);
    return 0;
}

int run_rgb_sized(const std::vector<std::string>& args, Io& io) {
    const std::int64_t size = numeric_operand(args, 3, kRgbSizedDefaultSize);
    const bool sensor = has_flag_from(args, 0, "--sensor");
    const auto max_px = doubled(size);
    if (!max_px) return 1;
    // The cap bounds the decode for large requests: size 160 decodes at 320, but 1000 decodes at
    // 1600 rather than 2000. The sampler still receives the full requested size.
    auto image = decode_thumbnail(args[2], std::min(*max_px, kRgbSizedMaxDecode), false, !sensor);
    if (!image) return 1;
    auto sample = render_rgb_bytes(*image, size, SampleMode::Fit);
    if (!sample) return 1;
    write_samples(io, *sample, true);
    return 0;
}

// floor(v * n) limited to 0..n.
int clamp_index(int n, double v) {
    const double f = std::floor(v * n);
    // Written as a negated comparison so that NaN also ends up at 0. Both limits are checked
    // before the cast, since converting an out-of-range double to int is undefined.
    if (!(f > 0)) return 0;
    // n itself is allowed because callers use the result as an exclusive end as well as a start.
    if (f > n) return n;
    return static_cast<int>(f);
}

int run_faces(const std::vector<std::string>& args, Io& io, const CliOptions& options) {
    auto image = decode_thumbnail(args[2], kFacesThumbnailPixels, false, true);
    if (!image) return 1;
    const Image bitmap = flatten_to_srgb8(*image);
    const int W = bitmap.width();
    const int H = bitmap.height();
    auto detector = detector_for(options);
    std::vector<FaceObservation> observations;
    // A failed search is treated like a photo without faces: the list stays empty, and an empty
    // result is still encoded and written.
    if (auto found = detector->detect_face_rectangles(bitmap); found.ok())
        observations = std::move(*found);

    std::vector<SkinFaceOut> faces;
    for (const FaceObservation& o : observations) {
        // The detector's y is the box's lower edge measured from the bottom of the photo; rows and
        // the reported y count from the top.
        const double top = 1.0 - o.y - o.h;
        // Averages only a patch inside the box: the middle half of its width and from 45% to 80%
        // of its height. With a 1024 x 768 bitmap and x, y 0.25 and w, h 0.5, that is columns 384
        // to 639 and rows 364 to 498.
        const int c0 = clamp_index(W, o.x + 0.25 * o.w);
        const int c1 = clamp_index(W, o.x + 0.75 * o.w);
        const int r0 = clamp_index(H, top + 0.45 * o.h);
        const int r1 = clamp_index(H, top + 0.8 * o.h);
        // A box too small or too far outside the bitmap leaves no pixels. It is dropped from the
        // output, which also keeps the divisor below above zero.
        if (c1 <= c0 || r1 <= r0) continue;
        std::uint64_t sums[3] = {0, 0, 0};
        for (int r = r0; r < r1; ++r) {
            const std::uint8_t* px = bitmap.pixels.ptr(r) + static_cast<std::size_t>(c0) * 3;
            for (int c = c0; c < c1; ++c, px += 3) {
                sums[0] += px[0];
                sums[1] += px[1];
                sums[2] += px[2];
            }
        }
        const auto count = static_cast<float>(static_cast<std::uint64_t>(c1 - c0) * (r1 - r0));
        SkinFaceOut face;
        face.x = static_cast<float>(o.x);
        face.y = static_cast<float>(top);
        face.w = static_cast<float>(o.w);
        face.h = static_cast<float>(o.h);
        // Channel means stay on the 0 to 255 scale of the bitmap's bytes.
        face.r = static_cast<float>(sums[0]) / count;
        face.g = static_cast<float>(sums[1]) / count;
        face.b = static_cast<float>(sums[2]) / count;
        faces.push_back(face);
    }
    auto encoded = encode_skin_faces(faces);
    if (!encoded) return 1;
    io.write_out(*encoded);
    return 0;
}

// Returns the exit status: 0 without a failure, else 1 after writing the prefixed message, passed
// through one_line.
int report_export_failure(const std::optional<ExportFailure>& failure, const char* prefix, Io& io) {
    if (!failure) return 0;
    io.write_err(std::string(prefix) + one_line(failure->message) + "\n");
    return 1;
}

int run_analyze_command(const std::vector<std::string>& args, Io& io, const CliOptions& options) {
    // Shared ownership lets both callbacks below hold the same detector. `io` is captured by
    // reference, so those callbacks must not outlive this call.
    std::shared_ptr<FaceDetector> detector = detector_for(options);
    AnalyzeOptions analyze;
    analyze.handle_stop_signals = options.handle_stop_signals;
    analyze.getenv = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // An unset variable is reported as absent, which keeps it distinct from one set to an
        // empty string.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    analyze.prepare = [detector] { detector->prepare(); };
    analyze.analyze = [detector, &io](const std::filesystem::path& photo, const std::string& folder,
                                      const std::optional<PhotoMetaOut>& seed) {
        PhotoAnalysisContext context{*detector, io};
        return analyze_photo(photo, folder, seed, context);
    };
    return run_analyze(args, io, analyze);
}

}  // namespace

// Turns exceptions from `run` into an ordinary failure, so export and retag report a message for
// them too. The bad_alloc handler must come before the one for std::exception, its base class, or
// it would never be reached.
int run_export_like(std::optional<ExportFailure> (*run)(const std::vector<std::string>&),
                    const std::vector<std::string>& args, const char* prefix, Io& io) {
    std::optional<ExportFailure> failure;
    try {
        failure = run(args);
    } catch (const std::bad_alloc&) {
        failure = ExportFailure{"out of memory"};
    } catch (const std::exception& error) {
        failure = ExportFailure{error.what()};
    } catch (...) {
        failure = ExportFailure{"unknown error"};
    }
    return report_export_failure(failure, prefix, io);
}

int run_cli(const std::vector<std::string>& args, Io& io, const CliOptions& options) {
    init_image_libraries();
    if (args.size() < 2) return 0;
    const std::string& command = args[1];
    try {
        if (command == "preview" && args.size() >= 3) return run_preview(args, io);
        if (command == "rgb" && args.size() >= 3) return run_rgb(args, io);
        if (command == "rgb-sized" && args.size() >= 3) return run_rgb_sized(args, io);
        if (command == "faces" && args.size() >= 3) return run_faces(args, io, options);
        // Export and retag are called whatever the number of operands, so a short command line
        // reaches them, whereas the other subcommands need a photo operand to be run.
        if (command == "export") return run_export_like(run_export, args, "export failed: ", io);
        if (command == "retag") return run_export_like(run_retag, args, "retag failed: ", io);
        if (command == "analyze" && args.size() >= 3) return run_analyze_command(args, io, options);
    } catch (const std::bad_alloc&) {
        // A picture too large for memory: the subcommand cannot produce its output.
        return 1;
    }
    // Also reached by an unknown subcommand or one without its photo operand: nothing is written
    // and the status is 0.
    return 0;
}

}  // namespace tavo::vision_cull
