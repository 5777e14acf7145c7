#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vision-cull/analysis/records.hpp"
#include "vision-cull/io.hpp"

namespace tavo::vision_cull {

inline constexpr std::size_t kCheckpointEvery = 150;

// Analyses one photo (photo, folder operand, seed) into its record.
using PhotoAnalyzer = std::function<PhotoMetaOut(const std::filesystem::path&, const std::string&,
                                                 const std::optional<PhotoMetaOut>&)>;

struct AnalyzeOptions {
    PhotoAnalyzer analyze;
    // Set-up the analysis of the first photos waits for (reading the face models), run on a
    // thread of its own while the workers start on their photos; none when empty.
    std::function<void()> prepare;
    // Number of parallel workers; 0 picks it from the processor count.
    unsigned workers = 0;
    // SIGINT and SIGTERM save the complete records and end the process with status 130.
    bool handle_stop_signals = false;
    // Reads an environment variable (TAVO_CACHE_DIR, HOME).
    std::function<std::optional<std::string>(const char*)> getenv;
};

// The `analyze` subcommand: args are the whole argument list (program, "analyze", folder,
// options). Returns the exit status.
int run_analyze(const std::vector<std::string>& args, Io& io, const AnalyzeOptions& options);

// The processors the process may run on: its affinity mask, else every online processor.
long usable_processor_count();

// Workers for a processor count: 1 for one, n / 2 for 2 to 5, 3 for six or more.
unsigned worker_count_for(long processors);

// The djb2 hash of the run signature "v11|path:size|...".
std::uint64_t signature_hash(const std::vector<std::filesystem::path>& photos,
                             const std::vector<std::uint64_t>& sizes);

// Sorts by capture time (then natural file-name order) and numbers the bursts.
void order_and_group_bursts(std::vector<PhotoMetaOut>& records);

// The cache folder: TAVO_CACHE_DIR (trimmed) or ~/.tavo_studio_v2/cache, created 0700.
std::filesystem::path resolve_cache_dir(const AnalyzeOptions& options);

// Records of a folder result keyed by NFC(id); empty when unreadable, undecodable or of
// another version.
std::map<std::string, PhotoMetaOut> load_folder_result(const std::filesystem::path& file);

// Earlier records of the photos keyed by NFC(path), from the folder results of their
// folders and of the analysed folder and its ancestors, and from the cache folder's files.
std::map<std::string, PhotoMetaOut> load_earlier_results(
    const std::vector<std::filesystem::path>& photos, const std::string& folder,
    const std::filesystem::path& cache_dir);

}  // namespace tavo::vision_cull
