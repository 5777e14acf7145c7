#pragma once
// The engine's command line: every option, its environment variable and its check.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "feature-flags/feature_flag.hpp"

namespace tavo::engine::lib {

inline constexpr const char* kProgramName = "Tavo Revera Model";
inline constexpr const char* kVersion = "7.228.0";
inline constexpr const char* kPackageName = "tavo-revera-engin";

// An IP address and port: "127.0.0.1:33003" or "[::1]:33003"; no host names.
struct SocketAddress {
    std::string ip;  // without brackets
    std::uint16_t port = 0;
    bool v6 = false;

    static base::Result<SocketAddress> parse(std::string_view text);
    std::string to_string() const;  // "127.0.0.1:33003", "[::1]:33003"
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct CommandLine {
    std::optional<std::string> database;
    SocketAddress address{"127.0.0.1", 33003, false};
    std::optional<std::string> http_proxy;
    std::optional<std::filesystem::path> cache_path;
    std::optional<base::Uuid> run_id;
    std::optional<std::filesystem::path> cover_cache_path;
    std::optional<std::filesystem::path> tracing_path;
    std::optional<std::filesystem::path> log_path;
    std::optional<std::filesystem::path> edit_workspace_dir;
    std::optional<std::string> edit_services_base_url;
    std::optional<std::string> edit_resources_base_url;
    std::optional<std::string> cloud_base_url;
    bool install_lrc_plugin = false;
    std::vector<feature_flags::FeatureFlag> feature_flags;
    std::optional<std::uint64_t> dng_converter_multiprocessing_batch_size;
    std::optional<std::filesystem::path> dng_converter;
    std::optional<std::filesystem::path> ai_thumbs_path;
    std::optional<std::filesystem::path> models_dir;
    std::optional<std::string> artifacts_base_url;
};

// Parsing either yields the options or says the process should exit with a status:
// 0 after --help or --version (printed on `out`), 1 after a parse error (printed with a
// usage line on `err`). Environment variables fill options absent from the command line.
std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err);

// A positive batch size: an optional "+", then decimal digits, no overflow, not zero.
base::Result<std::uint64_t> parse_batch_size(std::string_view text);

}  // namespace tavo::engine::lib
