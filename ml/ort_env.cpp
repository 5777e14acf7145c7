/*
 * Creates the process's single ONNX Runtime environment on demand and builds inference sessions in
 * it from model bytes. A session build first obtains the environment, then applies the caller's
 * settings, and turns exceptions from the runtime into error results that name the model. The
 * runtime's own messages pass through a callback into the application log.
 */
#include "ml/ort_env.hpp"

#include <mutex>

#include "base/log.hpp"

namespace tavo::ml {

namespace {

constexpr const char* kOrtTarget = "tavo_ai_ml::inference::onnx";

void forward_ort_log(void* /*param*/, OrtLoggingLevel severity, const char* category,
                     const char* /*logid*/, const char* code_location, const char* message) {
    using base::log::Level;
    // Stays Error for a severity the switch does not list, so an unknown one is logged at the
    // highest level used here.
    Level level = Level::Error;
    switch (severity) {
        case ORT_LOGGING_LEVEL_VERBOSE:
            level = Level::Trace;
            break;
        case ORT_LOGGING_LEVEL_INFO:
            level = Level::Debug;
            break;
        case ORT_LOGGING_LEVEL_WARNING:
            level = Level::Warn;
            break;
        case ORT_LOGGING_LEVEL_ERROR:
        case ORT_LOGGING_LEVEL_FATAL:
            level = Level::Error;
            break;
    }
    // Checked before formatting, so a filtered message costs no string building.
    if (!base::log::enabled(level, kOrtTarget)) return;
    base::log::write(level, kOrtTarget,
                     fmt::format("[{}] {} ({})", category ? category : "", message ? message : "",
                                 code_location ? code_location : ""));
}

}  // namespace

base::Result<Ort::Env*> ort_env() {
    static std::mutex mu;
    // Never destroyed: sessions held in other static objects may outlive any exit order.
    static Ort::Env* env = nullptr;
    std::lock_guard lock(mu);
    // A failed creation leaves `env` null, so the next caller tries again instead of getting a
    // remembered error.
    if (env == nullptr) {
        try {
            env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, kOrtEnvironmentName, forward_ort_log,
                               nullptr);
        } catch (const std::exception& e) {
            return base::Error(e.what()).context("Failed to create the ONNX Runtime environment");
        }
    }
    return env;
}

base::Result<Ort::Session> new_session_from_bytes(std::string_view model_name,
                                                  std::span<const std::uint8_t> bytes,
                                                  const SessionSettings& settings) {
    const auto context = fmt::format("Failed to build the session of model {}", model_name);
    if (bytes.empty()) {
        return base::Error("the model file is empty or could not be read").context(context);
    }
    TAVO_TRY_CTX(Ort::Env * env, ort_env(), context);
    try {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(settings.intra_op_threads);
        options.SetGraphOptimizationLevel(settings.optimization);
        if (!settings.run_memory_arena) options.DisableCpuMemArena();
        if (settings.request_coreml) {
            // Has its own try block so that a missing provider is not fatal: the exception stops
            // here, and the session below is still built from the same options.
            try {
                options.AppendExecutionProvider("CoreML", {});
            } catch (const Ort::Exception& e) {
                TAVO_DEBUG(kOrtTarget, "Core ML unavailable for {}, running on the CPU: {}",
                           model_name, e.what());
            }
        }
        return Ort::Session(*env, bytes.data(), bytes.size(), options);
    } catch (const std::exception& e) {
        return base::Error(e.what()).context(context);
    }
}

}  // namespace tavo::ml
