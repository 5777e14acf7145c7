#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vision-cull/export/export_command.hpp"
#include "vision-cull/io.hpp"
#include "vision-cull/platform/face_detector.hpp"

namespace tavo::vision_cull {

struct CliOptions {
    // Builds the face detector of `faces` and `analyze`; the dlib detector when unset.
    std::function<std::unique_ptr<FaceDetector>()> make_detector;
    // `analyze` saves its records and exits with 130 on SIGINT or SIGTERM.
    bool handle_stop_signals = true;
};

// Runs `export` or `retag` through `run`: its failure, and anything thrown inside it (a library
// error, memory running out), ends as one line "<prefix><message>" on standard error and
// status 1; success is status 0.
int run_export_like(std::optional<ExportFailure> (*run)(const std::vector<std::string>&),
                    const std::vector<std::string>& args, const char* prefix, Io& io);

// Runs the subcommand named by args[1] with the whole argument list (args[0] being the
// program path) and returns the exit status.
int run_cli(const std::vector<std::string>& args, Io& io, const CliOptions& options = {});

}  // namespace tavo::vision_cull
