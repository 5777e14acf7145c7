#include "ml/ort_env.hpp"

#include <mutex>
#include <system_error>

#include "base/log.hpp"

namespace tavo::ml {

namespace {

constexpr const char* kOrtTarget = "tavo_ml::ort";

void forward_ort_log(void* /*param*/, OrtLoggingLevel severity, const char* category,
                     const char* /*logid*/, const char* code_location, const char* message) {
    using base::log::Level;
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
    if (env == nullptr) {
        try {
            env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "tavo", forward_ort_log, nullptr);
        } catch (const std::exception& e) {
            return base::Error(e.what()).context("Failed to create the ONNX Runtime environment");
        }
    }
    return env;
}

base::Result<Ort::Session> load_cpu_session(const std::filesystem::path& model,
                                            const CpuSessionOptions& options) {
    auto context = fmt::format("Failed to load ONNX model {}", model.string());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(model, ec)) {
        return base::Error::format("No model file at {}", model.string()).context(context);
    }
    TAVO_TRY_CTX(Ort::Env * env, ort_env(), context);
    try {
        Ort::SessionOptions session_options;
        if (options.intra_op_threads > 0) {
            session_options.SetIntraOpNumThreads(options.intra_op_threads);
        }
        return Ort::Session(*env, model.c_str(), session_options);
    } catch (const std::exception& e) {
        return base::Error(e.what()).context(context);
    }
}

}  // namespace tavo::ml
