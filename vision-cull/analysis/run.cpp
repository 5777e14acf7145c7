/*
 * Turns a folder of photos into one array of records, taking over earlier records where a photo's
 * picture is unchanged and analysing the rest in parallel. run_analyze lists the photos, tries a
 * cached answer for the same paths and sizes, fills one slot per photo from earlier results and
 * starts workers for the slots still empty. Workers claim slots and store records under
 * results_lock, while partial results are written to disk under write_lock, so that a slow disk
 * does not hold up the analysis. Once the workers have joined, the records are ordered, grouped
 * into bursts, saved and printed. Stop handling has to be armed before the first worker starts.
 */
#include "vision-cull/analysis/run.hpp"

#include <sched.h>

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/private_files.hpp"
#include "vision-cull/analysis/folder_walk.hpp"
#include "vision-cull/analysis/photo_analysis.hpp"
#include "vision-cull/analysis/photo_identity.hpp"
#include "vision-cull/platform/files.hpp"
#include "vision-cull/platform/text.hpp"

namespace tavo::vision_cull {

namespace {

// The record arrays in these files carry no version that a reader could check, so the name carries
// it. Full and partial files share the prefix, which lets load_earlier_results find both with one
// test.
constexpr const char* kCachePrefix = "vision_v11_";

std::filesystem::path folder_result_in(const std::filesystem::path& dir) {
    return dir / ".tavo_cache" / "vision_analysis.json";
}

// Falls back to the path as given when the current folder cannot be determined, so callers need no
// error branch.
std::filesystem::path absolute_of(const std::string& folder) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(folder), ec);
    return ec ? std::filesystem::path(folder) : p;
}

// Works on the text alone: "/a/b/../c/" becomes "/a/c", and symbolic links are not resolved. Two
// spellings of one folder thus become one entry in the folder set of load_earlier_results.
std::string run_standardized(const std::filesystem::path& p) {
    std::string s = absolute_of(p.string()).lexically_normal().string();
    // A standardised folder path carries no trailing separator (except the root).
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

void emit_progress(Io& io, std::size_t done, std::size_t total) {
    io.write_err("PROGRESS " + std::to_string(done) + " " + std::to_string(total) + "\n");
}

// Decides what a checkpoint may hold. A record with width 0 fails the reuse test of a later run,
// so saving it midway would gain nothing.
bool is_complete(const PhotoMetaOut& r) { return r.file_size_bytes != 0 && r.width != 0; }

// Returns false on any failure, which lets the caller fall back to a file in the cache folder.
bool write_folder_result(const std::vector<PhotoMetaOut>& records,
                         const std::filesystem::path& target) {
    // Encoding comes first, so a value that JSON cannot carry fails before the folder or the
    // previous result is touched.
    auto encoded = encode_folder_analysis(records);
    if (!encoded) return false;
    // The shoot's hidden cache folder, like the results in it, is the user's alone.
    if (!create_directories_with_mode(target.parent_path(), 0700).ok()) return false;
    base::make_private(target.parent_path());  // one an older run left open
    return write_file_atomically(target, *encoded, Readers::UserAlone).ok();
}

// State shared by the workers and the stop handler. Owned by a shared pointer so that a
// late signal never reaches a finished run's freed state.
struct RunState {
    // The fields down to io are filled before any thread starts and only read afterwards, so they
    // need no lock. The function in analyze is called by several workers at once.
    std::vector<std::filesystem::path> photos;
    // Parallel to photos: sizes[i] is the size of photos[i] when the run began.
    std::vector<std::uint64_t> sizes;
    std::string folder;
    std::filesystem::path folder_result;
    std::filesystem::path checkpoint_file;
    // Keyed by the NFC form of the full path, unlike a folder result's map, which is keyed by id.
    std::map<std::string, PhotoMetaOut> earlier;
    PhotoAnalyzer analyze;
    Io* io = nullptr;

    // Guards slots, cursor, done and analysed once the threads run.
    std::mutex results_lock;
    // One slot per photo, at the photo's index. An empty slot is still to be analysed; a filled
    // one is never emptied again, which the checkpoint count relies on.
    std::vector<std::optional<PhotoMetaOut>> slots;
    std::size_t cursor = 0;
    // Counts reused and newly analysed photos, for the progress lines; analysed counts only the
    // new ones and sets the pace of the checkpoints.
    std::size_t done = 0;
    std::size_t analysed = 0;

    std::mutex write_lock;
    // Number of records in the largest checkpoint saved so far, guarded by write_lock.
    std::size_t checkpoint_count = 0;

    // Test-only: once this many photos are done, every worker stops before its next photo
    // until a stop signal ends the run (0: never). A test that interrupts a run then finds
    // it mid-way however fast the build and the machine analyse.
    std::size_t hold_after = 0;
    std::condition_variable never_released;
};

// TAVO_VISION_TEST_HOLD_AFTER: a whole decimal number of photos, or no hold.
std::size_t read_hold_after(const AnalyzeOptions& options) {
    if (!options.getenv) return 0;
    const auto value = options.getenv("TAVO_VISION_TEST_HOLD_AFTER");
    if (!value || value->empty()) return 0;
    std::size_t count = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), count);
    // The whole text must be a number: "12" holds after 12 photos, while "12x", "-1" and a value
    // too large for the type all mean no hold.
    if (ec != std::errc() || end != value->data() + value->size()) return 0;
    return count;
}

// Copies the records in photo order. While workers run, the caller must hold results_lock; the
// copy can then be encoded and written without it.
std::vector<PhotoMetaOut> filled_slots(const RunState& state) {
    std::vector<PhotoMetaOut> out;
    for (const auto& slot : state.slots) {
        if (slot) out.push_back(*slot);
    }
    return out;
}

// Called by workers at checkpoints and by the stop thread, each with its own copy of the slots.
// The folder result is tried first, then the checkpoint file in the cache folder.
void save_complete_records(RunState& state, const std::vector<PhotoMetaOut>& copy) {
    std::vector<PhotoMetaOut> complete;
    for (const PhotoMetaOut& r : copy) {
        if (is_complete(r)) complete.push_back(r);
    }
    if (complete.empty()) return;
    std::lock_guard lock(state.write_lock);
    // Copies are taken under results_lock from slots that only fill up, so a copy with more
    // records contains the smaller ones. If the copy with 300 records is written first, a late one
    // with 150 stops here instead of replacing it.
    if (state.checkpoint_count >= complete.size()) return;
    if (write_folder_result(complete, state.folder_result)) {
        // Raised only after a successful write, so a failed attempt does not keep the next one
        // from trying.
        state.checkpoint_count = complete.size();
        return;
    }
    if (state.checkpoint_file.empty()) return;
    auto encoded = encode_photo_records(complete);
    if (encoded &&
        write_file_atomically(state.checkpoint_file, *encoded, Readers::UserAlone).ok()) {
        state.checkpoint_count = complete.size();
    }
}

// Claims a slot under the lock, analyses without it, then stores the record under it again, until
// no empty slot is left to claim.
void analysis_worker(RunState& state) {
    for (;;) {
        std::size_t index;
        {
            // A unique_lock because the wait below has to release the mutex: otherwise the stop
            // thread could not copy the slots of a held run.
            std::unique_lock lock(state.results_lock);
            if (state.hold_after != 0 && state.done >= state.hold_after) {
                // Only the stop signal's handler ends a held run, by ending the process.
                state.never_released.wait(lock, [] { return false; });
            }
            while (state.cursor < state.slots.size() && state.slots[state.cursor]) ++state.cursor;
            if (state.cursor >= state.slots.size()) return;
            // The slot stays empty while its photo is analysed, so the cursor must move past it
            // before the lock is released, or a second worker would claim the same photo.
            index = state.cursor;
            state.cursor = index + 1;
        }
        std::optional<PhotoMetaOut> seed;
        // The seed test is looser than the reuse test in run_analyze: it asks for no capture time,
        // so a record that lacks only that still serves as a starting point. After --fresh the map
        // is empty and no photo gets a seed.
        auto it = state.earlier.find(nfc(state.photos[index].string()));
        if (it != state.earlier.end() && it->second.width != 0 &&
            same_picture(state.photos[index], state.sizes[index], it->second.file_size_bytes,
                         it->second.bytes_outside_xmp)) {
            seed = it->second;
        }
        PhotoMetaOut record = state.analyze(state.photos[index], state.folder, seed);

        std::vector<PhotoMetaOut> checkpoint;
        bool take_checkpoint = false;
        {
            std::lock_guard lock(state.results_lock);
            state.slots[index] = std::move(record);
            ++state.done;
            ++state.analysed;
            // Written under the lock so that the counts appear in rising order.
            emit_progress(*state.io, state.done, state.slots.size());
            // Only the copy is made under the lock; encoding and writing wait until it is
            // released. With 40 photos reused, the first checkpoint comes at 150 analysed ones and
            // draws on 190 filled slots.
            if (state.analysed % kCheckpointEvery == 0) {
                checkpoint = filled_slots(state);
                take_checkpoint = true;
            }
        }
        if (take_checkpoint) save_complete_records(state, checkpoint);
    }
}

// Blocks SIGINT and SIGTERM in this thread (and so in the workers it starts) and hands them
// to a thread of their own, which saves the complete records and ends the process.
void arm_stop_handling(const std::shared_ptr<RunState>& state) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([state, set] {
        int signal_number = 0;
        // sigwait takes the pending signal in ordinary thread context, so the code after it may
        // lock, allocate and write files, which a signal handler may not.
        if (sigwait(&set, &signal_number) != 0) return;
        std::vector<PhotoMetaOut> copy;
        {
            std::lock_guard lock(state->results_lock);
            copy = filled_slots(*state);
        }
        // results_lock is already released here, and a checkpoint being written is waited for
        // through write_lock.
        save_complete_records(*state, copy);
        // Ends the process without running destructors or exit handlers, since the workers are
        // still using the shared state. 130 is the shell's number for SIGINT (128 + 2) and is used
        // for SIGTERM as well.
        std::_Exit(130);
    }).detach();
}

}  // namespace

long usable_processor_count() {
    // The processors this process may run on (a `taskset` or container limit), not every
    // processor the machine has.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
    // May return -1 when the count is unknown; worker_count_for turns that into one worker.
    return sysconf(_SC_NPROCESSORS_ONLN);
}

unsigned worker_count_for(long processors) {
    if (processors <= 1) return 1;
    // Integer division: 2 and 3 processors give one worker, 4 and 5 give two.
    if (processors <= 5) return static_cast<unsigned>(processors / 2);
    return 3;
}

// Names the cache files of a run, so a photo added, removed, renamed, resized or listed in another
// order leads to another file. sizes must have an entry for each photo.
std::uint64_t signature_hash(const std::vector<std::filesystem::path>& photos,
                             const std::vector<std::uint64_t>& sizes) {
    std::string signature = "v11|";
    for (std::size_t i = 0; i < photos.size(); ++i) {
        if (i > 0) signature.push_back('|');
        signature += photos[i].string();
        signature.push_back(':');
        signature += std::to_string(sizes[i]);
    }
    std::uint64_t hash = 5381;
    // Read as unsigned char so that bytes above 127 add the same amount on every platform. The
    // multiplication wraps modulo 2^64 by design of the unsigned type; the first step, for 'v'
    // (118), gives 5381 * 33 + 118 = 177691.
    for (unsigned char c : signature) hash = hash * 33 + c;
    return hash;
}

void order_and_group_bursts(std::vector<PhotoMetaOut>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const PhotoMetaOut& a, const PhotoMetaOut& b) {
                         if (a.capture_timestamp_ms != b.capture_timestamp_ms) {
                             return a.capture_timestamp_ms < b.capture_timestamp_ms;
                         }
                         return localized_standard_compare(a.file_name, b.file_name) < 0;
                     });
    std::int64_t group = 1;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) {
            const PhotoMetaOut& prev = records[i - 1];
            const PhotoMetaOut& cur = records[i];
            // Each photo is compared with the one before it, not with the first of its burst, so a
            // burst can last longer than 4.5 seconds: times of 0, 4000 and 8000 ms form one group.
            // A gap of exactly 4500 ms still belongs to it.
            if (cur.capture_timestamp_ms - prev.capture_timestamp_ms > 4500 ||
                std::abs(cur.focal_length_mm - prev.focal_length_mm) > 2.0f) {
                ++group;
            }
        }
        records[i].burst_group_id = group;
        // Neighbouring bursts get different bins, cycling through 1 to 4: group 4 gets bin 4 and
        // group 5 gets bin 1 again.
        records[i].quick_bin = static_cast<std::uint8_t>((group - 1) % 4 + 1);
    }
}

std::filesystem::path resolve_cache_dir(const AnalyzeOptions& options) {
    std::filesystem::path dir;
    std::string configured;
    // A value of nothing but whitespace counts as not set.
    if (auto value = options.getenv("TAVO_CACHE_DIR")) configured = trim_whitespace(*value);
    if (!configured.empty()) {
        dir = absolute_of(configured);
    } else {
        std::string home;
        if (auto value = options.getenv("HOME"); value && !value->empty()) {
            home = *value;
        } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
            home = pw->pw_dir;
        }
        // An empty path tells run_analyze to work without cache and checkpoint files.
        if (home.empty()) return {};
        dir = std::filesystem::path(home) / ".tavo_studio_v2" / "cache";
    }
    (void)create_directories_with_mode(dir, 0700);  // a failure leaves the path as it is
    return dir;
}

std::map<std::string, PhotoMetaOut> load_folder_result(const std::filesystem::path& file) {
    std::map<std::string, PhotoMetaOut> map;
    auto bytes = read_whole_file(file);
    if (!bytes) return map;
    auto decoded = decode_folder_analysis(*bytes);
    if (!decoded || decoded->version != kAnalysisFormatVersion) return map;
    for (PhotoMetaOut& r : decoded->photos) {
        // The key is built before the record is moved from. NFC makes a name match whether its
        // accents are stored composed or decomposed; of two records with the same key the later
        // one stays.
        std::string key = nfc(r.id);
        map.insert_or_assign(std::move(key), std::move(r));
    }
    return map;
}

std::map<std::string, PhotoMetaOut> load_earlier_results(
    const std::vector<std::filesystem::path>& photos, const std::string& folder,
    const std::filesystem::path& cache_dir) {
    std::set<std::string> wanted;
    for (const auto& p : photos) wanted.insert(nfc(p.string()));

    std::set<std::string> directories;
    for (const auto& p : photos) directories.insert(run_standardized(p.parent_path()));
    std::filesystem::path up(run_standardized(std::filesystem::path(folder)));
    // Looks at the folder itself and at most four levels above it, stopping early at the root,
    // whose parent is itself.
    for (int i = 0; i < 5; ++i) {
        directories.insert(up.string());
        const std::filesystem::path parent = up.parent_path();
        if (parent == up || parent.empty()) break;
        up = parent;
    }

    std::map<std::string, PhotoMetaOut> from_folders;
    // The set is sorted, so a parent comes before the folders below it and the record from the
    // folder nearest to the photo replaces the others.
    for (const std::string& dir : directories) {
        for (auto& [id, record] : load_folder_result(folder_result_in(dir))) {
            // Ids are relative to the folder whose result holds them: "a.jpg" in the result of
            // "/p/day1" stands for "/p/day1/a.jpg".
            std::string key = nfc((std::filesystem::path(dir) / record.id).string());
            if (wanted.count(key) != 0) from_folders.insert_or_assign(std::move(key), record);
        }
    }
    // Only wanted keys were inserted, so equal sizes mean that each photo has a record and the
    // cache folder need not be scanned.
    if (from_folders.size() == wanted.size()) return from_folders;

    std::map<std::string, PhotoMetaOut> entries;
    if (!cache_dir.empty()) {
        struct CacheFile {
            std::filesystem::path path;
            double modified;
        };
        std::vector<CacheFile> files;
        std::error_code ec;
        std::filesystem::directory_iterator it(cache_dir, ec);
        if (!ec) {
            for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                const std::string name = it->path().filename().string();
                if (it->path().extension() != ".json" || name.rfind(kCachePrefix, 0) != 0) continue;
                // A file whose time cannot be read sorts as the oldest, so any dated file
                // overrides it.
                files.push_back(
                    {it->path(), modification_seconds_of(it->path())
                                     .value_or(-std::numeric_limits<double>::infinity())});
            }
        }
        std::stable_sort(files.begin(), files.end(), [](const CacheFile& a, const CacheFile& b) {
            return a.modified < b.modified;
        });
        // Oldest first: a newer file's record replaces an older one for the same photo.
        for (const CacheFile& f : files) {
            auto bytes = read_whole_file(f.path);
            if (!bytes) continue;
            auto records = decode_photo_records(*bytes);
            if (!records) continue;
            for (PhotoMetaOut& r : *records) {
                std::string key = nfc(r.file_path);
                if (wanted.count(key) != 0) entries.insert_or_assign(std::move(key), std::move(r));
            }
        }
    }
    // Folder results are put in last because they take precedence over cache files.
    for (auto& [key, record] : from_folders) entries.insert_or_assign(key, record);
    return entries;
}

int run_analyze(const std::vector<std::string>& args, Io& io, const AnalyzeOptions& options) {
    const std::string folder = args.size() > 2 ? args[2] : std::string();
    bool fresh = false;
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--fresh") fresh = true;
    }
    auto state = std::make_shared<RunState>();
    std::vector<std::filesystem::path> not_utf8;
    state->photos = list_photos(folder, &not_utf8);
    if (!not_utf8.empty()) {
        std::string line = "skipped " + std::to_string(not_utf8.size()) +
                           (not_utf8.size() == 1 ? " entry" : " entries") +
                           " whose name is not UTF-8:";
        for (const auto& path : not_utf8) line += " " + printable_path(path);
        io.write_err(line + "\n");
    }
    const std::size_t n = state->photos.size();
    emit_progress(io, 0, n);
    if (n == 0) {
        io.write_out("[]\n");
        return 0;
    }
    for (const auto& p : state->photos) state->sizes.push_back(file_size_of(p));
    const std::uint64_t hash = signature_hash(state->photos, state->sizes);
    const std::filesystem::path cache_dir = resolve_cache_dir(options);
    // Without a cache folder (no home folder at all) there are no cache or checkpoint files.
    std::filesystem::path full_cache;
    if (!cache_dir.empty()) {
        full_cache = cache_dir / (std::string(kCachePrefix) + std::to_string(hash) + ".json");
        state->checkpoint_file =
            cache_dir / (std::string(kCachePrefix) + "partial_" + std::to_string(hash) + ".json");
    }

    if (!fresh && !full_cache.empty()) {
        // A hit is printed byte for byte without decoding. An empty file counts as a miss.
        if (auto bytes = read_whole_file(full_cache); bytes && !bytes->empty()) {
            emit_progress(io, n, n);
            io.write_out(*bytes);
            return 0;
        }
    }

    state->folder = folder;
    state->folder_result = folder_result_in(absolute_of(folder));
    state->analyze = options.analyze;
    state->io = &io;
    std::map<std::string, PhotoMetaOut> folder_map;
    if (!fresh) {
        folder_map = load_folder_result(state->folder_result);
        state->earlier = load_earlier_results(state->photos, folder, cache_dir);
    }

    state->slots.assign(n, std::nullopt);
    std::size_t reused = 0;
    bool resized = false;
    if (!fresh) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::filesystem::path& photo = state->photos[i];
            const std::string id = relative_photo_id(photo, folder);
            const PhotoMetaOut* candidate = nullptr;
            if (auto it = folder_map.find(nfc(id)); it != folder_map.end()) {
                // The folder's own result is asked first. If its record fails the test below, the
                // photo is analysed, and the worker looks for a seed in earlier.
                candidate = &it->second;
            } else if (auto e = state->earlier.find(nfc(photo.string()));
                       e != state->earlier.end()) {
                candidate = &e->second;
            }
            if (candidate == nullptr) continue;
            if (candidate->width != 0 && candidate->capture_timestamp_ms >= 1 &&
                same_picture(photo, state->sizes[i], candidate->file_size_bytes,
                             candidate->bytes_outside_xmp)) {
                PhotoMetaOut record = *candidate;
                // The record may come from another folder's result, where its id was relative to
                // that folder, so id and path are set anew for this run.
                record.id = id;
                record.file_path = photo.string();
                if (record.file_size_bytes != state->sizes[i]) {
                    // Only its XMP changed: the record now names the file as it is.
                    record.file_size_bytes = state->sizes[i];
                    resized = true;
                }
                state->slots[i] = std::move(record);
                ++reused;
            }
        }
    }

    if (reused == n) {
        std::vector<PhotoMetaOut> records = filled_slots(*state);
        // Burst numbers depend on which photos are in the run, so they are computed again even
        // when each record was reused.
        order_and_group_bursts(records);
        auto encoded = encode_photo_records(records);
        // The folder's file is rewritten only when it lacks photos of this run or holds an
        // outdated size.
        if (folder_map.size() < n || resized) {
            (void)write_folder_result(records, state->folder_result);
        }
        emit_progress(io, n, n);
        io.write_out(encoded ? *encoded : std::string("[]\n"));
        return 0;
    }
    if (reused > 0) emit_progress(io, reused, n);
    // Progress goes on from the reused photos: with 4 of 10 reused, the first analysed one reports
    // 5 of 10. Set before the workers start, as no lock is held here.
    state->done = reused;

    if (options.handle_stop_signals) {
        // Held without a stop signal's handler, a run would never end.
        state->hold_after = read_hold_after(options);
        // Threads inherit the signal mask, so this comes before any is started; a worker with the
        // signals unblocked could take one and end the process with nothing saved.
        arm_stop_handling(state);
    }
    const unsigned workers =
        options.workers != 0 ? options.workers : worker_count_for(usable_processor_count());
    {
        std::thread preparing;
        if (options.prepare) {
            // Holding options by reference is sound because the thread is joined before this block
            // ends. An exception leaving a thread would end the process, hence the catch.
            preparing = std::thread([&options] {
                try {
                    options.prepare();
                } catch (...) {
                    // The first request that needs what failed reports it.
                }
            });
        }
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers; ++w)
            threads.emplace_back([&state] { analysis_worker(*state); });
        for (auto& t : threads) t.join();
        if (preparing.joinable()) preparing.join();
    }

    std::vector<PhotoMetaOut> records;
    {
        std::lock_guard lock(state->results_lock);
        records = filled_slots(*state);
    }
    order_and_group_bursts(records);
    auto encoded = encode_photo_records(records);
    // Returns before any file is touched, so a checkpoint already written stays for the next run.
    if (!encoded) {
        io.write_out("[]\n");
        return 0;
    }
    // A size of 0 could not be matched to its file later, so one such record keeps the whole run
    // from being stored. Width 0 is accepted here, unlike in a checkpoint.
    const bool all_sized = std::all_of(records.begin(), records.end(), [](const PhotoMetaOut& r) {
        return r.file_size_bytes != 0;
    });
    if (all_sized) {
        // The full cache file is only the substitute for a folder that cannot be written; the next
        // run with the same paths and sizes then prints it directly.
        if (!write_folder_result(records, state->folder_result) && !full_cache.empty()) {
            (void)write_file_atomically(full_cache, *encoded, Readers::UserAlone);
        }
        if (!state->checkpoint_file.empty()) {
            // The error code keeps remove from throwing. Often there is no such file, since
            // checkpoints go to the folder result first.
            std::error_code ec;
            std::filesystem::remove(state->checkpoint_file, ec);
        }
    }
    io.write_out(*encoded);
    return 0;
}

}  // namespace tavo::vision_cull
