/*
 * Turns a named call from the page, with its JSON payload, into work on the desktop application
 * and a JSON reply. dispatch_desktop_command looks the name up in a static table; the entry's
 * prepare step decodes the arguments through CommandArgs and returns a closure, and that closure
 * does the job and yields the outcome given to the call's reply function. The entry also fixes
 * where this happens: wholly on the calling thread, wholly in a runtime task, or decoding in a
 * task and the job on a blocking thread. State shared between commands is fetched from the
 * application by type and kept alive by shared pointers in the closure. Closure and application
 * handle are let go before the reply goes out, because the reply may release the last other
 * handle. command_reply_text turns an outcome, whether JSON, ready-made JSON text or an error,
 * into text.
 */
#include "desktop/app/commands.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"

#include "desktop/analysis/auto_pick.hpp"
#include "desktop/analysis/client_selection.hpp"
#include "desktop/analysis/folder_analysis.hpp"
#include "desktop/app/app_protocol.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/core/app_shell.hpp"
#include "desktop/core/strict_json.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/cull/owed_engine_sends.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/engine/engine_request.hpp"
#include "desktop/engine/engine_scene_data.hpp"
#include "desktop/export/workflow_filter.hpp"
#include "desktop/export/workflow_run.hpp"
#include "desktop/folders/folder_browse.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/folders/project_commands.hpp"
#include "desktop/folders/project_watcher.hpp"
#include "desktop/folders/system_dialogs.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "desktop/ratings/folder_history.hpp"
#include "desktop/ratings/folder_history_restore.hpp"
#include "desktop/ratings/rating_command.hpp"
#include "desktop/ratings/xmp_commands.hpp"
#include "desktop/services/model_packs.hpp"
#include "desktop/services/ota_commands.hpp"
#include "desktop/services/ota_installer.hpp"
#include "desktop/services/usage_telemetry.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/xmp/folder_metadata_edits.hpp"

namespace tavo::desktop {

using nlohmann::json;

// ---------------------------------------------------------------- argument decoding

CommandArgs::CommandArgs(std::string_view command, const CommandPayload& payload)
    : m_command(command), m_payload(payload) {}

// Gives argument errors one form, so a wrong `stars` reads "invalid args `stars` for command
// `save_photo_rating`: ..." with the detail at the end. Table entries call it too, when a value
// has the right outer type but its own decoder rejects the contents.
base::Error CommandArgs::failure(std::string_view key, std::string_view detail) const {
    return base::Error(
        fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, detail));
}

// Has three outcomes: an error, a null pointer for an absent key, or a pointer to the value. The
// pointer leads into the payload and is not a copy, so it must not be kept longer than the
// payload. An explicit JSON null is a found value here; the optional decoders are the ones that
// treat it like an absent key.
base::Result<const json*> CommandArgs::find(std::string_view key) const {
    // A bytes payload has no keys at all, so this is an error even for an optional argument rather
    // than counting as absent.
    if (std::holds_alternative<RawBytesPayload>(m_payload))
        return failure(key,
                       fmt::format("command {} expected a value for key {} but the IPC call used "
                                   "a bytes payload",
                                   m_command, key));
    const json& args = std::get<json>(m_payload);
    // A payload that is null, an array or a plain value counts as having no keys. A command whose
    // arguments are all optional, such as `pick_file_dialog`, therefore still runs when called
    // with a null payload, while a required key is reported as absent.
    if (!args.is_object()) return static_cast<const json*>(nullptr);
    const auto it = args.find(std::string(key));
    if (it == args.end()) return static_cast<const json*>(nullptr);
    return &*it;
}

// Only an absent key fails here. A key that holds null passes, and the typed decoder built on this
// then refuses it for its type, so the two mistakes give different messages. The value is returned
// as a copy, so callers may move from it or keep it.
base::Result<json> CommandArgs::required(std::string_view key) const {
    TAVO_TRY(const json* found, find(key));
    if (found == nullptr)
        return failure(key, fmt::format("command {} missing required key {}", m_command, key));
    return *found;
}

// For arguments whose shape is judged by a decoder of their own: a value of whatever JSON type
// passes, null included.
base::Result<json> CommandArgs::value(std::string_view key) const { return required(key); }

base::Result<std::string> CommandArgs::text(std::string_view key) const {
    TAVO_TRY(json v, required(key));
    if (!v.is_string()) return failure(key, json_field::invalid_type(v, "a string"));
    return v.get<std::string>();
}

// Whatever from_text reports is returned as it stands, without the prefix that failure() adds. An
// absent key or a value that is not a string is still reported by text() in the usual form.
base::Result<FolderPath> CommandArgs::folder_path(std::string_view key) const {
    TAVO_TRY(std::string folder, text(key));
    return FolderPath::from_text(folder);
}

// Absent and null both give an empty optional, but a present value of the wrong type is an error
// and is not ignored. An empty string is a present value, so callers that must refuse it check for
// that themselves.
base::Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
    TAVO_TRY(const json* v, find(key));
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return failure(key, json_field::invalid_type(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

// Takes JSON booleans alone: 0, 1 and "true" are refused, not converted.
base::Result<bool> CommandArgs::flag(std::string_view key) const {
    TAVO_TRY(json v, required(key));
    if (!v.is_boolean()) return failure(key, json_field::invalid_type(v, "a boolean"));
    return v.get<bool>();
}

// Keeps "not given" apart from false. The callers in the table choose the default with value_or
// when they build their closure.
base::Result<std::optional<bool>> CommandArgs::optional_flag(std::string_view key) const {
    TAVO_TRY(const json* v, find(key));
    if (v == nullptr || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return failure(key, json_field::invalid_type(*v, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

namespace {

// Returns the description of the first fault, or nothing when the list is good. Strings are
// appended as they are read, so after a fault `out` holds the items before it: ["a", 3, "b"]
// leaves "a" in `out` and reports the 3. The callers drop `out` in that case.
std::optional<std::string> text_list_fault(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return json_field::invalid_type(v, "a sequence");
    for (const json& item : v) {
        if (!item.is_string()) return json_field::invalid_type(item, "a string");
        out.push_back(item.get<std::string>());
    }
    return std::nullopt;
}

// An integer within [min, max], or the decoder's description of what is wrong with it.
std::optional<std::string> integer_fault(const json& v, std::int64_t min, std::int64_t max,
                                         std::string_view expected, std::int64_t& out) {
    // Must come before the signed test, because nlohmann's is_number_integer is also true for
    // unsigned values. Reading as uint64 keeps a number above the int64 maximum from wrapping to a
    // negative one and passing the range check. `min` is not looked at here, which is right only
    // while it is zero or less, as it is for each caller: 0, -128 and the int64 minimum.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // `max` has to be non-negative for this cast to keep its value. With a u8 argument of 300
        // the test is 300 > 255, and the text is "invalid value: integer `300`, expected u8".
        if (n > static_cast<std::uint64_t>(max))
            return fmt::format("invalid value: integer `{}`, expected {}", n, expected);
        out = static_cast<std::int64_t>(n);
        return std::nullopt;
    }
    // Parsed negative numbers arrive here, as do integers stored as signed by C++ code, so both
    // bounds are tested. For a u8 argument -1 fails on `min`; for an i8 argument -128 passes and
    // -129 does not.
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < min || n > max)
            return fmt::format("invalid value: integer `{}`, expected {}", n, expected);
        out = n;
        return std::nullopt;
    }
    // Numbers with a fraction or exponent end here with strings, null and the rest. 3.0 is stored
    // as a float, so it is refused although its value is whole.
    return json_field::invalid_type(v, expected);
}

}  // namespace

// An empty array is a valid value and gives an empty vector; only an absent key, null or a wrong
// type is an error.
base::Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
    TAVO_TRY(json v, required(key));
    std::vector<std::string> out;
    if (auto fault = text_list_fault(v, out)) return failure(key, *fault);
    return out;
}

// Keeps three cases apart: no list (absent or null), an empty list, and a filled one.
// `refresh_project_disk_counts` passes that difference on, while `open_in_external_app` folds the
// first two into an empty list.
base::Result<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(
    std::string_view key) const {
    TAVO_TRY(const json* v, find(key));
    if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>();
    std::vector<std::string> out;
    if (auto fault = text_list_fault(*v, out)) return failure(key, *fault);
    return std::optional<std::vector<std::string>>(std::move(out));
}

// The range is checked on a 64-bit value before narrowing; without that, 256 would turn into 0 in
// the cast. The whole range 0 to 255 is accepted, so a tighter limit for a particular argument is
// not applied at this point.
base::Result<std::uint8_t> CommandArgs::small_count(std::string_view key) const {
    TAVO_TRY(json v, required(key));
    std::int64_t n = 0;
    if (auto fault = integer_fault(v, 0, 255, "u8", n)) return failure(key, *fault);
    return static_cast<std::uint8_t>(n);
}

// Takes the whole i8 range from -128 to 127, not just -1, 0 and 1.
base::Result<std::int8_t> CommandArgs::signed_flag(std::string_view key) const {
    TAVO_TRY(json v, required(key));
    std::int64_t n = 0;
    if (auto fault = integer_fault(v, -128, 127, "i8", n)) return failure(key, *fault);
    return static_cast<std::int8_t>(n);
}

// Integers are taken as well as decimals, so 30 gives 30.0f. No range is checked, and the value is
// rounded to the nearest float on the way from double, so 0.1 does not come out with its exact
// double value.
base::Result<float> CommandArgs::fraction(std::string_view key) const {
    TAVO_TRY(json v, required(key));
    if (!v.is_number()) return failure(key, json_field::invalid_type(v, "f32"));
    return static_cast<float>(v.get<double>());
}

// Any int64 passes, negative ones included. A command with a narrower range tests it afterwards,
// as `scan_folder_fast` does for `firstCount`.
base::Result<std::optional<std::int64_t>> CommandArgs::optional_integer(
    std::string_view key) const {
    TAVO_TRY(const json* v, find(key));
    if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
    std::int64_t n = 0;
    if (auto fault = integer_fault(*v, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), "i64", n))
        return failure(key, *fault);
    return std::optional<std::int64_t>(n);
}

// Hands back a copy of the value undecoded. Since null reads as absent, a caller cannot tell a
// null body from no body.
base::Result<std::optional<json>> CommandArgs::optional_json(std::string_view key) const {
    TAVO_TRY(const json* v, find(key));
    if (v == nullptr || v->is_null()) return std::optional<json>();
    return std::optional<json>(*v);
}

// Checks the outer type only; the members are still raw JSON, and the caller has to decode them
// and report their faults through failure().
base::Result<json> CommandArgs::object(std::string_view key) const {
    TAVO_TRY(json v, required(key));
    if (!v.is_object()) return failure(key, json_field::invalid_type(v, "a map"));
    return v;
}

base::Result<std::optional<json>> CommandArgs::optional_object(std::string_view key) const {
    TAVO_TRY(const json* v, find(key));
    if (v == nullptr || v->is_null()) return std::optional<json>();
    if (!v->is_object()) return failure(key, json_field::invalid_type(*v, "a map"));
    return std::optional<json>(*v);
}

// Like object(), it looks no deeper than the container: items of the wrong type get through and
// must be caught by the caller's own decoder. An empty array passes.
base::Result<json> CommandArgs::array(std::string_view key) const {
    TAVO_TRY(json v, required(key));
    if (!v.is_array()) return failure(key, json_field::invalid_type(v, "a sequence"));
    return v;
}

// dispatch_desktop_command does not send this text: for an unknown name it returns false and
// leaves the reply function uncalled.
std::string unknown_command_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

namespace {

// The subtype that marks a binary value as a reply's own JSON text; no command answers
// with binary data of its own.
constexpr std::uint64_t kJsonTextSubtype = 0x4A53;

// Tells ready-made JSON text from every other outcome, with null for an error, for ordinary JSON
// and for binary with no subtype or a different one. ok() has to be tested first, since an error
// outcome has no value to look into. The pointer leads into `outcome` and lives no longer than it
// does.
const nlohmann::ordered_json::binary_t* json_text_of(const CommandOutcome& outcome) {
    if (!outcome.ok() || !outcome->is_binary()) return nullptr;
    const auto& bytes = outcome->get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != kJsonTextSubtype) return nullptr;
    return &bytes;
}

}  // namespace

// Wraps text that is already JSON, so command_reply_text can pass it on without parsing and
// writing it again; key order and number spelling stay as they were. The text is not checked for
// being JSON, so that is up to the caller. The marked binary value means something only to
// command_reply_text: a plain dump() would write it out as an object of byte numbers and subtype.
CommandOutcome json_text_reply(std::string text) {
    // Bytes that start no UTF-8 sequence lie inside strings (the JSON's own marks are
    // ASCII), so replacing them keeps the text JSON.
    if (!base::is_valid_utf8(text)) text = base::utf8_lossy(text);
    return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                          kJsonTextSubtype);
}

// An error becomes a bare JSON string, with quotes and line breaks escaped. A command such as
// `ensure_tavo_engine_running` also answers with a string when it succeeds, so the text alone does
// not show which it was; the caller has to look at outcome.ok() as well.
std::string command_reply_text(const CommandOutcome& outcome) {
    if (const auto* text = json_text_of(outcome)) return std::string(text->begin(), text->end());
    // With the default handler dump() throws on bytes that are not UTF-8, which can turn up in
    // file names. `replace` writes the replacement character instead, so a reply still goes out.
    // An indent of -1 gives compact text on a single line.
    if (outcome.ok()) return outcome->dump(-1, ' ', false, json::error_handler_t::replace);
    return json(outcome.error().message()).dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---------------------------------------------------------------- the command table

namespace {

using AppPtr = std::shared_ptr<AppHandle>;
using Work = std::function<CommandOutcome()>;
using Prepare =
    std::function<base::Result<Work>(const AppPtr&, const CommandArgs&, std::string_view)>;

// One command in two stages. `prepare` decodes and checks the arguments and fetches state, then
// returns the Work that does the job; an error from it means no Work ever starts. Anything that
// must happen before the job waits for a thread belongs in `prepare`, anything slow in the Work.
// Names are views of string literals, so copies of them stay valid throughout the run.
struct CommandEntry {
    std::string_view name;
    CommandRuns runs;
    Prepare prepare;
};

// Looks the state up by its type T; `field` serves only to name it in the error. State that was
// not registered thus gives an error reply instead of a null pointer in the work. Entries capture
// the returned shared pointer, so the state lives until the closure is destroyed, even if the
// application lets go of its own.
template <typename T>
base::Result<std::shared_ptr<T>> managed(const AppPtr& app, std::string_view field,
                                         std::string_view command) {
    auto value = app->states().get<T>();
    if (!value)
        return base::Error(
            fmt::format("managed state `{}` is not registered for command `{}`", field, command));
    return value;
}

// A success whose value is null, for commands with nothing to report. It is not an error outcome,
// and command_reply_text writes it as `null`.
CommandOutcome null_reply() { return json(nullptr); }

}  // namespace

void emit_analyze_progress(AppHandle& app, std::string_view folder, std::uint64_t done,
                           std::uint64_t total) {
    // Building the JSON is inside the try as well as the sending, so an exception from either one
    // stays out of the analysis that called this.
    try {
        app.emit("analyze-progress", json{{"folder", folder}, {"done", done}, {"total", total}});
    } catch (...) {
        // A lost progress event never stops the analysis.
    }
}

// Its callers send this for a whole listing that succeeded, without looking at the count first, so
// a count of zero goes out too.
void emit_left_out_files(AppHandle& app, std::string_view folder, const LeftOutFiles& left_out) {
    try {
        app.emit("folder-left-out",
                 json{{"folder", folder}, {"count", left_out.count}, {"kinds", left_out.kinds}});
    } catch (...) {
        // A lost notice leaves the photo list as it is.
    }
}

void emit_ratings_not_held(AppHandle& app, std::string_view folder,
                           const std::vector<RatingNotHeld>& photos) {
    try {
        // Starts as an array because a default json is null: with no photos the event must carry
        // [] and not null. `scan_folder_fast` does send it with an empty list.
        json listed = json::array();
        for (const auto& photo : photos)
            listed.push_back(
                {{"id", photo.id}, {"file_name", photo.file_name}, {"reason", photo.reason}});
        app.emit("folder-ratings-not-held", json{{"folder", folder}, {"photos", listed}});
    } catch (...) {
        // A lost notice leaves the photo list as it is; the next open says it again.
    }
}

namespace {

// A photo list as the page receives it: the list's own text, every record with all its
// keys in order.
CommandOutcome photo_list_reply(const std::vector<PhotoItemMetadata>& photos) {
    return json_text_reply(PhotoItemMetadata::serialize(photos));
}

// The folder of a recovery or metadata-edits command, normalised and checked before any
// work is queued.
base::Result<FolderPath> allowed_folder(const AppSharedState& state, FolderPath folder) {
    // The path comes back unchanged once it has passed, so entries go on with the returned value
    // as their key and have no unchecked copy left in use. The refusal is a sentence for the user
    // in the interface language and so carries no argument prefix.
    if (!state.granted_folders.policy().is_allowed_folder_path(folder))
        return base::Error(
            std::string(ui_text("The folder path is not valid", "Đường dẫn thư mục không hợp lệ")));
    return folder;
}

// Turns a typed result into a command outcome. The error is rebuilt from its message because the
// two result types differ. It works for a T that has a to_json overload; entries whose value needs
// other shaping do the same two steps by hand.
template <typename T>
CommandOutcome reply_of(base::Result<T> result) {
    if (!result.ok()) return base::Error(result.error().message());
    return to_json(*result);
}

// Decodes the arguments in table order and hands on a command of an absent family.
#define TAVO_ARG(expr)                              \
    do {                                            \
        auto a_ = (expr);                           \
        if (!a_.ok()) return std::move(a_).error(); \
    } while (0)

// Built on first use, which C++ makes thread-safe, and never changed afterwards. Pointers into it
// therefore stay valid for good, and queued tasks rely on that by holding a plain entry pointer.
// Within the entries, arguments are decoded before state is looked up, so a bad argument is the
// first thing reported. To add a command, add an entry here: desktop_commands() is derived from
// this table.
const std::vector<CommandEntry>& command_table() {
    using R = CommandRuns;
    static const std::vector<CommandEntry> table = {
        {"get_projects", R::Blocking,
         [](const AppPtr& app, const CommandArgs&, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work([state]() -> CommandOutcome {
                 auto projects = list_projects(state->granted_folders, vision_helper_path());
                 if (!projects.ok()) return base::Error(projects.error().message());
                 return projects_to_json(*projects);
             });
         }},
        {"tavo_quit_app", R::Inline,
         [](const AppPtr& app, const CommandArgs&, std::string_view) -> base::Result<Work> {
             // The null reply is sent only after quit_application has returned.
             return Work([app]() -> CommandOutcome {
                 quit_application(*app);
                 return null_reply();
             });
         }},
        {"run_spray_can", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(std::string folder, a.text("folderPath"));
             TAVO_TRY(float target, a.fraction("targetPct"));
             TAVO_TRY(std::string strictness, a.text("strictness"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             // Emptiness is tested on the normalised path, so input that normalises to nothing is
             // refused along with an empty string, and before a blocking thread is taken up.
             std::string key = normalize_folder_path(folder);
             if (key.empty())
                 return base::Error(
                     std::string(ui_text("The folder path is empty", "Đường dẫn thư mục trống")));
             return Work([state, key = std::move(key), target,
                          strictness = std::move(strictness)]() -> CommandOutcome {
                 auto picked =
                     spray_can_pick(*state, key, target, strictness, vision_helper_path());
                 if (!picked.ok()) return base::Error(picked.error().message());
                 return photo_list_reply(*picked);
             });
         }},
        {"create_project", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(std::string name, a.text("name"));
             TAVO_TRY(std::string client, a.text("clientName"));
             TAVO_TRY(std::string shoot, a.text("shootType"));
             TAVO_TRY(std::string root, a.text("rootFolder"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work([state, name = std::move(name), client = std::move(client),
                          shoot = std::move(shoot), root = std::move(root)]() -> CommandOutcome {
                 auto project = create_project(state->granted_folders, name, client, shoot, root,
                                               vision_helper_path());
                 if (!project.ok()) return base::Error(project.error().message());
                 // The detour through text ends in a plain json object, which keeps its keys
                 // sorted. The reply's keys are therefore in byte order, whatever order to_json
                 // wrote them in.
                 return json::parse(to_json(*project).dump());
             });
         }},
        {"delete_project", R::Blocking,
         [](const AppPtr&, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::string id, a.text("projectId"));
             TAVO_TRY(std::optional<std::string> root, a.optional_text("rootFolder"));
             return Work([id = std::move(id), root = std::move(root)]() -> CommandOutcome {
                 // The reply is the project list that delete_project returns, in the same form
                 // `get_projects` uses, so the page needs no second call.
                 auto remaining = delete_project(id, root);
                 if (!remaining.ok()) return base::Error(remaining.error().message());
                 return projects_to_json(*remaining);
             });
         }},
        {"get_folder_tree", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(std::string root, a.text("rootPath"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work([state, root = std::move(root)]() -> CommandOutcome {
                 return folder_tree_to_json(
                     build_folder_tree(root, read_projects_or_empty(), state->granted_folders));
             });
         }},
        {"scan_folder_fast", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(std::string folder, a.text("folderPath"));
             TAVO_TRY(std::optional<bool> sidecars, a.optional_flag("sidecarRatingsWin"));
             // Only the start of the list, for the first screen while the whole is built.
             TAVO_TRY(std::optional<std::int64_t> first, a.optional_integer("firstCount"));
             // Zero and negative counts are refused before the cast to size_t below, where -1
             // would become the largest possible count. Leaving the argument out is the way to ask
             // for the whole list.
             if (first && *first < 1)
                 return base::Error(fmt::format(
                     "invalid args `firstCount` for command `{}`: expected a count of at least 1",
                     cmd));
             // A listing the window is not waiting on (its first page is shown).
             TAVO_TRY(std::optional<bool> background, a.optional_flag("inBackground"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             // Stays empty for a whole listing. That emptiness is also what later decides whether
             // the events about the folder are sent.
             std::optional<std::size_t> first_files;
             if (first) first_files = static_cast<std::size_t>(*first);
             // The captured folder is the normalised path, and the events below carry it in that
             // form. `load_folder_photos` differs: its events carry the path as the page wrote it.
             return Work([app, state, folder = normalize_folder_path(folder),
                          sidecars = sidecars.value_or(false), first_files,
                          yielding = background.value_or(false)]() -> CommandOutcome {
                 std::vector<RatingNotHeld> not_held;
                 auto listed =
                     scan_folder_fast(*state, folder, sidecars, first_files, yielding, &not_held);
                 // A failed listing returns here, before the events, so the page gets no notice
                 // about a folder whose list it never receives.
                 if (!listed.ok()) return base::Error(listed.error().message());
                 // The whole listing is the one every open of a folder makes, with or without
                 // the engine; a first page says nothing of the files after it.
                 if (!first_files) {
                     emit_left_out_files(*app, folder,
                                         list_left_out_files(std::filesystem::path(folder)));
                     // Sent only when the page asked for sidecar ratings to win. As the reply
                     // leaves after this closure returns, both events are emitted before the photo
                     // list.
                     if (sidecars) emit_ratings_not_held(*app, folder, not_held);
                 }
                 return photo_list_reply(*listed);
             });
         }},
        {"reveal_in_finder", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::string path, a.text("path"));
             return Work([app, path = std::move(path)]() -> CommandOutcome {
                 // Looked up directly and not through managed(), because having no revealer
                 // registered is a normal case with a fallback and not an error. The lookup
                 // happens when the work runs, and the reply is null on both paths.
                 if (auto revealer = app->states().get<FileRevealer>()) {
                     reveal_path(*revealer, path);
                 } else {
                     XdgOpenRevealer fallback;
                     reveal_path(fallback, path);
                 }
                 return null_reply();
             });
         }},
        {"pick_file_dialog", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::optional<std::string> prompt, a.optional_text("promptTitle"));
             return Work([app, prompt = std::move(prompt)]() -> CommandOutcome {
                 // The shared pointer from get() is a temporary that lives until the whole call
                 // has finished, so the raw pointer holds for as long as the dialog runs. It is
                 // null when no chooser is registered, and run_chooser is given that null. Its
                 // result is the command's outcome as it stands.
                 return run_chooser(app->states().get<FileChooser>().get(), ChooserKind::File,
                                    prompt);
             });
         }},
        // The check waits up to 15 seconds for the service: on a blocking thread.
        {"ota_check_update", R::Blocking,
         [](const AppPtr& app, const CommandArgs&, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(auto ota, managed<OtaState>(app, "ota", cmd));
             // ota_settings() is called when the work runs, not when the command is decoded, so
             // the settings are those of that moment.
             return Work(
                 [ota]() -> CommandOutcome { return check_for_update(*ota, ota_settings()); });
         }},
        {"save_photo_rating", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(std::string photo_id, a.text("photoId"));
             TAVO_TRY(std::uint8_t stars, a.small_count("stars"));
             TAVO_TRY(std::int8_t pick_flag, a.signed_flag("pickFlag"));
             TAVO_TRY(std::string label, a.text("colorLabel"));
             TAVO_TRY(std::uint8_t quick_bin, a.small_count("quickBin"));
             TAVO_TRY(std::optional<std::string> source, a.optional_text("ratingSource"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             // The request is put together while the capture is initialised, which is still the
             // prepare step. The blocking thread therefore starts with a finished request and
             // never touches the page's JSON.
             return Work([state, request = photo_rating_request(
                                     std::move(folder), std::move(photo_id), stars, pick_flag,
                                     label, quick_bin, source)]() -> CommandOutcome {
                 auto saved = save_photo_rating(*state, request);
                 if (!saved.ok()) return base::Error(saved.error().message());
                 return to_json(*saved);
             });
         }},
        // Proving a model file reads it whole: on a blocking thread.
        {"tavo_models_status", R::Blocking,
         [](const AppPtr&, const CommandArgs&, std::string_view) -> base::Result<Work> {
             return Work([]() -> CommandOutcome {
                 // The settings are read anew for each call; nothing from an earlier status is
                 // kept here.
                 auto status = read_model_pack_status(model_pack_settings());
                 if (!status.ok()) return base::Error(status.error().message());
                 return to_json(*status);
             });
         }},
        {"load_folder_photos", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(std::string folder, a.text("folderPath"));
             TAVO_TRY(std::optional<bool> fresh, a.optional_flag("fresh"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             // The normalised path is used for this test alone. The work receives the folder as
             // the page sent it, so the progress and left-out events carry the same text the page
             // used in its call.
             if (normalize_folder_path(folder).empty())
                 return base::Error(
                     std::string(ui_text("The folder path is empty", "Đường dẫn thư mục trống")));
             // Stops the analysis of an earlier load now, in the order the loads came in.
             const CancelGuard guard{&state->analysis_helper_slot,
                                     kill_helper_child(state->analysis_helper_slot)};
             // `guard` holds a plain pointer to a slot inside *state, and the `state` captured
             // beside it keeps that slot alive while the work uses the guard. Its second part,
             // what kill_helper_child returned, was taken during prepare, so it reflects the order
             // of the calls and not the order in which blocking threads came free.
             return Work([app, state, folder = std::move(folder), guard,
                          fresh = fresh.value_or(false)]() -> CommandOutcome {
                 // Holds its own handle and its own copy of the folder, so it does not depend on
                 // this closure's captures. It is a local, so its handle is released when the work
                 // returns, before the reply.
                 const AnalysisProgress progress = [app, folder](std::uint64_t done,
                                                                 std::uint64_t total) {
                     emit_analyze_progress(*app, folder, done, total);
                 };
                 auto loaded = load_folder_photos(*state, folder, guard, fresh,
                                                  vision_helper_path(), progress);
                 if (!loaded.ok()) return base::Error(loaded.error().message());
                 // Beside the list, not in it: the list's shape stays what its readers know.
                 emit_left_out_files(*app, folder,
                                     list_left_out_files(std::filesystem::path(folder)));
                 return photo_list_reply(*loaded);
             });
         }},
        {"pick_folder_dialog", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::optional<std::string> prompt, a.optional_text("promptTitle"));
             return Work([app, prompt = std::move(prompt)]() -> CommandOutcome {
                 return run_chooser(app->states().get<FileChooser>().get(), ChooserKind::Folder,
                                    prompt);
             });
         }},
        // Downloads, unpacks and swaps files for minutes: on a blocking thread.
        {"ota_install_update", R::Blocking,
         [](const AppPtr& app, const CommandArgs&, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(auto ota, managed<OtaState>(app, "ota", cmd));
             return Work([app, ota]() -> CommandOutcome {
                 auto installed = install_update(*app, *ota, ota_settings());
                 if (!installed.ok()) return base::Error(installed.error().message());
                 return null_reply();
             });
         }},
        // A task whose HTTP exchange blocks for up to 180 seconds: it runs on a blocking
        // thread so that it never holds a task worker.
        {"tavo_engine_request", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::string method, a.text("method"));
             TAVO_TRY(std::string path, a.text("path"));
             // A null body and no body are the same thing here: both reach the exchange as an
             // empty optional.
             TAVO_TRY(std::optional<json> body, a.optional_json("body"));
             return Work([app, method = std::move(method), path = std::move(path),
                          body = std::move(body)]() -> CommandOutcome {
                 auto reply = tavo_engine_exchange(method, path, body);
                 if (!reply.ok()) return base::Error(reply.error().message());
                 // Only a failed exchange becomes a command error. Whatever HTTP status came back
                 // travels inside the text next to the body, so a reply that counts as a success
                 // here can still hold the engine's refusal, and the page has to read the status.
                 return json_text_reply(engine_reply_text(reply->status, reply->body));
             });
         }},
        // What the engine's models can do now (the people finder needs the face model): the
        // page's own engine requests reach only the project routes.
        {"tavo_engine_capabilities", R::Blocking,
         [](const AppPtr&, const CommandArgs&, std::string_view) -> base::Result<Work> {
             return Work([]() -> CommandOutcome {
                 // Answers in the same form as `tavo_engine_request`, status and body in one text,
                 // so the page can read both alike.
                 auto reply = engine_capabilities_exchange();
                 if (!reply.ok()) return base::Error(reply.error().message());
                 return json_text_reply(engine_reply_text(reply->status, reply->body));
             });
         }},
        {"count_folder_images", R::Blocking,
         [](const AppPtr&, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::string folder, a.text("folderPath"));
             return Work([folder = std::move(folder)]() -> CommandOutcome {
                 return json(count_folder_images(folder));
             });
         }},
        {"list_system_volumes", R::Blocking,
         [](const AppPtr&, const CommandArgs&, std::string_view) -> base::Result<Work> {
             return Work([]() -> CommandOutcome {
                 return volumes_to_json(list_system_volumes(system_volume_sources()));
             });
         }},
        {"set_project_archived", R::Blocking,
         [](const AppPtr&, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::string id, a.text("projectId"));
             TAVO_TRY(std::optional<std::string> root, a.optional_text("rootFolder"));
             TAVO_TRY(bool archived, a.flag("archived"));
             return Work(
                 [id = std::move(id), root = std::move(root), archived]() -> CommandOutcome {
                     auto project = set_project_archived(id, root, archived);
                     if (!project.ok()) return base::Error(project.error().message());
                     // Sorted by way of plain json, as in `create_project`, so both commands
                     // return a project in the same key order.
                     return json::parse(to_json(*project).dump());
                 });
         }},
        {"open_in_external_app", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(std::string target, a.text("targetApp"));
             // Neither the photo paths nor the folder is required at this stage. Absent ones go on
             // as an empty list and as the normalised form of "", and the worker decides what to
             // do with them.
             TAVO_TRY(auto paths, a.optional_text_list("photoPaths"));
             TAVO_TRY(auto folder, a.optional_text("folderPath"));
             // Checked for shape only: the hand-off renders nothing.
             TAVO_TRY(auto recipe, a.optional_json("recipe"));
             // The decoded recipe is dropped straight away; the call serves to refuse a malformed
             // one. The decoder is given a null pointer when the page sent no recipe, which it
             // must accept as valid for the command to go on.
             if (auto r = decode_recipe_argument(recipe ? &*recipe : nullptr); !r.ok())
                 return a.failure("recipe", r.error().message());
             TAVO_TRY(auto recipes, a.optional_json("recipesMap"));
             if (auto r = decode_recipes_map(recipes ? &*recipes : nullptr); !r.ok())
                 return a.failure("recipesMap", r.error().message());
             TAVO_TRY(auto write_xmp, a.optional_flag("writeXmp"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work([app, state, target = std::move(target),
                          paths = paths.value_or(std::vector<std::string>{}),
                          key = normalize_folder_path(folder.value_or("")),
                          write_xmp = write_xmp.value_or(false)]() -> CommandOutcome {
                 // Built whether or not it ends up being used, because the reference below needs
                 // an object to fall back on. The revealer it is given may be null.
                 SystemAppLauncher system(app->states().get<FileRevealer>());
                 auto registered = app->states().get<ExternalAppLauncher>();
                 // Both choices are existing objects, so the reference binds to one of them
                 // without a copy. `registered` has to stay in scope next to it: it is what keeps
                 // a registered launcher alive during the call.
                 ExternalAppLauncher& launcher = registered ? *registered : system;
                 auto handed =
                     open_in_external_app_worker(*state, launcher, target, paths, key, write_xmp);
                 if (!handed.ok()) return base::Error(handed.error().message());
                 // Besides sorting the keys, this round trip replaces bytes that are not UTF-8, so
                 // the value kept in the outcome is valid text.
                 return json::parse(handed->dump(-1, ' ', false, json::error_handler_t::replace));
             });
         }},
        {"run_workflow_pipeline", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(auto folder, a.optional_text("folderPath"));
             TAVO_TRY(auto config_json, a.optional_json("config"));
             // Used as a whole when the page sends no config or null. A config that is present
             // replaces it completely with what the decoder returns.
             WorkflowPipelineConfig config = default_workflow_config();
             if (config_json) {
                 auto decoded = decode_workflow_config(*config_json);
                 if (!decoded.ok()) return a.failure("config", decoded.error().message());
                 config = std::move(*decoded);
             }
             TAVO_TRY(auto recipe_json, a.optional_json("recipe"));
             // Holds either an error or an optional recipe. No recipe is not a fault:
             // default_recipe() takes its place when the closure is built.
             auto recipe = decode_recipe_argument(recipe_json ? &*recipe_json : nullptr);
             if (!recipe.ok()) return a.failure("recipe", recipe.error().message());
             TAVO_TRY(auto recipes_json, a.optional_json("recipesMap"));
             auto recipes = decode_recipes_map(recipes_json ? &*recipes_json : nullptr);
             if (!recipes.ok()) return a.failure("recipesMap", recipes.error().message());
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             // Its place matters. It comes after the arguments have decoded, so a refused call
             // leaves the control of a run in progress alone. It comes before the work is queued,
             // so a cancel that arrives while the work waits for a thread is not wiped out by a
             // later reset.
             reset_workflow_control(state->workflow_cancellation);
             return Work([app, state, key = normalize_folder_path(folder.value_or("")),
                          config = std::move(config), recipe = recipe->value_or(default_recipe()),
                          recipes = std::move(*recipes)]() -> CommandOutcome {
                 SystemAppLauncher system(app->states().get<FileRevealer>());
                 auto registered = app->states().get<ExternalAppLauncher>();
                 WorkflowServices services;
                 // A raw pointer to either the registered launcher or the local one. Both are
                 // declared before `services` in this closure and so outlive it; the worker must
                 // not keep the pointer after it returns.
                 services.launcher = registered ? registered.get() : &system;
                 // Captures the handle by value, so the callback has a live application for as
                 // long as it exists.
                 services.progress = [app](std::uint64_t done, std::uint64_t total,
                                           std::string_view name) {
                     emit_export_progress(*app, done, total, name);
                 };
                 auto ran =
                     run_workflow_pipeline_worker(*state, key, config, recipe, recipes, services);
                 if (!ran.ok()) return base::Error(ran.error().message());
                 // Its keys are already in byte order.
                 return json::parse(ran->dump(-1, ' ', false, json::error_handler_t::replace));
             });
         }},
        {"telemetry_get_enabled", R::Inline,
         [](const AppPtr& app, const CommandArgs&, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(auto store, managed<UsageTelemetryStore>(app, "store", cmd));
             return Work(
                 [store]() -> CommandOutcome { return json(read_telemetry_enabled(*store)); });
         }},
        {"telemetry_set_enabled", R::Inline,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(bool enabled, a.flag("enabled"));
             TAVO_TRY(auto store, managed<UsageTelemetryStore>(app, "store", cmd));
             return Work([app, store, enabled]() -> CommandOutcome {
                 auto written = write_telemetry_enabled(*store, enabled);
                 if (!written.ok()) return base::Error(written.error().message());
                 // The setting is written first, and a failed write returns above, so an upload
                 // starts only once the consent is stored. Switching telemetry off starts nothing
                 // here.
                 if (enabled) spawn_usage_upload(app);
                 return json(enabled);
             });
         }},
        {"parse_client_selection", R::Inline,
         [](const AppPtr&, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::string raw, a.text("rawText"));
             return Work([raw = std::move(raw)]() -> CommandOutcome {
                 return json(parse_client_selection_text(raw));
             });
         }},
        {"telemetry_record_usage", R::Inline,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             // Read with value() because decode_usage_deltas judges the shape itself; its
             // complaint is then given the usual argument prefix.
             TAVO_TRY(json raw, a.value("deltas"));
             auto deltas = decode_usage_deltas(raw);
             if (!deltas.ok()) return a.failure("deltas", deltas.error().message());
             TAVO_TRY(auto store, managed<UsageTelemetryStore>(app, "store", cmd));
             // The decoded deltas are copied into the closure, which therefore does not depend on
             // the page's payload.
             return Work([app, store, d = *deltas]() -> CommandOutcome {
                 auto recorded = record_usage(app, store, d);
                 if (!recorded.ok()) return base::Error(recorded.error().message());
                 return json(*recorded);
             });
         }},
        {"list_directory_children", R::Blocking,
         [](const AppPtr&, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::string dir, a.text("dirPath"));
             return Work([dir = std::move(dir)]() -> CommandOutcome {
                 return child_folders_to_json(list_child_folders(dir));
             });
         }},
        {"read_photo_exif_details", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(std::string path, a.text("filePath"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             // Refused before any work is queued; the work opens the resolved path.
             auto resolved = resolve_allowed_photo_path(state->granted_folders, path);
             if (!resolved) return base::Error(outside_granted_folders_text());
             // The check above was made on the resolved path, so that is the one to open;
             // resolving `path` again in the work could lead to a different file. `path` is
             // carried along as the page's own spelling.
             return Work(
                 [resolved = std::move(*resolved), path = std::move(path)]() -> CommandOutcome {
                     auto details = exif_details_for_file(resolved, path);
                     if (!details.ok()) return base::Error(details.error().message());
                     return to_json(*details);
                 });
         }},
        {"pick_image_files_dialog", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::optional<std::string> prompt, a.optional_text("promptTitle"));
             return Work([app, prompt = std::move(prompt)]() -> CommandOutcome {
                 return run_chooser(app->states().get<FileChooser>().get(), ChooserKind::ImageFiles,
                                    prompt);
             });
         }},
        {"cancel_raw_full_preview", R::Inline,
         [](const AppPtr& app, const CommandArgs&, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work([state]() -> CommandOutcome {
                 // Runs on the calling thread, so stopping the helper does not wait for a pool
                 // thread that previews may be using. The return value is not needed here, whereas
                 // `load_folder_photos` keeps it for its guard.
                 kill_helper_child(state->full_preview_slot.helper);
                 return null_reply();
             });
         }},
        {"get_photo_preview_base64", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(std::string path, a.text("filePath"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work([state, path = std::move(path)]() -> CommandOutcome {
                 auto url = photo_preview_data_url(*state, path, vision_helper_path());
                 if (!url.ok()) return base::Error(url.error().message());
                 return json(*url);
             });
         }},
        {"cancel_workflow_pipeline", R::Inline,
         [](const AppPtr& app, const CommandArgs&, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work([state]() -> CommandOutcome {
                 // Inline for the same reason: the run being stopped holds a blocking thread, and
                 // the cancel must not queue behind it. The reply says that the request was made,
                 // not that the run has ended.
                 cancel_workflow(state->workflow_cancellation);
                 return null_reply();
             });
         }},
        {"tavo_models_start_download", R::Blocking,
         [](const AppPtr& app, const CommandArgs&, std::string_view) -> base::Result<Work> {
             return Work([app]() -> CommandOutcome {
                 auto status = start_model_download(app, model_pack_settings());
                 if (!status.ok()) return base::Error(status.error().message());
                 return to_json(*status);
             });
         }},
        {"ensure_tavo_engine_running", R::Blocking,
         [](const AppPtr&, const CommandArgs&, std::string_view) -> base::Result<Work> {
             return Work([]() -> CommandOutcome {
                 auto url = ensure_engine_running();
                 if (!url.ok()) return base::Error(url.error().message());
                 return json(*url);
             });
         }},
        {"tavo_engine_starts", R::Blocking,
         [](const AppPtr&, const CommandArgs&, std::string_view) -> base::Result<Work> {
             return Work([]() -> CommandOutcome {
                 // Both numbers come from a single snapshot of the engine's record, not from two
                 // reads between which another start could fall.
                 const EngineStarts started = engine_starts();
                 return json{{"starts", started.count}, {"last_start_ms", started.last_ms}};
             });
         }},
        {"load_folder_metadata_edits", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             TAVO_TRY(FolderPath key, allowed_folder(*state, std::move(folder)));
             return Work([state, key = std::move(key)]() -> CommandOutcome {
                 // Access is granted only after allowed_folder has let the path through during
                 // prepare. Granting first would open a folder that the policy then refuses.
                 grant_folder_access(state->granted_folders, key.text());
                 auto edits = load_folder_metadata_edits(key.text());
                 if (!edits.ok()) return base::Error(edits.error().message());
                 // Created as an object so that a folder with no edits answers {} and not null.
                 nlohmann::ordered_json out = nlohmann::ordered_json::object();
                 for (const auto& [id, e] : *edits) out[id] = to_json(e);
                 return out;
             });
         }},
        {"save_folder_metadata_edits", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(json raw, a.object("edits"));
             FolderMetadataEdits edits;
             // One entry that fails to decode refuses the whole call, and this happens before the
             // work exists, so a partly valid set is never written.
             for (const auto& [id, value] : raw.items()) {
                 auto e = photo_metadata_edits_from_json(value);
                 if (!e.ok()) return a.failure("edits", e.error().message());
                 edits.insert_or_assign(id, std::move(*e));
             }
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             TAVO_TRY(FolderPath key, allowed_folder(*state, std::move(folder)));
             // `state` is left out of the capture: it is needed only for the folder check, which
             // is already done.
             return Work([key = std::move(key), edits = std::move(edits)]() -> CommandOutcome {
                 auto saved = save_folder_metadata_edits(key.text(), edits);
                 if (!saved.ok()) return base::Error(saved.error().message());
                 return nlohmann::ordered_json{{"ok", true}};
             });
         }},
        // The page's record of the stars and labels it owes its engine, read once at its
        // start and replaced (synced) before each send and after each answer.
        {"load_owed_engine_sends", R::Blocking,
         [](const AppPtr&, const CommandArgs&, std::string_view) -> base::Result<Work> {
             return Work([]() -> CommandOutcome {
                 auto sends = load_owed_engine_sends();
                 if (!sends.ok()) return base::Error(sends.error().message());
                 return owed_engine_sends_to_json(*sends);
             });
         }},
        {"store_owed_engine_sends", R::Blocking,
         [](const AppPtr&, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(json raw, a.object("owed"));
             // Decoded before the work is queued, so a malformed record is refused without
             // replacing the one already stored.
             auto sends = owed_engine_sends_from_json(raw);
             if (!sends.ok()) return a.failure("owed", sends.error().message());
             return Work([sends = std::move(*sends)]() -> CommandOutcome {
                 auto stored = store_owed_engine_sends(sends);
                 // A failed write is reported as an error and not passed over; null is the page's
                 // sign that the record was stored.
                 if (!stored.ok()) return base::Error(stored.error().message());
                 return null_reply();
             });
         }},
        {"tavo_models_cancel_download", R::Inline,
         [](const AppPtr&, const CommandArgs&, std::string_view) -> base::Result<Work> {
             return Work([]() -> CommandOutcome {
                 cancel_model_download();
                 return null_reply();
             });
         }},
        // Checking the folders resolves each one, which a slow drive must not do on the
        // window's thread.
        {"set_watched_project_folders", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(std::vector<std::string> folders, a.text_list("folders"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work([state, folders = std::move(folders)]() -> CommandOutcome {
                 set_watched_project_folders(*state, folders);
                 return null_reply();
             });
         }},
        {"refresh_project_disk_counts", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(auto roots, a.optional_text_list("rootFolders"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work([state, roots = std::move(roots)]() -> CommandOutcome {
                 // `roots` is passed on as an optional, so no list and an empty list remain
                 // different requests.
                 auto projects = refresh_project_disk_counts(state->granted_folders, roots,
                                                             vision_helper_path());
                 if (!projects.ok()) return base::Error(projects.error().message());
                 return projects_to_json(*projects);
             });
         }},
        {"inspect_folder_xmp_recovery", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             // Checked during prepare, so the blocking work never starts for a folder the policy
             // refuses. The history commands follow the same order.
             TAVO_TRY(FolderPath key, allowed_folder(*state, std::move(folder)));
             return Work([state, key = std::move(key)]() -> CommandOutcome {
                 return reply_of(inspect_folder_xmp_recovery(*state, key.text()));
             });
         }},
        {"restore_folder_xmp_from_bak", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             TAVO_TRY(FolderPath key, allowed_folder(*state, std::move(folder)));
             return Work([state, key = std::move(key)]() -> CommandOutcome {
                 return reply_of(restore_folder_xmp_from_bak(*state, key.text()));
             });
         }},
        {"write_photo_metadata_to_xmp", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(json raw, a.array("items"));
             // The items are decoded as a whole before anything is queued, so a faulty item stops
             // the call before any sidecar is written.
             auto items = decode_xmp_write_items(raw);
             if (!items.ok()) return a.failure("items", items.error().message());
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work([state, folder = std::move(folder),
                          items = std::move(*items)]() -> CommandOutcome {
                 return reply_of(write_photo_metadata_to_xmp(*state, folder.text(), items));
             });
         }},
        {"read_photo_metadata_from_xmp", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(std::vector<std::string> ids, a.text_list("photoIds"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             return Work(
                 [state, folder = std::move(folder), ids = std::move(ids)]() -> CommandOutcome {
                     auto read = read_photo_metadata_from_xmp(*state, folder.text(), ids);
                     if (!read.ok()) return base::Error(read.error().message());
                     // The value is already JSON and needs no to_json. The move is spelled out
                     // because *read is not a plain local variable, and without it the whole reply
                     // would be copied.
                     return std::move(*read);
                 });
         }},
        {"list_folder_history_snapshots", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             TAVO_TRY(FolderPath key, allowed_folder(*state, std::move(folder)));
             return Work([key = std::move(key)]() -> CommandOutcome {
                 // An explicit array, so a folder with no snapshots answers [] and not null.
                 nlohmann::ordered_json list = nlohmann::ordered_json::array();
                 for (const auto& s : list_history_snapshots(key)) list.push_back(to_json(s));
                 return list;
             });
         }},
        {"reapply_folder_ratings_to_xmp", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(bool only_changed, a.flag("onlyChanged"));
             TAVO_TRY(std::optional<std::int64_t> min_ms, a.optional_integer("minUpdatedMs"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             TAVO_TRY(FolderPath key, allowed_folder(*state, std::move(folder)));
             return Work([state, key = std::move(key), only_changed, min_ms]() -> CommandOutcome {
                 return reply_of(
                     reapply_folder_ratings_to_xmp(*state, key.text(), only_changed, min_ms));
             });
         }},
        {"get_project_scene_similarities", R::Blocking,
         [](const AppPtr&, const CommandArgs& a, std::string_view) -> base::Result<Work> {
             TAVO_TRY(std::string project, a.text("projectId"));
             return Work([project = std::move(project)]() -> CommandOutcome {
                 auto result = read_engine_scene_data(project);
                 if (!result.ok()) return base::Error(result.error().message());
                 // Parsed back as ordered_json, which keeps the keys in the order dump() wrote
                 // them. Using json::parse as `create_project` does would sort them.
                 return nlohmann::ordered_json::parse(result->dump());
             });
         }},
        {"create_folder_history_snapshot", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(std::string kind, a.text("kind"));
             TAVO_TRY(std::string label, a.text("label"));
             // No recipes reach the history yet: snapshots hold ratings alone.
             TAVO_ARG(a.flag("includeRecipes"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             TAVO_TRY(FolderPath key, allowed_folder(*state, std::move(folder)));
             return Work([key = std::move(key), kind = std::move(kind),
                          label = std::move(label)]() -> CommandOutcome {
                 auto made = create_history_snapshot(key, kind, label);
                 if (!made.ok()) return base::Error(made.error().message());
                 // There are three outcomes: an error, a success in which no snapshot was made,
                 // and a snapshot. The middle one is answered with null, so the page must not take
                 // a successful reply to mean that a new snapshot exists.
                 if (!*made) return null_reply();
                 return to_json(**made);
             });
         }},
        {"delete_folder_history_snapshot", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(std::string id, a.text("snapshotId"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             TAVO_TRY(FolderPath key, allowed_folder(*state, std::move(folder)));
             return Work([key = std::move(key), id = std::move(id)]() -> CommandOutcome {
                 auto deleted = delete_history_snapshot(key, id);
                 if (!deleted.ok()) return base::Error(deleted.error().message());
                 return nlohmann::ordered_json{{"ok", true}};
             });
         }},
        {"restore_folder_history_snapshot", R::Blocking,
         [](const AppPtr& app, const CommandArgs& a, std::string_view cmd) -> base::Result<Work> {
             // Filled field by field as the arguments decode. The folder goes in last, because its
             // check needs the shared state; a failure at any point drops the half-filled request.
             HistoryRestoreRequest request;
             TAVO_TRY(FolderPath folder, a.folder_path("folderPath"));
             TAVO_TRY(request.snapshot_id, a.text("snapshotId"));
             TAVO_TRY(request.restore_ratings, a.flag("restoreRatings"));
             TAVO_TRY(request.restore_recipes, a.flag("restoreRecipes"));
             TAVO_TRY(request.sync_ratings_to_xmp, a.flag("syncRatingsToXmp"));
             TAVO_TRY(auto state, managed<AppSharedState>(app, "state", cmd));
             TAVO_TRY(request.folder, allowed_folder(*state, std::move(folder)));
             // The sidecar step of a large folder takes seconds: the window shows how far it is,
             // at most ten times a second and always at its end.
             request.on_xmp_progress = [app, last = std::chrono::steady_clock::time_point{}](
                                           std::size_t done, std::size_t total) mutable {
                 // A steady clock, so setting the system time neither holds events back nor lets a
                 // burst through. `last` begins at the clock's epoch, so the first step normally
                 // counts as overdue and is sent.
                 const auto now = std::chrono::steady_clock::now();
                 // With 50 files, step 1 at 0 ms is sent, step 2 at 40 ms is dropped and step 3 at
                 // 120 ms is sent. Step 50 is sent however soon it comes, because `done < total`
                 // is then false; without that part the page could stop short of the end.
                 if (done < total && now - last < std::chrono::milliseconds(100)) return;
                 last = now;
                 try {
                     app->emit("history-restore-progress",
                               nlohmann::json{{"done", done}, {"total", total}});
                 } catch (...) {
                     // A window that cannot take the event changes nothing about the restore.
                 }
             };
             return Work([state, request = std::move(request)]() -> CommandOutcome {
                 return reply_of(restore_history_snapshot(*state, request));
             });
         }},
    };
    return table;
}

#undef TAVO_ARG

// Matches the exact name, letter case included, and returns the first entry with it, so names in
// the table must be unique. The scan is linear. The result points into the static table and stays
// valid.
const CommandEntry* find_command(std::string_view name) {
    const auto& table = command_table();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const CommandEntry& e) { return e.name == name; });
    return it == table.end() ? nullptr : &*it;
}

// A call may come without a reply function. Invoking an empty std::function would throw, so the
// outcome is simply dropped.
void answer(const std::function<void(CommandOutcome)>& reply, CommandOutcome outcome) {
    if (reply) reply(std::move(outcome));
}

// Runs prepared work and answers, letting go of the work (and the application's handles
// it holds) first. A caller whose handle is the last once it has the answer then destroys
// the application, and its pools, on its own thread, where each pool thread can be joined:
// a pool destroyed from one of its own threads has to leave that thread running past the
// pool, and past the process's own clean-up at exit.
void run_and_answer(Work work, AppPtr app, const std::function<void(CommandOutcome)>& reply) {
    // The outcome has to own everything it holds: the closure and its captured state are destroyed
    // on the next lines, before the reply reads it.
    auto outcome = work();
    work = nullptr;
    app.reset();
    answer(reply, std::move(outcome));
}

// Decodes and, when that succeeds, runs: both on this thread.
void prepare_and_run(const CommandEntry& entry, AppPtr app, const CommandCall& call) {
    // `args` reads from `call`, which outlives it here. The Work returned by prepare holds decoded
    // values, not `args`.
    const CommandArgs args(call.name, call.payload);
    auto work = entry.prepare(app, args, entry.name);
    if (!work.ok()) {
        // The failure path keeps the same order as run_and_answer: this function's handle goes
        // first, then the error is sent.
        app.reset();
        answer(call.reply, base::Error(work.error().message()));
        return;
    }
    run_and_answer(std::move(*work), std::move(app), call.reply);
}

}  // namespace

// Stops a workflow in two ways: the flag for code that checks it between steps, and a kill for
// helpers already running. It does not wait for the workflow to end, and calling it when nothing
// runs only sets the flag.
void cancel_workflow(WorkflowCancellation& workflow) {
    // Set before the slots are copied. A slot added after the copy is not killed below, but
    // whoever adds it under the mutex can already see the flag. In the opposite order a helper
    // could slip past both.
    workflow.cancelled.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<HelperSlot>> slots;
    {
        // The lock covers the copy alone, so the kills below do not hold up threads that want to
        // add or remove a slot. The copied shared pointers keep each slot alive even if the
        // workflow drops it in the meantime.
        std::lock_guard lock(workflow.mutex);
        slots = workflow.slots;
    }
    for (const auto& slot : slots)
        if (slot) kill_helper_child(*slot);
}

// The name and run mode of each command, in table order, worked out once from the table itself so
// that the two cannot drift apart. The names are views of the table's literals.
const std::vector<std::pair<std::string_view, CommandRuns>>& desktop_commands() {
    static const auto names = [] {
        std::vector<std::pair<std::string_view, CommandRuns>> out;
        for (const auto& e : command_table()) out.emplace_back(e.name, e.runs);
        return out;
    }();
    return names;
}

// True means that the command exists and was taken on, not that it succeeded; success or failure
// comes through the reply. False means an unknown name: the call is dropped and its reply is not
// called, so the caller has to answer.
bool dispatch_desktop_command(const std::shared_ptr<AppHandle>& app, CommandCall call) {
    const CommandEntry* entry = find_command(call.name);
    if (entry == nullptr) return false;
    switch (entry->runs) {
        case CommandRuns::Inline:
            // Decoding, work and reply all happen before dispatch returns, so the caller must be
            // ready for the reply to run inside this call, on this same thread. An entry marked
            // Inline should therefore be quick.
            prepare_and_run(*entry, app, call);
            break;
        case CommandRuns::Task:
            // The closure takes its own shared pointer, because `app` is a reference to the
            // caller's and may be gone by the time the task runs. `entry` can stay a plain pointer
            // since the table is never destroyed while tasks use it or altered. Decoding and work
            // both run on the task's thread.
            app->runtime().spawn([entry, app = AppPtr(app), call = std::move(call)]() mutable {
                prepare_and_run(*entry, std::move(app), call);
            });
            break;
        case CommandRuns::Blocking:
            // Takes two hops: decoding runs in a task, and only a call that decodes well takes up
            // a blocking thread. Prepare steps therefore run away from the calling thread, and
            // they should stay short because they hold a task worker.
            app->runtime().spawn([entry, app = AppPtr(app), call = std::move(call)]() mutable {
                // `args` reads the name and payload kept in this closure and ends with it, so it
                // must not be passed on to the blocking job.
                const CommandArgs args(call.name, call.payload);
                auto work = entry->prepare(app, args, entry->name);
                if (!work.ok()) {
                    // This task's handle is released before the error goes out, as on the success
                    // path.
                    app.reset();
                    answer(call.reply, base::Error(work.error().message()));
                    return;
                }
                // The blocking job takes this task's handle along, so that once it has
                // answered no pool thread holds one.
                AppRuntime& runtime = app->runtime();
                // `runtime` is fetched beforehand because this capture moves `app` away and leaves
                // the task's pointer empty. The job takes the work, the handle and the reply
                // function by move, and it is mutable so that run_and_answer can be given
                // ownership and release them in its own order.
                runtime.spawn_blocking([work = std::move(*work), app = std::move(app),
                                        reply = std::move(call.reply)]() mutable {
                    run_and_answer(std::move(work), std::move(app), reply);
                });
            });
            break;
    }
    return true;
}

}  // namespace tavo::desktop
