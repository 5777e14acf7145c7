#pragma once
// One ONNX Runtime session of the inference engine, behind its own lock: a session is
// run by one caller at a time. Only code that runs a model includes this header.

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include <onnxruntime_cxx_api.h>

#include "base/error.hpp"

namespace tavo::ml {

struct OnnxModelSlot {
    explicit OnnxModelSlot(Ort::Session s) : session(std::move(s)) {}
    std::mutex mu;
    Ort::Session session;
};

// A CPU session built from the model's bytes in memory, with the engine's standard
// options: one intra-operation thread and every graph optimisation. Empty bytes (a
// model file that could not be read) are refused before the runtime sees them.
base::Result<Ort::Session> new_session_from_bytes(std::string_view model_name,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace tavo::ml
