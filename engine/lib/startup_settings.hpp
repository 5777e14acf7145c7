#pragma once
// Turning the parsed command line into the objects the engine shares: folders under
// the application-support folder, the feature-flag set, the model-delivery settings
// and the edit environment.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "edit/dng_converter.hpp"
#include "engine/http/server.hpp"
#include "engine/lib/command_line.hpp"
#include "engine/scan/edit_environment.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::engine::lib {

// Built-in endpoints, used when the command line and environment name none.
// The edit services and the edit resources have none: a build that is not told where they
// are talks to neither, and what needs them answers that they are not configured.
inline constexpr const char* kDefaultEditServicesBaseUrl = "";
inline constexpr const char* kDefaultEditResourcesBaseUrl = "";
inline constexpr const char* kDefaultArtifactsBaseUrl = "https://artifacts.tavoraw.com/";
// The model-delivery platform of this build.
const char* model_platform();

struct ModelSearchRoots {
    std::filesystem::path user_data_dir;  // downloaded models
    std::filesystem::path binary_dir;     // models shipped beside the executable
    std::optional<std::filesystem::path> override_dir;
    std::optional<std::filesystem::path> workspace_dir;
};

struct ModelDeliveryConfig {
    ModelSearchRoots roots;
    std::filesystem::path manifest_path;
    std::string platform;
    std::string artifacts_base_url;
    std::optional<std::string> access_token;  // never logged
};

// The edit environment, which the engine also shares as its settings.
using scan::EditEnvironment;
using scan::OpenFileLimit;

struct StartupSettings {
    std::filesystem::path database;
    SocketAddress address;
    std::optional<std::filesystem::path> cache_path;
    std::filesystem::path cover_cache_path;
    std::optional<std::filesystem::path> tracing_path;
    std::optional<std::filesystem::path> log_path;
    std::filesystem::path ai_thumbs_path;
    ModelDeliveryConfig model_delivery;
    feature_flags::FeatureFlags feature_flags;
    std::shared_ptr<EditEnvironment> edit_environment;
    std::optional<base::Uuid> run_id;
    // The cloud API's whole base URL from the command line, if it names one.
    std::optional<std::string> cloud_base_url;
    std::chrono::seconds sweep_debounce_delay{60};
    // The server's time-outs for its clients.
    http::ServerOptions http;
    // After an interrupt, how long requests still being handled may take before the
    // remaining connections are closed.
    std::chrono::milliseconds shutdown_grace{std::chrono::seconds(10)};
};

// What the environment gives the resolution, so tests can supply their own.
struct StartupEnvironment {
    std::filesystem::path executable;     // the running program
    std::filesystem::path source_parent;  // fallback folder of the manifest
    std::optional<std::string> artifacts_auth_token;
};
StartupEnvironment process_environment(const char* argv0);

// Resolves every folder and settings object. An error is a fatal stop: its top message
// is the stop's text ("Couldn't get user home directory to create database",
// "Failed to initialize Edit environment", ...). Unknown feature flags are dropped with
// one line each on `err`; the plug-in installer reports on `out`.
base::Result<StartupSettings> resolve_startup_settings(const CommandLine& cl,
                                                       const StartupEnvironment& env,
                                                       std::ostream& out, std::ostream& err);

}  // namespace tavo::engine::lib
