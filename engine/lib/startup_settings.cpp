/*
 * Resolves the command line and the process environment into one StartupSettings, with
 * command-line values taking precedence over defaults below the application-support folder or
 * beside the executable. resolve_startup_settings goes step by step, since later steps use the
 * folders found by earlier ones, and hands the workspace and converter to build_edit_environment.
 * That helper checks the edit URLs and creates the workspace folder. The first fatal error ends
 * the resolution, while unknown flags and a failed plug-in install are only reported.
 */
#include "engine/lib/startup_settings.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "config/app_support.hpp"
#include "xmp/namespaces.hpp"
#include "zivivuzev/plugin_installer.hpp"

namespace tavo::engine::lib {
namespace fs = std::filesystem;
namespace {

// Checks the form only: the text is handed back unchanged, not normalised, and an empty one passes
// as a valid value.
base::Result<std::string> parse_url(const std::string& text, const char* message) {
    if (text.empty()) return text;  // not configured
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return base::Error(parsed.error().message()).context(message);
    return text;
}

// Falls back to 32 when the limit cannot be read or is infinite, and caps a larger one at what
// OpenFileLimit can count, so the result is always a valid starting count for it.
std::size_t open_file_soft_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 32;
    const auto max = static_cast<rlim_t>(OpenFileLimit::max());
    return static_cast<std::size_t>(lim.rlim_cur > max ? max : lim.rlim_cur);
}

// The folder is created last, so a bad URL or an empty workspace path stops the start before
// anything is made on disk.
base::Result<std::shared_ptr<EditEnvironment>> build_edit_environment(
    const CommandLine& cl, const fs::path& workspace, edit::DngConverterService dng) {
    auto env = std::make_shared<EditEnvironment>();
    if (cl.edit_services_base_url) {
        TAVO_TRY(env->edit_services_base_url,
                 parse_url(*cl.edit_services_base_url, "Failed to parse cloud services base URL"));
    }
    TAVO_TRY(env->edit_resources_base_url,
             parse_url(cl.edit_resources_base_url.value_or(kDefaultEditResourcesBaseUrl),
                       "Failed to parse edit cdn base URL"));
    env->open_file_permits = open_file_soft_limit();
    // Built from the stored number, so the plain count and the shared limiter start out equal.
    env->open_file_limit =
        std::make_shared<OpenFileLimit>(static_cast<std::ptrdiff_t>(env->open_file_permits));
    if (workspace.empty()) return base::Error("edit_workspace_dir is not set");
    env->edit_workspace_dir = workspace;
    env->derived_data_dir = workspace / "derived-data";
    // The default is parsed only when the command line names no URL; an empty URL given there is
    // kept and does not bring the default back.
    if (!cl.edit_services_base_url) {
        TAVO_TRY(env->edit_services_base_url,
                 parse_url(kDefaultEditServicesBaseUrl,
                           "Failed to parse default edit services base URL"));
    }
    env->dng_converter = std::move(dng);
    // Reads the program from the environment's copy because dng has just been moved from.
    env->converter = std::make_shared<edit::ProgramDngConverter>(env->dng_converter.program,
                                                                 edit::kDefaultConversionTimeout);
    env->http_proxy = cl.http_proxy;
    TAVO_TRY_VOID(xmp::register_supported_namespaces());
    // Private like the application-support folder that holds it by default.
    if (auto made = config::create_private_folders(workspace); !made.ok()) {
        return std::move(made).error().context(
            fmt::format("Failed to create edit_workspace at {}", workspace.string()));
    }
    return env;
}

}  // namespace

const char* model_platform() {
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

StartupEnvironment process_environment(const char* argv0) {
    StartupEnvironment env;
    std::error_code ec;
    // The link names the running program however it was launched; argv0 is only the fallback and
    // may be a bare name, which leaves the executable's folder empty later on.
    env.executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec && argv0 != nullptr) env.executable = argv0;
#ifdef TAVO_SOURCE_PARENT
    env.source_parent = TAVO_SOURCE_PARENT;
#endif
    // A token that is set but empty counts as not set.
    if (const char* token = std::getenv("ARTIFACTS_AUTH_TOKEN"); token != nullptr && token[0]) {
        env.artifacts_auth_token = token;
    }
    return env;
}

base::Result<StartupSettings> resolve_startup_settings(const CommandLine& cl,
                                                       const StartupEnvironment& env,
                                                       std::ostream& out, std::ostream& err) {
    StartupSettings s;

    // 1. Feature flags. A misspelt flag is dropped; say so once, as logging is not up yet.
    std::vector<feature_flags::FeatureFlag> known;
    for (const auto& f : cl.feature_flags) {
        if (f.is_unknown()) {
            // Written to the stream given by the caller, and the flag stays out of the set, so a
            // misspelling does not stop the start.
            err << "encountered unknown feature flag '" << f.unknown_json() << "'\n";
        } else {
            known.push_back(f);
        }
    }
    s.feature_flags = feature_flags::FeatureFlags(std::move(known));

    // 2. Home and models root.
    TAVO_TRY(const fs::path app_support, config::application_support_dir());
    // The support folder is resolved even when the command line names all the paths, so failing to
    // find it is fatal in any case.
    const fs::path models_root = cl.models_dir ? *cl.models_dir : app_support / "models";

    // 3. Model search roots.
    const fs::path exe_dir = env.executable.parent_path();
    // Only two of the four search roots are set here; override_dir and workspace_dir stay empty.
    s.model_delivery.roots.user_data_dir = models_root;
    // For an executable at /opt/app/engine this gives /opt/app/models; without a known folder it
    // is relative to the working directory.
    s.model_delivery.roots.binary_dir = exe_dir.empty() ? fs::path("models") : exe_dir / "models";

    // 4. Manifest: beside the executable, else the build-time fallback.
    std::error_code ec;
    // The error code keeps a failed lookup from throwing; such a manifest counts as absent and the
    // next choice is taken.
    if (!exe_dir.empty() && fs::exists(exe_dir / "manifest.json", ec)) {
        s.model_delivery.manifest_path = exe_dir / "manifest.json";
    } else if (!env.source_parent.empty()) {
        s.model_delivery.manifest_path = env.source_parent / "manifest.json";
    } else {
        s.model_delivery.manifest_path = "manifest.json";
    }

    // 5. Model delivery.
    s.model_delivery.platform = model_platform();
    s.model_delivery.artifacts_base_url = cl.artifacts_base_url.value_or(kDefaultArtifactsBaseUrl);
    s.model_delivery.access_token = env.artifacts_auth_token;

    // 6. Database and covers (nothing is created here).
    s.database = cl.database ? fs::path(*cl.database) : app_support / "data.db";
    s.cover_cache_path = cl.cover_cache_path.value_or(app_support / "covers");

    // 7. Edit workspace and the DNG Converter.
    const fs::path workspace = cl.edit_workspace_dir.value_or(app_support / "edit");
    edit::DngConverterService dng;
    // The release's folder name is part of the path, so releases with different names do not share
    // an install folder.
    dng.install_dir =
        workspace / "dng-converter" / edit::DngConverterRelease::current().folder_name;
    dng.program = edit::dng_converter_executable(dng.install_dir);
    dng.batch_size = cl.dng_converter_multiprocessing_batch_size.value_or(5);
    // The photo editor's converter has no Linux version: conversions run the stand-in
    // program built beside the engine, or the one the setting names.
    dng.program = cl.dng_converter ? *cl.dng_converter
                                   : (exe_dir.empty() ? fs::path("tavo-dng-convert")
                                                      : exe_dir / "tavo-dng-convert");

    // 8. Edit environment.
    auto edit_env = build_edit_environment(cl, workspace, std::move(dng));
    // The added context becomes the top message, and the specific cause stays below it in the
    // chain.
    if (!edit_env.ok()) {
        return std::move(edit_env).error().context("Failed to initialize Edit environment");
    }
    s.edit_environment = *edit_env;

    // 9. AI thumbnails.
    s.ai_thumbs_path = cl.ai_thumbs_path.value_or(app_support / "ai-upload");

    // 10. The catalog editor's plug-in.
    if (cl.install_lrc_plugin ||
        s.feature_flags.is_enabled(feature_flags::FeatureFlagKind::ShipViaPlugin)) {
        out << "Installing the Zivivuzev LRC plugin\n";
        // A failed install leaves the engine starting without the plug-in.
        if (auto r = zivivuzev::install_plugin(cl.address.port, out); !r.ok()) {
            out << "Failed to install the Zivivuzev LRC plugin: " << r.error().message() << "\n";
        }
    }

    // Copied over as parsed. The sweep delay, the HTTP time-outs and the shutdown grace are not
    // touched in this function and keep the defaults of StartupSettings.
    s.address = cl.address;
    s.cache_path = cl.cache_path;
    s.tracing_path = cl.tracing_path;
    s.log_path = cl.log_path;
    s.run_id = cl.run_id;
    s.cloud_base_url = cl.cloud_base_url;
    return s;
}

}  // namespace tavo::engine::lib
