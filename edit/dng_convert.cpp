/*
 * Builds the converter's command line and drives a conversion through at most two runs.
 * convert_with_compression awaits a run and then looks for its output on disk; a failure of either
 * step leads to the single retry. ProgramDngConverter::convert calls dng_convert_arguments in each
 * run, after writing any XMP to embed into a file, because the arguments carry its path and not
 * its text.
 */
#include "edit/dng_convert.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavo::edit {
namespace {

constexpr const char* kTarget = "tavo_ai_edit";

// Callers rely on success meaning the file is there; a converter that exits cleanly
// without writing it has failed.
base::Result<void> check_output(const DngConversionRequest& request) {
    struct stat st{};
    const auto path = request.output_path();
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return base::Error::format("DNG converter wrote no output at {}", path.string());
    }
    return {};
}

std::string elapsed_text(std::chrono::steady_clock::duration d) {
    // Precision 3 means significant digits, not decimals: 12345 us reads 12.3ms.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return fmt::format("{:.3}ms", static_cast<double>(us < 0 ? 0 : us) / 1000.0);
}

}  // namespace

std::vector<std::string> dng_convert_arguments(const DngConversionRequest& request,
                                               const std::filesystem::path& embed_xmp_file,
                                               bool background) {
    std::vector<std::string> args{"--input", request.input.string(), "--output",
                                  request.output_path().string()};
    if (request.long_side) {
        args.insert(args.end(), {"--long-side", std::to_string(*request.long_side)});
        // Nested because the program refuses --least-side without --long-side.
        if (request.least_side) {
            args.insert(args.end(), {"--least-side", std::to_string(*request.least_side)});
        }
    }
    if (request.compression) {
        const auto& c = *request.compression;
        // Tenths are split by integer division: 20 becomes 2.0 and 5 becomes 0.5.
        args.insert(args.end(),
                    {"--compression", c.kind == 1 ? "jxl" : "none", "--jxl-distance",
                     fmt::format("{}.{}", c.distance_tenths / 10, c.distance_tenths % 10),
                     "--jxl-effort", std::to_string(c.effort)});
    }
    args.insert(args.end(), {"--lane", request.lane == 1 ? "bulk" : "interactive", "--options",
                             fmt::format("{},{}", request.option_a, request.option_b)});
    if (!embed_xmp_file.empty()) args.insert(args.end(), {"--xmp", embed_xmp_file.string()});
    // The one option without a value; the program's parser takes a value after every other.
    if (background) args.emplace_back("--background");
    return args;
}

// Both parameters are references held across suspensions, so they must outlive the awaited task.
boost::asio::awaitable<base::Result<void>> convert_with_compression(
    DngConverter& converter, const DngConversionRequest& request) {
    // Taken once, so the logged time of a retried conversion includes the failed run.
    const auto start = std::chrono::steady_clock::now();
    auto first = co_await converter.convert(request, false);
    // Overwriting the result sends a missing file down the same retry path as a failed run.
    if (first.ok()) first = check_output(request);
    if (!first.ok()) {
        TAVO_WARN(kTarget,
                  "DNG conversion of {} failed, retrying with the background converter: {}",
                  request.input.string(), first.error().chain());
        auto second = co_await converter.convert(request, true);
        if (second.ok()) second = check_output(request);
        if (!second.ok()) {
            // The caller gets only the second run's error; the first one's is in the warning
            // above.
            co_return std::move(second).error().context(
                "DNG conversion retry attempted, but failed again");
        }
    }
    TAVO_INFO(kTarget, "DNG conversion completed in {}",
              elapsed_text(std::chrono::steady_clock::now() - start));
    co_return base::Result<void>{};
}

}  // namespace tavo::edit
