/*
 * Sets up crash reporting when the process starts and tears it down at the end.
 * start_crash_reporting either serves as the reporter child or turns arguments and environment
 * into options, builds a transport and client, binds the client, and then starts minidump
 * reporting on a private dump folder. The bound client is the shared state: the terminate handler,
 * report_fatal and close_crash_reporting all reach it through bound_client, and the last two do
 * nothing when there is none.
 */
#include "engine/crash_handler/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/app_support.hpp"
#include "engine/crash_handler/breadcrumb_step.hpp"
#include "engine/crash_handler/crash_handler.hpp"
#include "engine/crash_handler/http_transport.hpp"
#include "engine/util/tracing/tracing.hpp"

#ifndef TAVO_CRASH_REPORT_ENDPOINT
// A build can define this macro to supply the endpoint used when neither the command line nor the
// environment gives one.
#define TAVO_CRASH_REPORT_ENDPOINT ""
#endif

namespace tavo::engine::crash_handler {
namespace {

// A variable set to empty text counts as unset, so an empty HTTPS_PROXY still lets https_proxy be
// tried.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Accepts the option as two arguments or joined with '=', and the last one given wins. The
// two-argument form skips its value, so a value that looks like the option is not read again; the
// option as the very last argument, with no value, is ignored. A joined form with nothing after
// '=' yields an empty string, not nullopt, and so still overrides the environment and the built-in
// endpoint.
std::optional<std::string> endpoint_argument(int argc, const char* const* argv) {
    const std::string_view option = kEndpointOption;
    std::optional<std::string> found;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == option && i + 1 < argc) {
            found = std::string(argv[++i]);
        } else if (arg.starts_with(option) && arg.size() > option.size() &&
                   arg[option.size()] == '=') {
            found = std::string(arg.substr(option.size() + 1));
        }
    }
    return found;
}

// An uncaught exception ends the process: report it first, then let the abort reach the
// crash reporter.
[[noreturn]] void terminate_handler() {
    // Kept when terminate was reached without an exception in flight, for example by destroying a
    // std::thread that is still joinable.
    std::string message = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
            message = "uncaught exception of unknown type";
        }
    }
    report_fatal(message);
    std::abort();
}

}  // namespace

std::string built_in_endpoint() { return TAVO_CRASH_REPORT_ENDPOINT; }

ClientOptions client_options_from_process(int argc, const char* const* argv, std::ostream& err) {
    ClientOptions options;
    options.endpoint = endpoint_argument(argc, argv)
                           .value_or(env_text(kEndpointVariable).value_or(built_in_endpoint()));
    options.release = fmt::format("{}@{}", kPackageName, util::tracing::kEngineVersion);
    auto build_type = env_text("BUILD_TYPE");
    // Text that is not valid UTF-8 is treated as unset, which gives PRODUCTION-STANDALONE;
    // BUILD_TYPE=PROD gives PRODUCTION-PROD.
    if (build_type && !base::is_valid_utf8(*build_type)) build_type.reset();
    options.environment = fmt::format("PRODUCTION-{}", build_type.value_or("STANDALONE"));
    options.http_proxy = env_text("HTTP_PROXY");
    if (!options.http_proxy) options.http_proxy = env_text("http_proxy");
    options.https_proxy = env_text("HTTPS_PROXY");
    if (!options.https_proxy) options.https_proxy = env_text("https_proxy");
    // Only the exact text "false" counts; "0" or "False" leaves verify_tls at its default.
    if (env_text("SSL_VERIFY") == std::optional<std::string>("false")) {
        // Reports carry the user id and log breadcrumbs: production builds always check
        // the service's certificate.
        const bool production = build_type == "PROD" || build_type == "PROD_BUILD";
        if (production) {
            err << "Ignoring SSL_VERIFY=false: production builds always verify crash-report "
                   "certificates\n";
        } else {
            options.verify_tls = false;
            err << "SSL_VERIFY=false: crash reports are sent without checking the service's "
                   "certificate\n";
        }
    }
    return options;
}

base::Result<std::filesystem::path> default_dump_dir() {
    TAVO_TRY(auto app_support, config::application_support_dir());
    return app_support / "crash-dumps";
}

base::Result<void> prepare_dump_dir(const std::filesystem::path& dir) {
    // Usually the application-support folder, which this may be the first to create.
    if (auto made = config::create_private_folders(dir.parent_path()); !made.ok()) {
        return std::move(made).error().context(
            fmt::format("creating the folder of {}", dir.string()));
    }
    // EEXIST is not a failure, since the folder normally remains from an earlier run; what already
    // stands there is checked next.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Error(std::strerror(errno))
            .context(fmt::format("creating the crash dump folder {}", dir.string()));
    }
    struct stat st{};
    // lstat does not follow a symbolic link, so a link at this path fails the S_ISDIR test even
    // when it points to a folder of this user.
    if (::lstat(dir.c_str(), &st) != 0) {
        return base::Error(std::strerror(errno))
            .context(fmt::format("reading the crash dump folder {}", dir.string()));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return base::Error::format("the crash dump folder {} is not a folder of this user",
                                   dir.string());
    }
    // The mask covers the setuid, setgid and sticky bits too, so 0755 and 01700 are both changed
    // to 0700, while a folder already at 0700 is left alone.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return base::Error(std::strerror(errno))
            .context(fmt::format("making the crash dump folder {} private", dir.string()));
    }
    return base::ok();
}

std::variant<std::shared_ptr<CrashReporterHandle>, int> start_crash_reporting(
    int argc, const char* const* argv, std::ostream& err) {
    // This test comes before any other set-up, so the child makes no client of its own here. An
    // int in the result is an exit status; a handle, even a null one, means the program goes on.
    if (is_crash_reporter_child(argc, argv)) {
        auto served = run_crash_reporter_server(argc, argv);
        if (!served.ok()) {
            err << fmt::format("crash reporter server failed to start: {}", served.error().chain())
                << std::endl;
            return 1;
        }
        return 0;
    }

    const auto options = client_options_from_process(argc, argv, err);
    auto transport = make_transport(options);
    if (transport.ok()) {
        auto client = std::make_shared<Client>(options, std::move(*transport));
        bind_client(client);
        util::tracing::set_crash_report_step(make_breadcrumb_step(client));
    }
    // Asking for the bound client instead of using the one made above means that a bad endpoint is
    // fatal only if no client was bound earlier.
    const auto client = bound_client();
    if (!client) {
        err << base::Error(transport.error()).context("Sentry client not initialized").long_form()
            << std::endl;
        return 1;
    }

    // Installed only once a client is bound, because terminate_handler reports through it.
    std::set_terminate(terminate_handler);
    auto dump_dir = default_dump_dir();
    if (dump_dir.ok()) {
        if (auto prepared = prepare_dump_dir(*dump_dir); !prepared.ok()) {
            // Storing the error in dump_dir sends a failed preparation down the same path as a
            // folder that could not be found: no reporter is started and handle carries the error.
            dump_dir = std::move(prepared).error();
        }
    }
    auto handle =
        dump_dir.ok()
            ? start_minidump_reporting(client, *dump_dir)
            : base::Result<std::shared_ptr<CrashReporterHandle>>(std::move(dump_dir).error());
    if (!handle.ok()) {
        err << fmt::format("could not init sentry minidump, continuing without crash reporting: {}",
                           handle.error().chain())
            << std::endl;
        client->capture_message(
            fmt::format("could not init sentry minidump: {}", handle.error().chain()),
            Level::Warning);
        // Losing minidumps does not stop the program: the caller gets a null handle, so it must
        // test the pointer, while the client stays bound and can still send events.
        return std::shared_ptr<CrashReporterHandle>();
    }
    return std::move(*handle);
}

void close_crash_reporting() {
    if (auto client = bound_client()) client->close();
}

// Closes the client after capturing, so this is meant for a process about to end, as in
// terminate_handler just before the abort.
void report_fatal(std::string_view message) {
    if (auto client = bound_client()) {
        client->capture_fatal(message);
        client->close();
    }
}

}  // namespace tavo::engine::crash_handler
