#pragma once
// The engine's model pack: nine model files installed together into the engine's models
// folder. This holds the pack's list, the status record the front-end shows, the
// fingerprint file `.fingerprints.json` shared with the engine's model delivery, the
// manifest request to the account service that gives each file's download address, and
// the download run (one at a time, cancellable, resuming partial files).
//
// A file counts as installed only once its SHA-256 digest was found to be the pack's: a
// file of the right size is not trusted by its size alone, since the fingerprint file
// lets the engine skip its own check. The verdict is remembered by size and modification
// time, so an unchanged file is hashed once.
//
// The pack's sizes and digests and the account service's address are build settings; a
// build that lacks either does not offer the pack (`offered` false in the status): the
// front-end then starts no download, and a start is refused.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::desktop {

class AccountState;
class AppHandle;

struct ModelPackFile {
    std::string name;       // "gaze_b.nml"
    std::string component;  // the engine's name for it: the file name without "_b.nml"
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// The nine file names in pack order (smallest first).
const std::vector<std::string_view>& model_pack_file_names();
// The pack as this build knows it: the names with the sizes and digests of the build
// setting `TAVO_MODEL_PACK_FILES` ("size:sha256" per file, comma-separated, in pack
// order); none when the build names none or the setting is malformed.
std::optional<std::vector<ModelPackFile>> built_in_model_pack();
// Parses the setting's text; none unless it holds nine well-formed entries.
std::optional<std::vector<ModelPackFile>> parse_model_pack_table(std::string_view text);

// Where the pack comes from and goes. Tests point these at a pack, a folder and a service
// of their own.
struct ModelPackSettings {
    std::vector<ModelPackFile> files;  // empty: the pack is not offered
    bool offered = false;              // a service and a pack are known
    // None: the engine's data folder + "models", seeded from the installation.
    std::optional<std::filesystem::path> models_dir;
    std::chrono::milliseconds connect_limit{20000};
    std::chrono::seconds read_limit{30};
    std::chrono::milliseconds manifest_limit{20000};
    std::chrono::milliseconds progress_interval{250};
    // Restarts the engine after a complete pack so it loads the new models; none: stop,
    // 250 ms, start.
    std::function<void()> restart_engine;
};

void set_model_pack_settings(ModelPackSettings settings);
ModelPackSettings model_pack_settings();

struct ModelPackStatus {
    bool ready = false;
    bool downloading = false;
    std::uint64_t total_files = 0;
    std::uint64_t installed_files = 0;
    std::vector<std::string> missing_files;
    std::uint64_t total_bytes = 0;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t missing_bytes = 0;
    bool offered = false;
};
nlohmann::ordered_json to_json(const ModelPackStatus& status);

// The run control: whether a run is active, the cancel switch, the number of the current
// run (every start and cancel advances it, so a superseded run leaves the flags alone),
// and the active run's abort hook with its run number.
struct ModelDownloadControl {
    std::atomic<bool> running{false};
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> generation{0};
    std::mutex task_mutex;
    std::uint64_t task_generation = 0;
    std::function<void()> abort_task;  // asks the running download to stop; may be empty
    std::atomic<int> live_runs{0};     // runs not yet ended, a cancelled one winding down included
};

ModelDownloadControl& model_download_control();

// True once run `generation` must stop: cancelled, superseded, or the application quits.
bool should_stop_download(std::uint64_t generation);

// The models folder, created and seeded; fails with the data folder's text.
base::Result<std::filesystem::path> resolve_models_dir(const ModelPackSettings& settings);
// The pack's state on disk; hashes files not yet proved (blocking). Never fails.
ModelPackStatus compute_model_pack_status(const std::filesystem::path& models_dir,
                                          const ModelPackSettings& settings);
// Writes `.fingerprints.json` for the nine installed files: size, modification time and
// the digest they were proved against, in the engine's form; the entries the engine keeps
// there for its other models stay.
base::Result<void> write_model_fingerprints(const std::filesystem::path& models_dir,
                                            const std::vector<ModelPackFile>& files);
// 64 lower-case hex digits of the file's SHA-256.
base::Result<std::string> hash_model_file(const std::filesystem::path& path);

// File name → download address for all nine files, from the account service in the
// signed-in user's name. Blocking.
base::Result<std::map<std::string, std::string>> fetch_model_manifest(
    const AccountState& account, const ModelPackSettings& settings);
// The manifest answer's checks (status and body), for the request and its tests.
base::Result<std::map<std::string, std::string>> read_model_manifest_answer(
    long status, std::string_view body, const std::vector<ModelPackFile>& files);

// The commands' bodies.
base::Result<ModelPackStatus> read_model_pack_status(const ModelPackSettings& settings);
base::Result<ModelPackStatus> start_model_download(const std::shared_ptr<AppHandle>& app,
                                                   const ModelPackSettings& settings);
// Stops the model pack download: cancel set, generation advanced, `running` cleared, the
// task asked to abort. Files already downloaded stay.
void cancel_model_download();

}  // namespace tavo::desktop
