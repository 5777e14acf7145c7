/*
 * Turns the program's arguments and environment variables into a CommandLine, or into an exit code
 * when the process should end at once. The address, run id and batch size are first collected as
 * text, checked by validators while CLI11 parses, and converted afterwards. Both steps call the
 * same parser for each value, so a text that passed the check also converts, and a change to a
 * parser alters what is accepted and what is stored together.
 */
#include "engine/lib/command_line.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <ostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace tavo::engine::lib {
// Takes a numeric address and a port, with IPv6 in brackets. Host names such as localhost:80 fail
// in inet_pton, since nothing is resolved here.
base::Result<SocketAddress> SocketAddress::parse(std::string_view text) {
    const auto invalid = base::Error("invalid socket address syntax");
    std::string_view host;
    std::string_view port;
    SocketAddress out;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The size test comes before the index so that a text ending in the bracket is not read
        // past its end. For "[::1]:80", close is 4, the host becomes "::1" and the port "80".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return invalid;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr a6{};
        // inet_pton needs a terminated string, which a view into the middle of the text is not,
        // hence the copy.
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return invalid;
        out.v6 = true;
    } else {
        // Splits at the last colon. IPv6 without brackets, such as ::1:80, leaves ::1 as the host,
        // which the IPv4 check refuses.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return invalid;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr a4{};
        if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return invalid;
    }
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so comparing ptr with the end
    // refuses "80x". Reading into a wider type lets 65536 be refused before the cast to 16 bits
    // could wrap it to 0. Port 0 itself passes.
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
        return invalid;
    }
    out.ip = std::string(host);
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

// Restores the brackets around IPv6, so the result can be parsed again. The port is printed as a
// number: 0080 comes back as 80.
std::string SocketAddress::to_string() const {
    return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

// The whole text must be one decimal number: "8" and "+8" give 8, while "-1", "8k", a lone "+" and
// values beyond 64 bits give the error that quotes the text.
base::Result<std::uint64_t> parse_batch_size(std::string_view text) {
    std::string_view digits = text;
    // from_chars does not accept a leading plus, so one is removed first; "++8" still fails.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        return base::Error::format("invalid digit found in string '{}'", text);
    }
    // Batching by zero would never make progress.
    if (value == 0) return base::Error("the batch size must be at least 1");
    return value;
}

std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err) {
    CommandLine cl;
    CLI::App app{kProgramName, kProgramName};
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));

    // An empty optional marks a value that neither the arguments nor the environment supplied, and
    // the matching field of cl then keeps its initial value.
    std::optional<std::string> address_text;
    std::optional<std::string> run_id_text;
    std::vector<std::string> flag_texts;
    std::optional<std::string> batch_text;

    app.add_option("--database", cl.database, "Set the TavoAI_ database path")
        ->envname("TAVO_AI_DB_PATH");
    // An argument wins over the environment variable. default_str only feeds the help text and
    // leaves address_text empty.
    app.add_option("--address", address_text, "Set the address and port to bind to")
        ->envname("TAVO_AI_BIND")
        ->default_str("127.0.0.1:33003")
        ->check(CLI::Validator(
            [](std::string& v) {
                // An empty string tells CLI11 that the value is valid; other text becomes the
                // error shown to the user.
                auto a = SocketAddress::parse(v);
                return a.ok() ? std::string() : a.error().chain();
            },
            "SOCKET_ADDR", "socket address"));
    app.add_option("--http-proxy", cl.http_proxy, "Set the HTTP proxy")
        ->envname("TAVO_AI_HTTP_PROXY");
    app.add_option("--cache-path", cl.cache_path, "Set the Sony JPEG preview location")
        ->envname("TAVO_AI_CACHE");
    app.add_option("--run-id", run_id_text, "Set the run id")
        ->check(CLI::Validator(
            [](std::string& v) {
                auto id = base::Uuid::parse(v);
                return id.ok() ? std::string() : id.error().chain();
            },
            "UUID", "uuid"));
    app.add_option("--cover-cache-path", cl.cover_cache_path,
                   "Set the path for caching project cover images")
        ->envname("TAVO_AI_COVER_CACHE");
    app.add_option("--tracing-path", cl.tracing_path,
                   "Set a path for tracing; turns on tracing and produces a chrome trace at the "
                   "specified directory location");
    app.add_option("--log-path", cl.log_path,
                   "Set a log directory path; reroutes logging to a set of rotating files in the "
                   "given directory. _Do not_ specify a file name");
    app.add_option("--edit-workspace-dir", cl.edit_workspace_dir,
                   "Set a workspace directory for the edit feature");
    app.add_option("--edit-services-base-url", cl.edit_services_base_url,
                   "Set the edit services base URL");
    app.add_option("--edit-resources-base-url", cl.edit_resources_base_url,
                   "Set the edit resources base URL");
    app.add_option("--cloud-base-url", cl.cloud_base_url,
                   "Set the cloud API base URL (a whole URL; wins over TAVO_AI_AWS_ENVIRO)")
        ->envname("TAVO_AI_CLOUD_BASE_URL");
    app.add_flag("--install-lrc-plugin", cl.install_lrc_plugin,
                 "Install the Zivivuzev LRC plugin on startup");
    app.add_option("-f,--feature-flag", flag_texts, "Flagged features to enable")
        ->envname("FEATURE_FLAG");
    app.add_option("--dng-converter-multiprocessing-batch-size", batch_text,
                   "Sets the batch size for DNG Converter multiprocessing")
        ->envname("DNG_CONVERTER_MULTIPROCESSING_BATCH_SIZE")
        ->check(CLI::Validator(
            [](std::string& v) {
                auto n = parse_batch_size(v);
                return n.ok() ? std::string() : n.error().chain();
            },
            "UINT", "unsigned integer"));
    app.add_option("--dng-converter", cl.dng_converter,
                   "Path of the DNG converter program (default: tavo-dng-convert beside the "
                   "engine)")
        ->envname("TAVO_AI_DNG_CONVERTER");
    app.add_option("--ai-thumbs-path", cl.ai_thumbs_path, "Set the path for project thumbnails")
        ->envname("TAVO_AI_AI_THUMBS_PATH");
    app.add_option("--models-dir", cl.models_dir,
                   "Override where Downloaded models are stored AND read back from. Defaults to "
                   "`<userData>/models/`. Splitting the read and write roots would mean the "
                   "downloader writes to one path and verify_all reads from another — so this "
                   "single override covers both")
        ->envname("TAVO_AI_MODELS_DIR");
    app.add_option("--artifacts-base-url", cl.artifacts_base_url,
                   "Base URL for the artifacts bucket. The manifest's per-component `path` field "
                   "is joined with this; the daemon does no other URL massaging. Named "
                   "`artifacts` rather than `models` because the same bucket may host other "
                   "build artifacts in future")
        ->envname("ARTIFACTS_BASE_URL");
    // Read before parsing, when crash reporting comes up; accepted here so it parses.
    std::optional<std::string> crash_report_endpoint;
    app.add_option("--crash-report-endpoint", crash_report_endpoint,
                   "Where crash and error reports are sent (none when empty)")
        ->envname("TAVO_CRASH_REPORT_ENDPOINT");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive as exceptions, with code 0. exit prints the
        // matching text to out or err, and CLI11's different error codes are folded into 1.
        const int code = app.exit(e, out, err);
        return code == 0 ? 0 : 1;
    }

    // Dereferenced without a test because parse would have thrown on a text its validator refused,
    // so these three conversions depend on their validators staying in place.
    if (address_text) cl.address = *SocketAddress::parse(*address_text);
    if (run_id_text) cl.run_id = *base::Uuid::parse(*run_id_text);
    if (batch_text) cl.dng_converter_multiprocessing_batch_size = *parse_batch_size(*batch_text);
    // Flag texts have no validator; they are converted one by one, in the order CLI11 collected
    // them.
    for (const auto& text : flag_texts)
        cl.feature_flags.push_back(feature_flags::FeatureFlag::parse(text));
    return cl;
}

}  // namespace tavo::engine::lib
