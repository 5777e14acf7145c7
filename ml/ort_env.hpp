#pragma once
// ONNX Runtime entry points: the one runtime environment of the process, and building
// an inference session from a model's bytes in memory (model files are stored
// obfuscated, so a session is never built from a path).

#include <cstdint>
#include <span>
#include <string_view>

#include <onnxruntime_cxx_api.h>

#include "base/error.hpp"

namespace tavo::ml {

inline constexpr const char* kOrtEnvironmentName = "TavoAI_-Inference";

// The process-wide environment, created on first use under a once-only guard (concurrent
// first callers wait for the creation) and kept until the process ends. Everything but
// its name stays at the library's defaults; the runtime's own log messages go to the
// log target "tavo_ai_ml::inference::onnx".
base::Result<Ort::Env*> ort_env();

struct SessionSettings {
    int intra_op_threads = 1;
    GraphOptimizationLevel optimization = GraphOptimizationLevel::ORT_ENABLE_ALL;  // 99
    // Register the Core ML execution provider with its default options; where the runtime
    // has none (every build but Apple's), the session runs on the CPU.
    bool request_coreml = false;
    // Whether the session keeps the memory of its runs' tensors in an arena of its own for
    // the next run. The arena keeps its largest run's memory for the session's whole life,
    // in use as far as the allocator can tell, so an idle engine could never hand it back;
    // without it a run's tensors come from the allocator and go back to it. Worth keeping
    // only where a run's tensors are too large for the allocator to keep (above its 32 MiB
    // blocks), which would be mapped and faulted in afresh for every run.
    bool run_memory_arena = true;
};

// A session built from the model's bytes. Empty bytes (a model file that could not
// be read) are refused before the runtime sees them; a failure names the model.
base::Result<Ort::Session> new_session_from_bytes(std::string_view model_name,
                                                  std::span<const std::uint8_t> bytes,
                                                  const SessionSettings& settings = {});

}  // namespace tavo::ml
