#pragma once
// ONNX Runtime entry points: the one runtime environment of the process, and loading a
// model file into a CPU inference session.

#include <filesystem>

#include <onnxruntime_cxx_api.h>

#include "base/error.hpp"

namespace tavo::ml {

// The process-wide ONNX Runtime environment, created on first use (thread-safe) and
// kept until the process ends, so that every session can rely on it. The runtime's own
// log messages go to the log target "tavo_ml::ort".
base::Result<Ort::Env*> ort_env();

struct CpuSessionOptions {
    // Threads for one inference; 0 lets the runtime choose.
    int intra_op_threads = 0;
};

// Loads the ONNX model at `model` into a session on the CPU execution provider. A
// missing or unreadable model is an error naming the file.
base::Result<Ort::Session> load_cpu_session(const std::filesystem::path& model,
                                            const CpuSessionOptions& options = {});

}  // namespace tavo::ml
