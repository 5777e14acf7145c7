#include "vision-cull/export/export_command.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <variant>

#include "vision-cull/export/export_steps.hpp"
#include "vision-cull/export/image_processing.hpp"
#include "vision-cull/export/job.hpp"
#include "vision-cull/numbers.hpp"

namespace tavo::vision_cull {

namespace {

// The whole file, or the system's description of why it cannot be read.
std::variant<std::string, std::string> read_job_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(errno));
    std::string bytes;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed)
        return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(err));
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(bytes));
}

}  // namespace

std::optional<ExportFailure> run_export(const std::vector<std::string>& args) {
    // The program name, the subcommand and six values.
    if (args.size() < 8) {
        return ExportFailure{
            "usage: export <src> <dst> <format> <maxPx> <quality> <job_json_path>"};
    }
    const std::string& format = args[4];
    const auto max_px = parse_int64(args[5]);
    if (!max_px || *max_px < 0) return ExportFailure{"invalid maxPx " + args[5]};
    const auto quality = parse_int64(args[6]);
    if (!quality || *quality < 1 || *quality > 100) {
        return ExportFailure{"invalid quality " + args[6]};
    }
    auto file = read_job_file(args[7]);
    if (file.index() == 1) {
        return ExportFailure{"cannot read job file " + args[7] + ": " + std::get<1>(file)};
    }
    auto decoded = decode_export_job(std::get<0>(file));
    if (auto* error = std::get_if<JobDecodeError>(&decoded)) return job_failure(*error);
    const ExportJob& job = std::get<ExportJob>(decoded);
    const auto type = output_type_of(format);
    if (!type) return ExportFailure{"unsupported format " + format};
    if (job.bit_depth != 8 && job.bit_depth != 16) {
        return ExportFailure{"bit_depth must be 8 or 16"};
    }
    auto space = resolve_color_space(job.color_space);
    if (!space.ok()) return ExportFailure{space.error().message()};
    // Encoding the output with its metadata is not part of this build yet.
    return ExportFailure{"export is not available in this build"};
}

std::optional<ExportFailure> run_retag(const std::vector<std::string>& args) {
    if (args.size() < 4) return ExportFailure{"usage: retag <jpeg> <job_json_path>"};
    return ExportFailure{"retag is not available in this build"};
}

}  // namespace tavo::vision_cull
