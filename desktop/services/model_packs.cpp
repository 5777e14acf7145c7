/*
 * Keeps a fixed set of model files installed in one folder: it reports which are present,
 * downloads the missing ones and proves each by size and SHA-256 before it counts. A start call
 * checks the folder, claims the shared download control and hands a run to a blocking task, which
 * fetches signed addresses, transfers the files in order, records fingerprints and restarts the
 * engine. Proof is remembered in a process-wide table and in a fingerprint file beside the models,
 * so unchanged files need not be hashed again. A generation number ties a run to the control: once
 * it moves on, the older run stops and may no longer clear the newer run's state.
 */
#include "desktop/services/model_packs.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/private_files.hpp"
#include "desktop/core/app_shell.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/services/account_state.hpp"
#include "desktop/services/update_http.hpp"

#ifndef TAVO_MODEL_PACK_FILES
#define TAVO_MODEL_PACK_FILES ""
#endif

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kFingerprintFile = ".fingerprints.json";
// The fingerprint file lists nine files; the manifest answer a few more, with their URLs.
constexpr std::size_t kMaxFingerprintBytes = 1u << 20;
// An upper bound on what fetch_model_manifest will gather in memory; the same limit is passed to
// the parser when the answer is read.
constexpr std::size_t kMaxManifestAnswerBytes = 8u << 20;

// Takes the number as an argument so that callers can save errno first, before a close or unlink
// on the failure path replaces it.
std::string os_text(int error_number) {
    return std::error_code(error_number, std::generic_category()).message();
}

// Byte counts come from file sizes and table entries, so sums stick at the maximum instead of
// wrapping: UINT64_MAX - 5 plus 10 gives UINT64_MAX, where plain addition would give 4 and slip
// past a limit check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The mutex and the value it guards are function-local statics, built on first use, so they work
// even when called during another object's static initialization.
std::mutex& pack_settings_mutex() {
    static std::mutex m;
    return m;
}
// Read or write this only with pack_settings_mutex held. While it is empty, model_pack_settings
// works out the settings itself.
std::optional<ModelPackSettings>& pack_settings_override() {
    static std::optional<ModelPackSettings> s;
    return s;
}

// ------------------------------------------------------------ proved files

struct FileFacts {
    // Size and modification time together stand for "the same content as before". If any of the
    // three differs, an earlier digest no longer applies and the file is hashed again.
    std::uint64_t size = 0;
    std::int64_t mtime_secs = 0;
    std::uint32_t mtime_nanos = 0;
};

// Follows symbolic links, because it uses stat and not lstat. An empty result covers both a
// missing file and something that is not a regular file; callers that need the reason pass
// error_number.
std::optional<FileFacts> regular_file_facts(const fs::path& path, int* error_number = nullptr) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (error_number) *error_number = errno;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        // stat succeeded here, so errno says nothing useful; a fixed code gives the caller a
        // message to show.
        if (error_number) *error_number = EISDIR;
        return std::nullopt;
    }
    FileFacts f;
    f.size = static_cast<std::uint64_t>(st.st_size);
    // Times before 1970 stay at zero for both fields. The same rule applies whenever facts are
    // read, so comparisons remain consistent.
    if (st.st_mtim.tv_sec >= 0) {
        f.mtime_secs = st.st_mtim.tv_sec;
        f.mtime_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    }
    return f;
}

// Files whose digest was computed in this process, by path, with the facts seen then.
struct ProvedEntry {
    FileFacts facts;
    std::string sha256;
};
// Guards proved_files. It is held for lookups and inserts but not while a file is hashed, so a
// long hash does not hold up other threads.
std::mutex& proved_mutex() {
    static std::mutex m;
    return m;
}
// Keyed by the path text as given, with no normalising, so two spellings of one path have separate
// entries. An entry counts only while its facts still match the file.
std::unordered_map<std::string, ProvedEntry>& proved_files() {
    static std::unordered_map<std::string, ProvedEntry> m;
    return m;
}

bool same_facts(const FileFacts& a, const FileFacts& b) {
    return a.size == b.size && a.mtime_secs == b.mtime_secs && a.mtime_nanos == b.mtime_nanos;
}

// The fingerprint file's entry for `component` as the engine or this application left it:
// only one that records a digest says the file was proved.
std::optional<ProvedEntry> fingerprint_entry(const json& doc, const std::string& component) {
    // The reader returns a null document when it could not read the file, and that ends here as
    // "no entry", which leads to hashing.
    if (!doc.is_object()) return std::nullopt;
    const auto it = doc.find(component);
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    const auto size = it->find("size");
    const auto secs = it->find("mtime_secs");
    const auto nanos = it->find("mtime_nanos");
    const auto sha = it->find("sha256");
    // All four fields must be present with the right kinds. An entry without a digest is refused
    // as a whole, since size and time alone prove nothing about content.
    if (size == it->end() || !size->is_number_unsigned() || secs == it->end() ||
        !secs->is_number_integer() || nanos == it->end() || !nanos->is_number_unsigned() ||
        sha == it->end() || !sha->is_string())
        return std::nullopt;
    ProvedEntry e;
    e.facts.size = size->get<std::uint64_t>();
    e.facts.mtime_secs = secs->get<std::int64_t>();
    e.facts.mtime_nanos = static_cast<std::uint32_t>(nanos->get<std::uint64_t>());
    e.sha256 = sha->get<std::string>();
    return e;
}

// Returns a null document for each failure: no file, too large, unreadable or not JSON. Callers
// therefore treat a damaged fingerprint file like an absent one, at the price of hashing the
// models again.
json read_fingerprint_doc(const fs::path& models_dir) {
    std::error_code ec;
    const fs::path path = models_dir / kFingerprintFile;
    if (!fs::is_regular_file(path, ec)) return json();
    const auto size = fs::file_size(path, ec);
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (ec || size > kMaxFingerprintBytes) return json();
    std::string text(size, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return json();
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    // A single read must deliver the whole file. A short count, for example after the file shrank
    // since its size was taken, discards the text instead of parsing a buffer that ends in zero
    // bytes.
    if (n != static_cast<ssize_t>(size)) return json();
    // Unreadable or not the engine's own file: no fingerprint is trusted.
    auto doc = base::json::read(text, {kMaxFingerprintBytes});
    return doc.ok() ? std::move(doc).value() : json();
}

// Whether the installed file holds the pack's bytes; hashes it unless its digest is
// already known for these facts.
bool installed_file_is_proved(const fs::path& path, const ModelPackFile& file,
                              const FileFacts& facts, const json& fingerprints) {
    {
        std::lock_guard lock(proved_mutex());
        const auto it = proved_files().find(path.string());
        // A match on the facts settles the question both ways: a file already hashed and found to
        // be wrong is refused again without a second read, until its size or time changes.
        if (it != proved_files().end() && same_facts(it->second.facts, facts))
            return equals_ascii_icase(it->second.sha256, file.sha256);
    }
    // The fingerprint file can only confirm. If its digest or facts disagree with the pack, the
    // file is hashed, so a stale entry costs time but does not condemn a good file.
    if (const auto entry = fingerprint_entry(fingerprints, file.component);
        entry && same_facts(entry->facts, facts) && equals_ascii_icase(entry->sha256, file.sha256))
        return true;
    auto digest = hash_model_file(path);
    // A file that cannot be read counts as not installed, which makes a later run download it
    // again.
    if (!digest.ok()) return false;
    // Only a file that did not change while it was read keeps the verdict.
    const auto after = regular_file_facts(path);
    // If the facts moved during hashing, the digest still decides this call but is not stored,
    // because it may describe a mix of old and new bytes.
    if (after && same_facts(*after, facts)) {
        std::lock_guard lock(proved_mutex());
        proved_files()[path.string()] = ProvedEntry{facts, *digest};
    }
    return equals_ascii_icase(*digest, file.sha256);
}

// An installed file: a regular file of the expected size holding the pack's bytes.
bool is_installed(const fs::path& models_dir, const ModelPackFile& file, const json& fingerprints) {
    const fs::path path = models_dir / file.name;
    const auto facts = regular_file_facts(path);
    // The cheap size test comes first, so a truncated or foreign file is turned down without
    // reading its contents.
    if (!facts || facts->size != file.size) return false;
    return installed_file_is_proved(path, file, *facts, fingerprints);
}

// Called after a verified part has been renamed into place. Without it, the next status call would
// find no entry for the final path and could read the whole model again.
void remember_proved(const fs::path& path, const std::string& sha256) {
    if (const auto facts = regular_file_facts(path)) {
        std::lock_guard lock(proved_mutex());
        proved_files()[path.string()] = ProvedEntry{*facts, sha256};
    }
}

struct ManifestItem {
    std::string url, sha256, name;
    std::uint64_t size = 0;
};

// Accepts an item either as an object, where unknown keys are ignored, or as an array of exactly
// four values in the order url, sha256, size, name. Both forms end in the same type checks.
base::Result<ManifestItem> read_item(const json& v) {
    const json* url = nullptr;
    const json* sha = nullptr;
    const json* size = nullptr;
    const json* name = nullptr;
    if (v.is_array()) {
        if (v.size() != 4)
            return base::Error(fmt::format("invalid length {}, expected 4 elements", v.size()));
        url = &v[0];
        sha = &v[1];
        size = &v[2];
        name = &v[3];
    } else if (v.is_object()) {
        // Points into v, so the pointers are valid only while the parsed answer lives; the values
        // are copied out at the end.
        const auto get = [&v](const char* key) -> const json* {
            const auto it = v.find(key);
            return it == v.end() ? nullptr : &*it;
        };
        url = get("url");
        sha = get("sha256");
        size = get("size");
        name = get("name");
        for (const auto& [key, field] : {std::pair<const char*, const json*>{"url", url},
                                         {"sha256", sha},
                                         {"size", size},
                                         {"name", name}})
            if (field == nullptr) return base::Error(fmt::format("missing field `{}`", key));
    } else {
        return base::Error("invalid type: expected struct ManifestModelItem");
    }
    if (!url->is_string() || !sha->is_string() || !name->is_string())
        return base::Error("invalid type: expected a string");
    // Negative and fractional sizes are refused here, so the later comparison with the pack's size
    // is between unsigned integers.
    if (!size->is_number_unsigned()) return base::Error("invalid type: expected u64");
    return ManifestItem{url->get<std::string>(), sha->get<std::string>(), name->get<std::string>(),
                        size->get<std::uint64_t>()};
}

// ------------------------------------------------------------ the run

struct DownloadRun {
    std::shared_ptr<AppHandle> app;
    // A copy taken at the start, so the run keeps working from the same file list and limits even
    // if the settings are replaced meanwhile.
    ModelPackSettings settings;
    fs::path models_dir;
    std::uint64_t generation = 0;
    // Fixed at the start from the status and used as the denominator in each progress event of
    // this run.
    std::uint64_t total_bytes = 0;
    // File name to signed address. The whole map is replaced when the addresses have expired.
    std::map<std::string, std::string> urls;
    // Sizes of the files already finished. Bytes of the file in transfer are added on top for
    // display and join this sum only after verification.
    std::uint64_t done_bytes = 0;
    // Shared with the abort function stored in the download control, so it outlives whichever side
    // finishes first.
    std::shared_ptr<std::atomic<bool>> aborted;
};

// A run ends for a reason common to the process (cancel, a newer generation, the application
// quitting) or for its own abort flag. It is polled between steps and on each chunk, so stopping
// is cooperative.
bool run_stops(const DownloadRun& run) {
    return should_stop_download(run.generation) || run.aborted->load();
}

void emit_model_progress(AppHandle& app, const ordered_json& payload) {
    try {
        app.emit("tavo:models:progress", payload);
    } catch (...) {
        // A window that cannot take the event changes nothing about the download.
    }
}

// Builds the payload for each event. currentFile and error are left out when they have no value
// instead of being sent as null.
ordered_json progress(std::string_view state, const std::optional<std::string>& current,
                      std::uint64_t index, std::uint64_t total_files, std::uint64_t downloaded,
                      std::uint64_t total_bytes, std::uint64_t speed,
                      const std::optional<std::string>& error) {
    ordered_json p = ordered_json::object();
    p["state"] = state;
    if (current) p["currentFile"] = *current;
    p["fileIndex"] = index;
    p["totalFiles"] = total_files;
    p["downloadedBytes"] = downloaded;
    p["totalBytes"] = total_bytes;
    p["speedBps"] = speed;
    if (error) p["error"] = *error;
    return p;
}

// Pre-signed addresses carry their signature in the query: never in a message.
std::string without_queries(std::string text) {
    std::size_t at = 0;
    while ((at = text.find("://", at)) != std::string::npos) {
        const std::size_t end = text.find_first_of(" \t\r\n'\"", at);
        const std::size_t query = text.find_first_of("?#", at);
        // A query mark that lies beyond the end of this address belongs to later text and is left
        // alone.
        if (query != std::string::npos && (end == std::string::npos || query < end))
            text.erase(query, (end == std::string::npos ? text.size() : end) - query);
        // Moves past the "://" just handled; otherwise the search would find the same one forever.
        at += 3;
    }
    return text;
}

enum class TransferEnd { Done, Failed };

struct TransferResult {
    bool ok = false;
    std::string error;
};

TransferResult fail(std::string text) { return TransferResult{false, std::move(text)}; }

// The first byte a Content-Range value ("bytes 400-999/1000") says its body holds; none
// when the value is not such a range.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (!starts_with_ascii_icase(value, unit)) return std::nullopt;
    value.remove_prefix(unit.size());
    std::uint64_t start = 0;
    std::size_t digits = 0;
    for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
        // Stops before the multiplication could overflow, so an absurdly long number yields no
        // range instead of a wrapped one.
        if (start > (UINT64_MAX - 9) / 10) return std::nullopt;
        start = start * 10 + static_cast<std::uint64_t>(value[digits] - '0');
    }
    if (digits == 0 || digits >= value.size() || value[digits] != '-') return std::nullopt;
    return start;
}

// Turns a complete part into an installed file: hash, compare, rename. The final name appears only
// after the digest matched, so an interrupted download cannot leave a half file under it.
TransferResult verify_part(DownloadRun& run, const ModelPackFile& file, std::size_t index,
                           const fs::path& part, const fs::path& final_path) {
    if (run_stops(run)) return fail("DOWNLOAD_PAUSED");
    // The bar counts this file as fully fetched during hashing, since all its bytes are on disk;
    // the speed is zero because nothing is transferred.
    emit_model_progress(
        *run.app,
        progress("verifying", file.name, index + 1, run.settings.files.size(),
                 saturating_add(run.done_bytes, file.size), run.total_bytes, 0, std::nullopt));
    auto digest = hash_model_file(part);
    if (!digest.ok()) return fail(digest.error().message());
    // Hashing a large file takes time, so the stop is checked again. The part stays on disk at
    // full size, and the next run goes straight back to verification without any network traffic.
    if (run_stops(run)) return fail("DOWNLOAD_PAUSED");
    if (!equals_ascii_icase(*digest, file.sha256)) {
        ::unlink(part.c_str());
        // The part has been removed by now. Left in place at full size, it would be hashed and
        // refused again on each new attempt, with no fresh download.
        return fail("MODEL_CHECKSUM_MISMATCH");
    }
    // Both names are in the same folder, so the rename replaces the target in one step, with no
    // moment when a partly copied file is visible.
    if (::rename(part.c_str(), final_path.c_str()) != 0)
        return fail(fmt::format("Cannot finalize model: {}", os_text(errno)));
    remember_proved(final_path, *digest);
    return TransferResult{true, {}};
}

// Fetches one file into its .part file, resuming where an earlier run left off, and verifies it.
// Errors come back as text; the caller acts specially on DOWNLOAD_TOKEN_EXPIRED and
// DOWNLOAD_PAUSED and reports the others.
TransferResult transfer_file(DownloadRun& run, const ModelPackFile& file, std::size_t index) {
    const auto url = run.urls.find(file.name);
    if (url == run.urls.end()) return fail("MANIFEST_INCOMPLETE");
    const fs::path part = run.models_dir / fmt::format("{}.part", file.name);
    const fs::path final_path = run.models_dir / file.name;

    std::uint64_t offset = 0;
    // The length of the part is the resume point. With 400 bytes on disk the request asks for
    // "bytes=400-" and the answer is appended.
    if (const auto facts = regular_file_facts(part)) offset = facts->size;
    // A part longer than the file cannot be a prefix of it, so it is dropped and the transfer
    // starts from zero.
    if (offset > file.size) {
        ::unlink(part.c_str());
        offset = 0;
    }
    // Allows one restart from the first byte. A server that keeps refusing ranges then produces an
    // error instead of an endless loop.
    bool range_retried = false;
    if (offset == file.size) return verify_part(run, file, index, part, final_path);

    // Goes round again only for that restart; each other path through the body returns.
    for (;;) {
        if (run_stops(run)) return fail("DOWNLOAD_PAUSED");
        HttpRequest request;
        request.url = url->second;
        if (offset > 0) request.headers.push_back(fmt::format("Range: bytes={}-", offset));
        request.connect_limit = run.settings.connect_limit;
        request.read_limit = run.settings.read_limit;
        request.follow_redirects = true;
        request.should_stop = [&run] { return run_stops(run); };

        // The callbacks can only answer "go on" or "stop", so they leave their reason here. It is
        // read after the exchange and takes precedence over the generic outcome.
        std::optional<std::string> fault;
        bool retry_whole = false;
        int fd = -1;
        std::uint64_t written = offset;
        auto window_start = std::chrono::steady_clock::now();
        std::uint64_t window_bytes = 0;
        // Dated one second back so that, with a progress interval of up to a second, the first
        // chunk already produces an event.
        auto last_emit = window_start - std::chrono::seconds(1);

        std::optional<std::uint64_t> range_start;
        HttpStream stream;
        stream.on_header = [&](std::string_view name, std::string_view value) {
            // The comparison is exact, so it relies on header names arriving in lower case, and on
            // headers being delivered before on_status reads the range.
            if (name == "content-range") range_start = content_range_start(value);
        };
        stream.on_status = [&](long status) {
            if (status == 401 || status == 403) {
                fault = "DOWNLOAD_TOKEN_EXPIRED";
                return false;
            }
            if (status == 416) {
                // The part on disk does not suit what the server holds, so it is worth one try
                // without a range. If no range was asked for, a restart would change nothing.
                if (offset > 0 && !range_retried) {
                    retry_whole = true;
                } else {
                    fault = "DOWNLOAD_HTTP_416";
                }
                return false;
            }
            // A part of the file that does not begin where the request asked: appending it
            // would corrupt the file, so it starts again from its first byte.
            if (status == 206 && range_start != offset) {
                if (offset > 0 && !range_retried) {
                    retry_whole = true;
                } else {
                    fault = "DOWNLOAD_BAD_RANGE";
                }
                return false;
            }
            if (status == 206 && offset > 0) {
                // Appending matches the check above: the file holds exactly offset bytes and the
                // body begins there. O_NOFOLLOW refuses a symbolic link in place of the part.
                fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                            base::kPrivateFileMode);
                if (fd < 0) {
                    fault = fmt::format("Cannot open partial model: {}", os_text(errno));
                    return false;
                }
            } else if (status == 200 || status == 206) {
                // A server that ignored the range sends the whole file again.
                offset = 0;
                // Both counters go back to zero together with the truncation below. Keeping the
                // old value would make the length check fail once the full body arrived.
                written = 0;
                fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            base::kPrivateFileMode);
                if (fd < 0) {
                    fault = fmt::format("Cannot create model temp file: {}", os_text(errno));
                    return false;
                }
            } else {
                fault = fmt::format("DOWNLOAD_HTTP_{}", status);
                return false;
            }
            // The clock starts again when the body begins, so connecting and waiting for the
            // answer do not lower the first speed reading.
            window_start = std::chrono::steady_clock::now();
            last_emit = window_start - std::chrono::seconds(1);
            return true;
        };
        stream.on_chunk = [&](std::string_view chunk) {
            if (run_stops(run)) {
                fault = "DOWNLOAD_PAUSED";
                return false;
            }
            // More than the file can hold: stop before the disk fills up.
            if (saturating_add(written, chunk.size()) > file.size) {
                fault = "DOWNLOAD_INCOMPLETE";
                return false;
            }
            std::size_t done = 0;
            while (done < chunk.size()) {
                // write may take fewer bytes than offered, so the loop continues from done; an
                // interrupted call is simply repeated.
                const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    fault = fmt::format("Disk write error: {}", os_text(errno));
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            written = saturating_add(written, chunk.size());
            window_bytes = saturating_add(window_bytes, chunk.size());
            const auto now = std::chrono::steady_clock::now();
            if (now - last_emit >= run.settings.progress_interval) {
                const double seconds = std::chrono::duration<double>(now - window_start).count();
                // The 0.05 second floor tames the first reading: 65536 bytes after one millisecond
                // are shown as 1310720 bytes per second, not 65 million.
                const auto speed = static_cast<std::uint64_t>(static_cast<double>(window_bytes) /
                                                              std::max(0.05, seconds));
                // Starting a new window after two seconds lets the figure follow the current speed
                // instead of the average since the transfer began.
                if (now - window_start >= std::chrono::seconds(2)) {
                    window_start = now;
                    window_bytes = 0;
                }
                last_emit = now;
                emit_model_progress(
                    *run.app,
                    progress("downloading", file.name, index + 1, run.settings.files.size(),
                             saturating_add(run.done_bytes, std::min(written, file.size)),
                             run.total_bytes, speed, std::nullopt));
            }
            return true;
        };
        // Blocks until the exchange ends; the callbacks above use this frame's variables by
        // reference and must not be called after it returns.
        const HttpOutcome outcome = http_exchange(request, stream);
        if (fd >= 0) ::close(fd);
        // Checked first, because on_status ended the exchange on purpose and the outcome then only
        // shows that it did not complete.
        if (retry_whole) {
            ::unlink(part.c_str());
            offset = 0;
            range_retried = true;
            continue;
        }
        if (fault) return fail(*fault);
        // With no fault recorded, the stop came from should_stop and not from a callback, so it is
        // a pause and the part is kept for resuming.
        if (outcome.failure == HttpFailure::Stopped) return fail("DOWNLOAD_PAUSED");
        if (outcome.failure != HttpFailure::None)
            return fail(without_queries(fmt::format("NETWORK_ERROR: {}", outcome.error)));
        // The connection can end cleanly and still deliver too little. The part stays, so a later
        // run can ask for the rest.
        if (written != file.size) return fail("DOWNLOAD_INCOMPLETE");
        return verify_part(run, file, index, part, final_path);
    }
}

// Reads the state of the folder anew, so paused and error events include bytes held in parts.
// Without an index it reports the number of installed files.
ordered_json status_event(DownloadRun& run, std::string_view state,
                          const std::optional<std::string>& current,
                          std::optional<std::uint64_t> index,
                          const std::optional<std::string>& error) {
    const ModelPackStatus s = compute_model_pack_status(run.models_dir, run.settings);
    return progress(state, current, index.value_or(s.installed_files), run.settings.files.size(),
                    s.downloaded_bytes, run.total_bytes, 0, error);
}

void finish_download_run(std::uint64_t generation) {
    ModelDownloadControl& c = model_download_control();
    // Both checks compare generations because a cancelled run may end after a new one has begun;
    // clearing without the check would mark the newer download as idle and drop its abort
    // function.
    if (c.generation.load() == generation) c.running.store(false);
    std::lock_guard lock(c.task_mutex);
    if (c.task_generation == generation) {
        c.abort_task = nullptr;
        c.task_generation = 0;
    }
}

// Body of the background task. It owns its run and reports through events alone, so each failure
// must either emit one or be the result of a stop.
void download_model_pack(DownloadRun run) {
    struct Finish {
        std::uint64_t generation;
        // Runs on each way out, early returns and exceptions included. live_runs falls last, after
        // the control has been released, so a count of zero means that this work is over too.
        ~Finish() {
            finish_download_run(generation);
            model_download_control().live_runs.fetch_sub(1);
        }
    } finish{run.generation};

    auto account = run.app->states().get<AccountState>();
    auto urls =
        account ? fetch_model_manifest(*account, run.settings)
                : base::Result<std::map<std::string, std::string>>(base::Error("SESSION_EXPIRED"));
    if (!urls.ok()) {
        // A run that was stopped stays silent here, so its late error does not overwrite what the
        // window shows for a newer one.
        if (!run_stops(run))
            emit_model_progress(*run.app, status_event(run, "error", std::nullopt, std::nullopt,
                                                       urls.error().message()));
        return;
    }
    run.urls = std::move(*urls);
    // Read once for the whole run. Files fetched below are passed only once by the loop, so they
    // do not need a fresh copy.
    const json fingerprints = read_fingerprint_doc(run.models_dir);
    for (const ModelPackFile& file : run.settings.files)
        if (is_installed(run.models_dir, file, fingerprints))
            run.done_bytes = saturating_add(run.done_bytes, file.size);

    for (std::size_t index = 0; index < run.settings.files.size(); ++index) {
        const ModelPackFile& file = run.settings.files[index];
        if (run_stops(run)) return;
        // Usually answered from the digests remembered by the loop above, so the files are not
        // hashed twice.
        if (is_installed(run.models_dir, file, fingerprints)) continue;
        int attempt = 1;
        TransferResult result = transfer_file(run, file, index);
        // Only an expired address earns a second try, and only once for each file. The new
        // transfer resumes from the part the first one left, and a second refusal is reported as
        // an error.
        while (!result.ok && result.error == "DOWNLOAD_TOKEN_EXPIRED" && attempt == 1) {
            // The addresses expire: ask once more for this file.
            auto again = fetch_model_manifest(*account, run.settings);
            if (!again.ok()) {
                if (!run_stops(run))
                    emit_model_progress(*run.app, status_event(run, "error", file.name, index + 1,
                                                               again.error().message()));
                return;
            }
            run.urls = std::move(*again);
            ++attempt;
            result = transfer_file(run, file, index);
        }
        if (result.ok) {
            run.done_bytes = saturating_add(run.done_bytes, file.size);
            continue;
        }
        // Unlike errors, a pause is announced even though the run is stopping, so the window
        // learns how much has been kept.
        if (result.error == "DOWNLOAD_PAUSED") {
            emit_model_progress(*run.app,
                                status_event(run, "paused", file.name, index + 1, std::nullopt));
            return;
        }
        if (!run_stops(run))
            emit_model_progress(*run.app,
                                status_event(run, "error", file.name, index + 1, result.error));
        return;
    }
    if (run_stops(run)) return;
    (void)write_model_fingerprints(run.models_dir, run.settings.files);
    // Comes after all files and their fingerprints are in place, so the restarted engine does not
    // start on a half-installed pack. A supplied function replaces the built-in stop and start.
    if (run.settings.restart_engine) {
        run.settings.restart_engine();
    } else {
        stop_engine();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        (void)ensure_engine_running();
    }
    // The restart takes time; a cancel during it suppresses the final "ready" event.
    if (run_stops(run)) return;
    emit_model_progress(*run.app, progress("ready", std::nullopt, run.settings.files.size(),
                                           run.settings.files.size(), run.total_bytes,
                                           run.total_bytes, 0, std::nullopt));
}

std::mutex& fingerprint_write_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// ------------------------------------------------------------ the pack

const std::vector<std::string_view>& model_pack_file_names() {
    // The order is part of the contract: parse_model_pack_table assigns the n-th entry of the
    // table to the n-th name here. Moving a name without moving its entry would pair it with the
    // wrong size and digest.
    static const std::vector<std::string_view> names = {"foreground_segmentation_decoder_b.nml",
                                                        "foreground_segmentation_backbone_b.nml",
                                                        "gaze_b.nml",
                                                        "scene_ranking_b.nml",
                                                        "body_detection_b.nml",
                                                        "semantic_embedding_b.nml",
                                                        "pose_estimation_b.nml",
                                                        "face_embedding_v2_b.nml",
                                                        "scene_semantic_tagging_b.nml"};
    return names;
}

// Reads comma-separated entries of the form size, colon, 64 hex digits, one for each known name
// and in that order. It is all or nothing: one bad entry, one too many or one too few, and no
// table is returned.
std::optional<std::vector<ModelPackFile>> parse_model_pack_table(std::string_view text) {
    std::vector<ModelPackFile> out;
    const auto& names = model_pack_file_names();
    std::size_t start = 0;
    // Uses <= so that text after a final comma is still looked at. A trailing comma therefore
    // gives an empty item, which has no colon and is refused.
    while (start <= text.size() && out.size() <= names.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view item = text.substr(start, comma - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        const std::size_t colon = item.find(':');
        if (colon == std::string_view::npos || out.size() >= names.size()) return std::nullopt;
        const std::string_view size_text = item.substr(0, colon);
        const std::string_view sha = item.substr(colon + 1);
        std::uint64_t size = 0;
        if (size_text.empty()) return std::nullopt;
        for (const char c : size_text) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so that the exact maximum still fits: 18446744073709551615
            // is accepted and 18446744073709551616 refused.
            if (size > (UINT64_MAX - d) / 10) return std::nullopt;
            size = size * 10 + d;
        }
        if (sha.size() != 64) return std::nullopt;
        std::string lower(sha);
        for (char& c : lower) {
            // Digests are stored in lower case whatever the table used; a character that is not
            // hexadecimal rejects the table.
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        }
        const std::string name(names[out.size()]);
        // The component is the name without its last six characters, "_b.nml", so "gaze_b.nml"
        // becomes "gaze". A name with another ending would need a different cut.
        out.push_back(ModelPackFile{name, name.substr(0, name.size() - 6), size, lower});
        start = comma + 1;
        if (comma == text.size()) break;
    }
    if (out.size() != names.size()) return std::nullopt;
    return out;
}

std::optional<std::vector<ModelPackFile>> built_in_model_pack() {
    return parse_model_pack_table(TAVO_MODEL_PACK_FILES);
}

// Replaces the settings as a whole; nothing from the built-in pack is merged in. A run that has
// already started keeps its own copy.
void set_model_pack_settings(ModelPackSettings settings) {
    std::lock_guard lock(pack_settings_mutex());
    pack_settings_override() = std::move(settings);
}

// Returns a copy, so the caller can use it without holding the lock.
ModelPackSettings model_pack_settings() {
    std::lock_guard lock(pack_settings_mutex());
    if (pack_settings_override()) return *pack_settings_override();
    ModelPackSettings s;
    if (auto pack = built_in_model_pack()) {
        s.files = std::move(*pack);
        // Downloads are offered only when there is both a valid table and an account service to
        // ask for addresses.
        s.offered = !account_service_base_url().empty();
    } else {
        // No sizes or digests: no file can be proved, so nothing counts as installed.
        for (const std::string_view name : model_pack_file_names())
            s.files.push_back(
                {std::string(name), std::string(name.substr(0, name.size() - 6)), 0, {}});
    }
    return s;
}

ordered_json to_json(const ModelPackStatus& s) {
    ordered_json out = ordered_json::object();
    out["ready"] = s.ready;
    out["downloading"] = s.downloading;
    out["totalFiles"] = s.total_files;
    out["installedFiles"] = s.installed_files;
    out["missingFiles"] = s.missing_files;
    out["totalBytes"] = s.total_bytes;
    out["downloadedBytes"] = s.downloaded_bytes;
    out["missingBytes"] = s.missing_bytes;
    out["offered"] = s.offered;
    return out;
}

ModelDownloadControl& model_download_control() {
    static ModelDownloadControl control;
    return control;
}

// The generation test is what stops an old run for good. If run 5 is cancelled the number becomes
// 6, and a new start clears the cancel flag and makes it 7; run 5 still sees a number that is not
// its own.
bool should_stop_download(std::uint64_t generation) {
    const ModelDownloadControl& c = model_download_control();
    return c.cancel.load() || c.generation.load() != generation || app_quitting();
}

base::Result<fs::path> resolve_models_dir(const ModelPackSettings& settings) {
    // An explicit folder is used as it stands, with no engine paths looked up and no seeding.
    if (settings.models_dir) return *settings.models_dir;
    TAVO_TRY(EngineDataPaths paths, engine_data_paths());
    const auto resources = engine_resource_dir();
    // Runs each time the default folder is resolved, status queries included. Without a resource
    // folder the source path is empty.
    seed_models_dir(resources ? *resources / "models" : fs::path(), paths.models());
    return paths.models();
}

// Can be slow: a file of the right size with no known digest is read in full. Later calls use the
// remembered result while the file stays unchanged.
ModelPackStatus compute_model_pack_status(const fs::path& models_dir,
                                          const ModelPackSettings& settings) {
    ModelPackStatus s;
    s.total_files = settings.files.size();
    s.offered = settings.offered;
    const json fingerprints = read_fingerprint_doc(models_dir);
    for (const ModelPackFile& file : settings.files) {
        if (is_installed(models_dir, file, fingerprints)) {
            ++s.installed_files;
            s.downloaded_bytes = saturating_add(s.downloaded_bytes, file.size);
        } else {
            s.missing_files.push_back(file.name);
            // Parts count towards the downloaded bytes, capped at the file's size. With 1000 bytes
            // in total, a 600 byte file installed and 150 bytes in a part, 750 are downloaded and
            // 250 missing.
            if (const auto part =
                    regular_file_facts(models_dir / fmt::format("{}.part", file.name)))
                s.downloaded_bytes =
                    saturating_add(s.downloaded_bytes, std::min(part->size, file.size));
        }
        s.total_bytes = saturating_add(s.total_bytes, file.size);
    }
    // A build that knows no pack has nothing installed and nothing it could fetch.
    s.ready = !settings.files.empty() && s.missing_files.empty();
    s.downloading = model_download_control().running.load();
    s.missing_bytes = s.total_bytes > s.downloaded_bytes ? s.total_bytes - s.downloaded_bytes : 0;
    return s;
}

// Writes the pack's expected digests without hashing anything, so call it only once all the files
// have been found installed. Size and time are taken from the disk at this moment.
base::Result<void> write_model_fingerprints(const fs::path& models_dir,
                                            const std::vector<ModelPackFile>& files) {
    // std::map order: components and keys in byte order, as the engine writes them. The
    // engine keeps its other models' entries in the same file: they stay.
    json doc = json::object();
    if (const json old = read_fingerprint_doc(models_dir); old.is_object()) {
        for (const auto& [component, entry] : old.items()) {
            bool ours = false;
            for (const ModelPackFile& file : files) ours = ours || file.component == component;
            // Old entries for the pack's own components are left behind, as they are rebuilt below
            // from the files. Entries that are not objects are dropped.
            if (!ours && entry.is_object()) doc[component] = entry;
        }
    }
    for (const ModelPackFile& file : files) {
        int error_number = 0;
        const auto facts = regular_file_facts(models_dir / file.name, &error_number);
        if (!facts)
            return base::Error(fmt::format("Missing model {} for fingerprints: {}", file.name,
                                           os_text(error_number)));
        doc[file.component] = json{{"size", facts->size},
                                   {"mtime_secs", facts->mtime_secs},
                                   {"mtime_nanos", facts->mtime_nanos},
                                   {"sha256", file.sha256}};
    }
    std::string bytes;
    try {
        bytes = doc.dump();
    } catch (const json::exception& e) {
        return base::Error(fmt::format("Encode fingerprints failed: {}", e.what()));
    }
    // One thread at a time creates, fills and renames a temporary file.
    std::lock_guard lock(fingerprint_write_mutex());
    static std::atomic<std::uint64_t> counter{0};
    fs::path temp;
    int fd = -1;
    // Never through a link or a file someone left under the temporary name.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The process id separates processes and the counter separates calls, so a name is
        // normally free. If it is taken, the next turn tries a new number.
        temp = models_dir / fmt::format(".fingerprints.json.tmp-{}-{}", ::getpid(), counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    base::kPrivateFileMode);
        // Only a taken name is worth another try. For other errors, such as a missing folder, the
        // loop ends and leaves errno for the message.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
        return base::Error(fmt::format("Write fingerprints temp failed: {}", os_text(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved at once, because close and unlink may change errno before the message is
            // built.
            const int e = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return base::Error(fmt::format("Write fingerprints temp failed: {}", os_text(e)));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The new content replaces the old in one step, so a reader opening the file finds either the
    // previous list or the new one, not a partly written one.
    if (::rename(temp.c_str(), (models_dir / kFingerprintFile).c_str()) != 0)
        return base::Error(fmt::format("Rename fingerprints failed: {}", os_text(errno)));
    return base::ok();
}

// Returns 64 lower-case hex digits. The file is read in blocks, so memory use does not grow with
// the model's size.
base::Result<std::string> hash_model_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return base::Error(fmt::format("Cannot open model for checksum: {}", os_text(errno)));
    // May be called again and again: sodium_init returns 1 when the library is already set up, and
    // only a negative value is a failure.
    if (sodium_init() < 0) {
        ::close(fd);
        return base::Error("Cannot open model for checksum: no hash library");
    }
    crypto_hash_sha256_state digest;
    crypto_hash_sha256_init(&digest);
    std::vector<unsigned char> block(262144);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return base::Error(fmt::format("Read failed during checksum: {}", os_text(e)));
        }
        // A read of zero bytes is the end of the file. An empty file gets here at once and yields
        // the digest of no data.
        if (n == 0) break;
        crypto_hash_sha256_update(&digest, block.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::array<unsigned char, crypto_hash_sha256_BYTES> sum{};
    crypto_hash_sha256_final(&digest, sum.data());
    std::string hex(64, '0');
    // The function writes a closing zero after the 64 digits, hence the size plus one; it lands on
    // the string's own terminator.
    sodium_bin2hex(hex.data(), hex.size() + 1, sum.data(), sum.size());
    return hex;
}

// Turns the service's answer into addresses by file name. The body is parsed before the status is
// looked at, so an error page that is not JSON is reported as a parse error and not by its status.
base::Result<std::map<std::string, std::string>> read_model_manifest_answer(
    long status, std::string_view body, const std::vector<ModelPackFile>& files) {
    auto doc = base::json::read_fields(body, {kMaxManifestAnswerBytes});
    if (!doc.ok())
        return base::Error(fmt::format("MANIFEST_PARSE_ERROR: {}", doc.error().message()));
    bool ok = false;
    std::optional<std::string> error;
    std::vector<ManifestItem> items;
    const json* ok_v = nullptr;
    const json* error_v = nullptr;
    const json* models_v = nullptr;
    if (doc->is_object()) {
        const auto get = [&doc](const char* key) -> const json* {
            const auto it = doc->find(key);
            return it == doc->end() ? nullptr : &*it;
        };
        ok_v = get("ok");
        error_v = get("error");
        models_v = get("models");
    } else if (doc->is_array()) {
        if (doc->size() != 3)
            return base::Error(fmt::format(
                "MANIFEST_PARSE_ERROR: invalid length {}, expected 3 elements", doc->size()));
        ok_v = &(*doc)[0];
        error_v = &(*doc)[1];
        models_v = &(*doc)[2];
    } else {
        return base::Error("MANIFEST_PARSE_ERROR: invalid type: expected struct ManifestResponse");
    }
    const auto bad = [](std::string_view what) {
        return base::Error(fmt::format("MANIFEST_PARSE_ERROR: invalid type: expected {}", what));
    };
    // Absent and null fields keep their defaults: ok stays false, with no error text and no
    // models. A field of the wrong kind fails the whole answer.
    if (ok_v && !ok_v->is_null()) {
        if (!ok_v->is_boolean()) return bad("a boolean");
        ok = ok_v->get<bool>();
    }
    if (error_v && !error_v->is_null()) {
        if (!error_v->is_string()) return bad("a string");
        error = error_v->get<std::string>();
    }
    if (models_v && !models_v->is_null()) {
        if (!models_v->is_array()) return bad("a sequence");
        for (const json& v : *models_v) {
            auto item = read_item(v);
            if (!item.ok())
                return base::Error(fmt::format("MANIFEST_PARSE_ERROR: {}", item.error().message()));
            items.push_back(std::move(*item));
        }
    }
    // Both the status and the ok field must agree. The service's own error text is passed on when
    // there is one; otherwise a 200 answer with ok false becomes "MANIFEST_HTTP_200".
    if (status < 200 || status > 299 || !ok) {
        if (error) return base::Error(*error);
        return base::Error(fmt::format("MANIFEST_HTTP_{}", status));
    }
    std::map<std::string, std::string> urls;
    for (const ManifestItem& item : items)
        for (const ModelPackFile& file : files)
            if (item.name == file.name && item.size == file.size &&
                equals_ascii_icase(item.sha256, file.sha256))
                urls[item.name] = item.url;
    // All files must have an address, including those already installed. With nine files and eight
    // matches the result is an error, as it is for an empty pack.
    if (urls.size() < files.size() || files.empty()) return base::Error("MANIFEST_INCOMPLETE");
    return urls;
}

// Asks the account service for fresh signed addresses. It blocks for the exchange and is called
// again in the middle of a run when an address has expired.
base::Result<std::map<std::string, std::string>> fetch_model_manifest(
    const AccountState& account, const ModelPackSettings& settings) {
    const auto credentials = account_request_credentials(account);
    if (!credentials) return base::Error("SESSION_EXPIRED");
    HttpRequest request;
    request.method = "POST";
    request.url = credentials->base_url + "/v2/raw/models/manifest";
    request.headers = {"Accept: application/json", "Content-Type: application/json"};
    // Keys in byte order; the token goes nowhere else and is never logged.
    request.body = json{{"device_key_hash", credentials->device_key_hash},
                        {"product_id", "tavo-raw"},
                        {"refreshToken", credentials->access_token}}
                       .dump();
    request.total_limit = settings.manifest_limit;
    request.connect_limit = settings.connect_limit;
    request.read_limit = settings.read_limit;
    // The body carries the token, so it is not sent on to an address named in a redirect; such an
    // answer goes to the parser like any other.
    request.follow_redirects = false;
    std::string body;
    HttpStream stream;
    stream.on_chunk = [&body](std::string_view chunk) {
        // Refuses the chunk before appending it, so the buffer stays within the limit. Returning
        // false ends the exchange as Stopped.
        if (body.size() + chunk.size() > kMaxManifestAnswerBytes) return false;
        body.append(chunk);
        return true;
    };
    const HttpOutcome outcome = http_exchange(request, stream);
    // Done before the outcome is examined, so each of the returns below leaves with this body
    // already wiped.
    sodium_memzero(request.body.data(), request.body.size());
    if (outcome.failure == HttpFailure::Send)
        return base::Error(without_queries(fmt::format("NETWORK_ERROR: {}", outcome.error)));
    // This request sets no should_stop, so the size limit in on_chunk is the one reason for a stop
    // here.
    if (outcome.failure == HttpFailure::Stopped)
        return base::Error("MANIFEST_PARSE_ERROR: the answer is too large");
    if (outcome.failure == HttpFailure::Body)
        return base::Error(fmt::format("MANIFEST_PARSE_ERROR: {}", outcome.error));
    return read_model_manifest_answer(outcome.status, body, settings.files);
}

// Does not create the folder or start anything. Its one write is a missing fingerprint file for a
// complete pack, which spares the next process from hashing the models.
base::Result<ModelPackStatus> read_model_pack_status(const ModelPackSettings& settings) {
    TAVO_TRY(fs::path models_dir, resolve_models_dir(settings));
    ModelPackStatus status = compute_model_pack_status(models_dir, settings);
    std::error_code ec;
    if (status.ready && !fs::is_regular_file(models_dir / kFingerprintFile, ec))
        (void)write_model_fingerprints(models_dir, settings.files);
    return status;
}

// Returns at once with a status; the outcome of the download arrives through progress events.
// Errors returned here mean that no run was started.
base::Result<ModelPackStatus> start_model_download(const std::shared_ptr<AppHandle>& app,
                                                   const ModelPackSettings& settings) {
    TAVO_TRY(fs::path models_dir, resolve_models_dir(settings));
    const std::error_code ec = base::make_private_folder(models_dir);
    if (ec) return base::Error(fmt::format("Cannot create models dir: {}", ec.message()));
    ModelPackStatus status = compute_model_pack_status(models_dir, settings);
    // Tested before the offer, so a complete pack is accepted even in a build that has no service
    // to download from.
    if (status.ready) {
        (void)write_model_fingerprints(models_dir, settings.files);
        return status;
    }
    if (!settings.offered)
        return base::Error("MODEL_PACK_NOT_OFFERED: this build has no model pack service");

    ModelDownloadControl& c = model_download_control();
    // The exchange lets exactly one caller go on. A second start during a download gets the
    // current status and does not disturb the run.
    if (c.running.exchange(true)) return compute_model_pack_status(models_dir, settings);
    c.cancel.store(false);
    // fetch_add returns the old value, so adding one gives this run the number now stored.
    const std::uint64_t generation = c.generation.fetch_add(1) + 1;

    DownloadRun run;
    run.app = app;
    run.settings = settings;
    run.models_dir = models_dir;
    run.generation = generation;
    run.total_bytes = status.total_bytes;
    run.aborted = std::make_shared<std::atomic<bool>>(false);
    auto aborted = run.aborted;
    // Raised before the task is handed over, because the task lowers it when it ends and could
    // otherwise do so first.
    c.live_runs.fetch_add(1);
    app->runtime().spawn_blocking(
        [run = std::move(run)]() mutable { download_model_pack(std::move(run)); });
    {
        std::lock_guard lock(c.task_mutex);
        // A cancel may have arrived after the task was spawned but before its abort function was
        // stored. The moved generation shows that, and the flag is then set directly.
        if (c.generation.load() == generation) {
            c.task_generation = generation;
            c.abort_task = [aborted] { aborted->store(true); };
        } else {
            aborted->store(true);  // a cancel came in meanwhile
        }
    }
    return compute_model_pack_status(models_dir, settings);
}

// May be called with no download running. Parts remain on disk, so the next start resumes from
// them.
void cancel_model_download() {
    ModelDownloadControl& c = model_download_control();
    c.cancel.store(true);
    c.generation.fetch_add(1);
    // Cleared here without waiting for the run to end, so a new start is possible at once. The old
    // run, now holding an outdated generation, leaves the flag alone when it finishes.
    c.running.store(false);
    std::function<void()> abort;
    {
        std::lock_guard lock(c.task_mutex);
        // Swapped out under the lock and called after it is released, so the abort function never
        // runs with task_mutex held and is used only once.
        abort.swap(c.abort_task);
        c.task_generation = 0;
    }
    // The abort request only marks the task; nothing waits for it here.
    if (abort) abort();
}

}  // namespace tavo::desktop
