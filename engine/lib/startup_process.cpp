/*
 * Gathers the set-up that one process shares: folders, logging and the width of the styled-render
 * lane. The width and the logging outcome live in function-local statics, so the first call
 * decides and later calls get the same answer. init_process_once reads the width for a start line,
 * so TAVO_AI_STYLED_LANE_WIDTH must be set before either runs.
 */
#include "engine/lib/startup_process.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "config/app_support.hpp"
#include "db/report_error.hpp"
#include "engine/lib/startup_db.hpp"
#include "engine/util/tracing/tracing.hpp"
#include "xmp/namespaces.hpp"

namespace tavo::engine::lib {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavo_revera_engin::lib";

// The folders made here are the user's own, like the application-support folder above
// them, which one of them may be the first to create.
base::Result<void> make_dir(const fs::path& dir, const char* message) {
    return config::create_private_folders(dir).context(message);
}

}  // namespace

// The setting counts only if its whole text is a number: "+3" gives 3, "0" gives 1 and "9" gives
// 4, while "3x", "-1" or an overflowing number falls through to the processor and memory test.
unsigned compute_styled_lane_width(const char* env_value, long cpus,
                                   std::uint64_t physical_memory_bytes) {
    if (env_value != nullptr) {
        std::string_view text(env_value);
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size()) {
            return static_cast<unsigned>(std::clamp<std::uint64_t>(value, 1, 4));
        }
    }
    const std::uint64_t twelve_gib = 12ULL << 30;
    return cpus >= 8 && physical_memory_bytes >= twelve_gib ? 2 : 1;
}

unsigned compute_styled_lane_width() {
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf answers -1 on failure, which the unsigned product would turn into a huge size;
    // counting it as 0 leads to width 1 instead.
    const std::uint64_t memory =
        pages > 0 && page_size > 0
            ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
            : 0;
    return compute_styled_lane_width(std::getenv("TAVO_AI_STYLED_LANE_WIDTH"), cpus, memory);
}

unsigned styled_lane_width() {
    static const unsigned width = compute_styled_lane_width();
    return width;
}

base::Result<void> create_cache_dirs(const StartupSettings& settings) {
    const fs::path db_dir = settings.database.parent_path();
    std::error_code ec;
    // A bare file name such as "data.db" has an empty parent, so there is no folder to make.
    if (!db_dir.empty() && !fs::exists(db_dir, ec)) {
        TAVO_TRY_VOID(make_dir(db_dir, "Couldn't create database directory"));
    }
    if (settings.cache_path) {
        TAVO_TRY_VOID(make_dir(*settings.cache_path, "creating cache parent dir(s)"));
    }
    TAVO_TRY_VOID(make_dir(settings.cover_cache_path, "creating cover cache parent dir(s)"));
    TAVO_TRY_VOID(make_dir(settings.ai_thumbs_path, "creating AI thumbs parent dir(s)"));
    return {};
}

base::Result<void> init_process_once(const std::optional<fs::path>& log_path,
                                     const std::optional<fs::path>& tracing_path) {
    static std::once_flag once;
    static base::Result<void> outcome;
    // Later calls ignore their paths and get a copy of the first outcome, a failure included.
    std::call_once(once, [&] {
        connect_database_error_reporting();
        outcome = util::tracing::init_logging(log_path, tracing_path);
        if (!outcome.ok()) return;
        TAVO_INFO(kTarget, "Tavo Revera Model starting with PID: {}", ::getpid());
        TAVO_INFO(kTarget, "styled lane width {} ({} interactive DNG converter slots)",
                  styled_lane_width(), 2 * styled_lane_width());
        // Registration errors go to the reporter and leave the outcome as it is.
        xmp::register_xmp_namespaces_at_startup(
            [](const base::Error& e) { ::tavo::db::report_error(e); });
    });
    return outcome;
}

}  // namespace tavo::engine::lib
