#pragma once
// The front-end reaches the application through named commands: one JSON object of
// camelCase arguments per call, one reply (a JSON value, or a text on failure). The
// dispatcher matches the name against the table of desktop commands, decodes the
// arguments each handler declares, and runs the handler inline, as a task, or on a
// blocking thread behind a task.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "desktop/core/folder_path.hpp"

namespace tavo::desktop {

struct LeftOutFiles;
struct RatingNotHeld;

class AppHandle;

// A handler's outcome: the reply value, or the failure text as the error's message. A
// reply keeps its members in the order the handler gave them: the page shows some of
// them as they arrive (the EXIF panel lists its rows in reply order).
using CommandOutcome = base::Result<nlohmann::ordered_json>;

// A call that carried raw bytes instead of a JSON object.
struct RawBytesPayload {
    std::vector<std::uint8_t> bytes;
};
using CommandPayload = std::variant<nlohmann::json, RawBytesPayload>;

struct CommandCall {
    std::string name;
    CommandPayload payload = nlohmann::json::object();
    // Called exactly once, from any thread.
    std::function<void(CommandOutcome)> reply;
};

enum class CommandRuns { Inline, Task, Blocking };

// The 48 command names in table order, and where each runs.
const std::vector<std::pair<std::string_view, CommandRuns>>& desktop_commands();

// True when the name is in the table: the call is then answered exactly once, now or
// later. False leaves the call unanswered for the shell, which rejects it with
// `unknown_command_text`.
bool dispatch_desktop_command(const std::shared_ptr<AppHandle>& app, CommandCall call);

// "Command {command} not found".
std::string unknown_command_text(std::string_view command);

// Sends "analyze-progress" {folder, done, total} to every window; a failure to send is
// ignored.
void emit_analyze_progress(AppHandle& app, std::string_view folder, std::uint64_t done,
                           std::uint64_t total);

// Sends "folder-left-out" {folder, count, kinds} to every window after a folder load or a
// whole listing: the
// camera files of the folder whose kind is not read, which the list leaves out (a count of
// 0 when there are none); a failure to send is ignored.
void emit_left_out_files(AppHandle& app, std::string_view folder, const LeftOutFiles& left_out);

// Sends "folder-ratings-not-held" {folder, photos: [{id, file_name, reason}]} to every
// window after a whole listing that tried the folder's owed sidecars: the photos whose
// rating neither their file nor their folder takes (an empty array when there are none);
// a failure to send is ignored.
void emit_ratings_not_held(AppHandle& app, std::string_view folder,
                           const std::vector<RatingNotHeld>& photos);

// The reply as the page receives it: the value, or the failure text as a JSON string;
// text that is not UTF-8 is replaced, never a reason to drop the reply.
std::string command_reply_text(const CommandOutcome& outcome);

// A reply whose JSON text is already written (a folder's photo list: megabytes that a
// parse into a value and a second dump would only copy): `command_reply_text` gives the
// text back unchanged; bytes that are not UTF-8 are replaced, as in any other reply.
CommandOutcome json_text_reply(std::string text);

// Reads one call's arguments in order; the first failure is the call's rejection text,
// "invalid args `{key}` for command `{command}`: {detail}".
class CommandArgs {
  public:
    CommandArgs(std::string_view command, const CommandPayload& payload);

    base::Result<std::string> text(std::string_view key) const;
    // A required text taken as a folder: its one normalisation, at the command's door.
    base::Result<FolderPath> folder_path(std::string_view key) const;
    base::Result<std::optional<std::string>> optional_text(std::string_view key) const;
    base::Result<bool> flag(std::string_view key) const;
    base::Result<std::optional<bool>> optional_flag(std::string_view key) const;
    base::Result<std::vector<std::string>> text_list(std::string_view key) const;
    base::Result<std::optional<std::vector<std::string>>> optional_text_list(
        std::string_view key) const;
    base::Result<std::uint8_t> small_count(std::string_view key) const;
    base::Result<std::int8_t> signed_flag(std::string_view key) const;
    base::Result<float> fraction(std::string_view key) const;
    base::Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
    base::Result<std::optional<nlohmann::json>> optional_json(std::string_view key) const;
    base::Result<nlohmann::json> object(std::string_view key) const;
    base::Result<std::optional<nlohmann::json>> optional_object(std::string_view key) const;
    base::Result<nlohmann::json> array(std::string_view key) const;
    // A required value whose shape a decoder checks; its error is the detail.
    base::Result<nlohmann::json> value(std::string_view key) const;
    [[nodiscard]] base::Error failure(std::string_view key, std::string_view detail) const;

  private:
    // The value under `key`: none when missing; an error for a bytes payload.
    base::Result<const nlohmann::json*> find(std::string_view key) const;
    base::Result<nlohmann::json> required(std::string_view key) const;

    std::string m_command;
    const CommandPayload& m_payload;
};

}  // namespace tavo::desktop
