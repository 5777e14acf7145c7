#pragma once
// Crash reporting as the engine's main() brings it up, before the command line is parsed:
//
//     int main(int argc, char** argv) {
//         auto crash = crash_handler::start_crash_reporting(argc, argv, std::cerr);
//         if (const int* status = std::get_if<int>(&crash)) return *status;  // the child
//         ...
//         run(settings, shutdown, std::get<0>(crash));
//         crash_handler::close_crash_reporting();
//     }
//
// The crash-report endpoint is a setting: --crash-report-endpoint <url> (or =<url>) on
// the command line, else TAVO_CRASH_REPORT_ENDPOINT, else the value the build was
// configured with (empty: reports go nowhere).

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/crash_handler/client.hpp"
#include "engine/crash_handler/crash_reporter.hpp"

namespace tavo::engine::crash_handler {

inline constexpr const char* kPackageName = "tavo-revera-engin";
inline constexpr const char* kEndpointOption = "--crash-report-endpoint";
inline constexpr const char* kEndpointVariable = "TAVO_CRASH_REPORT_ENDPOINT";

// The endpoint the build was configured with.
std::string built_in_endpoint();

// What the process environment says: the endpoint, "tavo-revera-engin@<version>",
// "PRODUCTION-" and BUILD_TYPE (or "STANDALONE"), the proxies of HTTP_PROXY/http_proxy and
// HTTPS_PROXY/https_proxy, and SSL_VERIFY=false, which is honoured only outside
// production builds and then with a warning on `err`.
ClientOptions client_options_from_process(int argc, const char* const* argv, std::ostream& err);

// The folder where crash dumps wait until they are sent: "crash-dumps" in the
// application-support folder. Fails when there is no application-support folder.
base::Result<std::filesystem::path> default_dump_dir();
// Creates the dump folder (with its parents) when missing and makes sure that it is a
// folder of this user that only this user can open: dumps hold the engine's memory map,
// stack and the signed-in user. A link or a folder of another user there is refused.
base::Result<void> prepare_dump_dir(const std::filesystem::path& dir);

// Brings up the client and, in the engine, the crash-reporter child. In the engine the
// result is the handle (nullptr when the child could not start: then crashes produce no
// dump, ordinary reports still go). In the child (or on a fatal start-up failure) the
// result is the exit status for main to return.
std::variant<std::shared_ptr<CrashReporterHandle>, int> start_crash_reporting(
    int argc, const char* const* argv, std::ostream& err);

// Sends the events still queued, waiting at most the client's shutdown time-out.
void close_crash_reporting();

// Records a failure that ends the process (a fatal stop) as a fatal event and flushes.
void report_fatal(std::string_view message);

}  // namespace tavo::engine::crash_handler
