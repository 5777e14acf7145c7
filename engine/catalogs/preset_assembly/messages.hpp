#pragma once
// What preset assembly tells the front-end: every frame on its websocket is one message with a
// full copy of the session's state, written as compact JSON in a fixed key order. Also the
// subsystem's error type and the state's done condition.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "os/disk.hpp"
#include "rurerizivo/index_events.hpp"

namespace tavo::engine::catalogs::preset_assembly {

inline constexpr const char* kLogTarget = "tavo_revera_engin::edit::preset_assembly";

using LrcatIndexResult = rurerizivo::LrcatIndexCompletion;
using rurerizivo::LrcatIndexStart;
using rurerizivo::LrcatIndexSuccess;

// ---- errors ---------------------------------------------------------------------------------

// The stage of preset assembly that failed.
class PresetAssemblyError {
  public:
    enum class Kind {
        DriveState,
        DriveTask,
        DriveTaskNoEvents,
        Send,
        Spotlight,
        Tx,
        CatalogScanTask,
        SendCatalogScanEgress,
        CatalogIndexingTask,
        Rediscovery,
    };

    // Every kind but DriveTaskNoEvents carries the error of the stage that failed.
    PresetAssemblyError(Kind kind, base::Error source);
    static PresetAssemblyError drive_task_no_events();
    // A drive task failure wraps the error that ended the drive task.
    static PresetAssemblyError drive_task(const PresetAssemblyError& inner);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::optional<base::Error>& source() const { return source_; }
    // "PresetAssemblyError :: <Kind>", whatever the source.
    [[nodiscard]] std::string_view description() const;
    // The one-line text, e.g. "Could not send FE message: <source>".
    [[nodiscard]] std::string display() const;
    // The kind's name, then the source's whole chain in parentheses; the bare name when
    // there is no source.
    [[nodiscard]] std::string debug() const;
    // As an error chain: the display text over the source's chain.
    [[nodiscard]] base::Error to_error() const;

  private:
    explicit PresetAssemblyError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<base::Error> source_;
};

std::string_view kind_name(PresetAssemblyError::Kind kind);

// ---- messages -------------------------------------------------------------------------------

namespace message {
struct Start {};
struct DriveMounted {
    std::optional<os::DriveInfo> drive;
};
struct DriveUnmounted {
    std::optional<os::DriveInfo> drive;
};
struct LrcCatalogFound {
    std::filesystem::path catalog;
};
struct LrcCatalogIndexingStarted {
    LrcatIndexStart start;
};
struct LrcCatalogIndexingComplete {
    LrcatIndexResult result;
};
struct RediscoveredAsset {
    std::filesystem::path original_path;
    std::filesystem::path new_path;
};
struct Complete {};
struct End {};
struct Error {
    std::string text;
};
}  // namespace message

using PresetAssemblyMessage =
    std::variant<message::Start, message::DriveMounted, message::DriveUnmounted,
                 message::LrcCatalogFound, message::LrcCatalogIndexingStarted,
                 message::LrcCatalogIndexingComplete, message::RediscoveredAsset, message::Complete,
                 message::End, message::Error>;

// "Start", "DriveMounted", ...: the name the frame carries under "type".
std::string_view message_type(const PresetAssemblyMessage& message);
// The name and the payload, for the trace log.
std::string debug_text(const PresetAssemblyMessage& message);

// ---- state ----------------------------------------------------------------------------------

// What a session knows and is busy with. Paths are ordered component by component (so
// /x/a/b comes before /x/a-b), drive keys by their bytes.
struct PresetAssemblyState {
    std::optional<std::chrono::steady_clock::time_point> last_message_at;  // never written
    std::map<std::string, os::DriveInfo> mounted_drives;
    std::set<std::filesystem::path> drives_in_progress;
    std::set<std::filesystem::path> found_lrc_catalogs;
    std::set<std::filesystem::path> indexing_in_progress;
    std::map<std::filesystem::path, LrcatIndexSuccess> indexed_lrc_catalogs;
    std::map<std::filesystem::path, std::filesystem::path> rediscovered_assets;
    float total_seconds_elapsed = 0.0F;

    // Work that is not yet in the sets above, never written: drives asked for and not yet
    // walked (or skipped), and the search of the home folder while it runs. Either keeps
    // the session open, so that a slow search or a queue of drives is not taken for the end.
    std::size_t drive_requests_queued = 0;
    bool catalog_search_running = false;
};

// How long a session must have been quiet, with nothing walked or indexed, to be done.
inline constexpr std::chrono::seconds kQuietBeforeDone{5};

// Nothing is walked, queued, searched or indexed, and the last message went out more than
// `quiet` before `now` (exactly `quiet` is not enough; a last message after `now` counts as
// just sent).
bool done_condition_holds(const PresetAssemblyState& state,
                          std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration quiet = kQuietBeforeDone);

// ---- frames ---------------------------------------------------------------------------------

struct PresetAssemblyEgress;

// The frame as one compact JSON text. Fails, writing nothing, when a path or text anywhere in
// it is not UTF-8: "error serializing websocket egress
// tavo_revera_engin::edit::preset_assembly::PresetAssemblyEgress" over the reason.
base::Result<std::string> encode_egress(const PresetAssemblyEgress& egress);

struct PresetAssemblyEgress {
    static constexpr std::string_view ws_log_name =
        "tavo_revera_engin::edit::preset_assembly::PresetAssemblyEgress";
    // The websocket sink writes frames with the writer above.
    static base::Result<std::string> ws_encode(const PresetAssemblyEgress& egress) {
        return encode_egress(egress);
    }

    PresetAssemblyMessage message;
    PresetAssemblyState checkpoint_state;
};

// The record writers the frame is made of, each appending to `out`.
namespace json {
// Shortest text that reads back to the same value; integral values keep ".0"; a value that
// is not finite is null.
void write_f32(std::string& out, float value);
void write_f64(std::string& out, double value);
// A JSON string; false (nothing written) when the text is not UTF-8.
bool write_string(std::string& out, std::string_view text);
// The twelve drive keys in order, null for what is unknown; false when a text is not UTF-8.
bool write_drive(std::string& out, const os::DriveInfo& drive);
// `"missing_images":[...]`; fails with "path contains invalid UTF-8 characters".
base::Result<void> write_missing_images(std::string& out,
                                        const std::vector<rurerizivo::MissingCatalogImage>& images);
// `"rediscovered_assets":{...}` in path order; fails as above.
base::Result<void> write_rediscovered_assets(
    std::string& out, const std::map<std::filesystem::path, std::filesystem::path>& assets);
}  // namespace json

}  // namespace tavo::engine::catalogs::preset_assembly
