/*
 * Keeps a map from component identifier to file size, modification time and SHA-256 in a JSON file
 * inside the models folder. Loading gives an empty cache when the file is missing or unusable, and
 * saving goes through a temporary file and a rename, so neither reports failure to its caller
 * beyond a log line. Times are nanoseconds since the epoch in memory and a pair of seconds and
 * nanoseconds on disk; the two conversion functions lie between them. The stat functions yield
 * size and time in the in-memory form.
 */
#include "ml/model_delivery/fingerprint_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "ml/model_delivery/manifest.hpp"

namespace tavo::ml::model_delivery {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::model_delivery::fingerprint_cache";
constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Takes errno at the moment of the call, so it must come before any clean-up that makes system
// calls.
base::Error last_os_error() { return os_error(std::error_code(errno, std::generic_category())); }

// A JSON integer as a signed 64-bit value, if it is one.
std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
    // is_number_integer is true for unsigned values too, so those are sent to the second test.
    // There 9223372036854775808, one above the signed maximum, is refused where a plain cast would
    // turn it negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

base::Result<FileStat> from_stat(const struct stat& st) {
    // Times beyond the nanosecond clock's ±292 years are not valid here.
    const __int128 ns =
        static_cast<__int128>(st.st_mtim.tv_sec) * kNanosPerSec + st.st_mtim.tv_nsec;
    // The sum is formed in 128 bits because seconds times 10^9 can exceed 64; past this check the
    // narrowing loses nothing.
    if (ns > std::numeric_limits<std::int64_t>::max() ||
        ns < std::numeric_limits<std::int64_t>::min()) {
        return base::Error("modification time out of range");
    }
    return FileStat{static_cast<std::uint64_t>(st.st_size),
                    FileTime(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)))};
}

}  // namespace

// Before the epoch both parts measure the distance back to it: -1,500,000,000 ns becomes secs -1
// and nanos 500,000,000, whereas struct stat would hold -2 and 500,000,000.
StoredTime to_stored_time(FileTime time) {
    const std::int64_t ns = time.time_since_epoch().count();
    if (ns >= 0) {
        return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
    }
    // The distance to the epoch, taken without overflow for the smallest value.
    const std::uint64_t distance = 0 - static_cast<std::uint64_t>(ns);
    return {-static_cast<std::int64_t>(distance / kNanosPerSec),
            static_cast<std::uint32_t>(distance % kNanosPerSec)};
}

// The sign of `secs` applies to the whole: -1 and 500,000,000 give -1,500,000,000 ns. Nanoseconds
// of a full second or more carry over, so 1 and 1,500,000,000 give 2.5 s. In 128 bits even the
// smallest `secs` can be negated.
std::optional<FileTime> from_stored_time(std::int64_t secs, std::uint64_t nanos) {
    const __int128 magnitude =
        static_cast<__int128>(secs < 0 ? -static_cast<__int128>(secs) : secs) * kNanosPerSec +
        nanos;
    const __int128 ns = secs < 0 ? -magnitude : magnitude;
    if (ns > std::numeric_limits<std::int64_t>::max() ||
        ns < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return FileTime(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

// The ordered JSON type keeps the fields in the order they are set here, and -1 asks for compact
// output on one line.
std::string serialise_fingerprint_cache(const FingerprintCache& cache) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [id, fp] : cache) {
        const StoredTime t = to_stored_time(fp.mtime);
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["size"] = fp.size;
        entry["mtime_secs"] = t.secs;
        entry["mtime_nanos"] = t.nanos;
        entry["sha256"] = fp.sha256;
        doc[id] = std::move(entry);
    }
    // Identifiers come from the manifest and may hold bytes that are not UTF-8.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Strict about structure: one malformed entry rejects the whole text. Only a well-formed time that
// is out of range drops its entry alone.
base::Result<FingerprintCache> parse_fingerprint_cache(std::string_view text) {
    // A few dozen entries; the file is the engine's, but any program may write it.
    constexpr std::size_t kMaxCacheBytes = 4u << 20;
    TAVO_TRY(const nlohmann::json doc, base::json::read(text, {kMaxCacheBytes}));
    if (!doc.is_object()) return base::Error("expected an object of fingerprint entries");
    FingerprintCache cache;
    for (const auto& [id, entry] : doc.items()) {
        if (!entry.is_object()) {
            return base::Error::format("entry `{}`: expected an object", id);
        }
        const auto size = entry.find("size");
        const auto secs = entry.find("mtime_secs");
        const auto nanos = entry.find("mtime_nanos");
        // The JSON parser stores a non-negative whole number as unsigned, so -1 and 1.0 are both
        // refused here.
        if (size == entry.end() || !size->is_number_unsigned()) {
            return base::Error::format("entry `{}`: `size` must be an unsigned 64-bit integer", id);
        }
        if (secs == entry.end() || !as_i64(*secs)) {
            return base::Error::format("entry `{}`: `mtime_secs` must be a signed 64-bit integer",
                                       id);
        }
        if (nanos == entry.end() || !nanos->is_number_unsigned() ||
            nanos->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            return base::Error::format(
                "entry `{}`: `mtime_nanos` must be an unsigned 32-bit integer", id);
        }
        std::string sha256;
        // The digest is optional: without one the entry is kept with an empty string, but a value
        // of another type is an error.
        if (const auto digest = entry.find("sha256"); digest != entry.end()) {
            if (!digest->is_string()) {
                return base::Error::format("entry `{}`: `sha256` must be a string", id);
            }
            sha256 = digest->get<std::string>();
        }
        const auto mtime = from_stored_time(*as_i64(*secs), nanos->get<std::uint64_t>());
        if (!mtime) continue;  // a time this process cannot hold: just not cached
        cache[id] = Fingerprint{size->get<std::uint64_t>(), *mtime, std::move(sha256)};
    }
    return cache;
}

FingerprintCache load_fingerprint_cache(const std::filesystem::path& models_dir) {
    const auto path = models_dir / kFingerprintFileName;
    int error_number = 0;
    auto text = read_whole_file(path, &error_number);
    if (!text.ok()) {
        // No file is the ordinary state before the first save, so it passes without a warning.
        if (error_number == ENOENT) return {};
        TAVO_WARN(kTarget, "Failed to read fingerprint cache {}: {}", path.string(),
                  text.error().message());
        return {};
    }
    auto cache = parse_fingerprint_cache(*text);
    if (!cache.ok()) {
        TAVO_WARN(kTarget, "Failed to parse fingerprint cache {}: {}", path.string(),
                  cache.error().message());
        return {};
    }
    return std::move(cache).value();
}

// On failure it logs a warning and returns; the previous cache file is replaced only by the final
// rename.
void save_fingerprint_cache(const std::filesystem::path& models_dir,
                            const FingerprintCache& cache) {
    std::string bytes;
    try {
        bytes = serialise_fingerprint_cache(cache);
    } catch (const std::exception& e) {
        TAVO_WARN(kTarget, "Failed to serialise fingerprint cache: {}", e.what());
        return;
    }
    const auto final_path = models_dir / kFingerprintFileName;
    // Same folder as the final file, so the rename stays within one file system and replaces it in
    // one step.
    const auto temp_path = models_dir / kFingerprintTempFileName;
    const int fd =
        ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kPrivateFileMode);
    if (fd < 0) {
        TAVO_WARN(kTarget, "Failed to write fingerprint cache {}: {}", temp_path.string(),
                  last_os_error().message());
        return;
    }
    std::size_t written = 0;
    // A write may be short or interrupted; after a real error the loop ends with `written` below
    // the size, which the next check catches.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so a crash leaves the old file or the whole new one.
    if (written < bytes.size() || ::fsync(fd) != 0) {
        // Taken before close and unlink, either of which may change errno.
        const auto error = last_os_error();
        ::close(fd);
        ::unlink(temp_path.c_str());
        TAVO_WARN(kTarget, "Failed to write fingerprint cache {}: {}", temp_path.string(),
                  error.message());
        return;
    }
    ::close(fd);
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        const auto error = last_os_error();
        ::unlink(temp_path.c_str());
        TAVO_WARN(kTarget, "Failed to rename fingerprint cache {} → {}: {}", temp_path.string(),
                  final_path.string(), error.message());
    }
}

// Follows symbolic links, so size and time are those of the target file.
base::Result<FileStat> stat_file(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return last_os_error();
    return from_stat(st);
}

// Describes the file already open, even if its path has since been renamed over or removed.
base::Result<FileStat> stat_fd(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return last_os_error();
    return from_stat(st);
}

}  // namespace tavo::ml::model_delivery
