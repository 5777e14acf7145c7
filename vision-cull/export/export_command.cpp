#include "vision-cull/export/export_command.hpp"

namespace tavo::vision_cull {

std::optional<ExportFailure> run_export(const std::vector<std::string>& args) {
    // The program name, the subcommand and six values.
    if (args.size() < 8) {
        return ExportFailure{
            "usage: export <src> <dst> <format> <maxPx> <quality> <job_json_path>"};
    }
    return ExportFailure{"export is not available in this build"};
}

std::optional<ExportFailure> run_retag(const std::vector<std::string>& args) {
    if (args.size() < 4) return ExportFailure{"usage: retag <jpeg> <job_json_path>"};
    return ExportFailure{"retag is not available in this build"};
}

}  // namespace tavo::vision_cull
