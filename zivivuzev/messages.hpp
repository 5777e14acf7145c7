#pragma once
// The three documents that cross between the engine and its catalog-editor plug-in: the
// state the plug-in reports with every poll, the command the engine answers a poll with,
// and the plug-in's answer to a command, paired with it by the command's id. The engine
// writes them compact with a fixed key order and reads them leniently (any key order,
// unknown keys skipped).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::zivivuzev {

// A JSON value carried through untouched (develop settings), as its compact JSON text.
struct JsonValue {
    std::string text = "null";
    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

struct ApplyImageSnapshotItem {
    std::string image_uuid;
    std::string snapshot_name;
    friend bool operator==(const ApplyImageSnapshotItem&, const ApplyImageSnapshotItem&) = default;
};

struct ReshipPluginItem {
    std::string file_path;  // as the catalog knows the photo
    std::string snapshot_name;
    JsonValue settings;
    friend bool operator==(const ReshipPluginItem&, const ReshipPluginItem&) = default;
};

// The commands, in the order that gives each its index 0 to 7.
namespace request {
struct Die {
    friend bool operator==(const Die&, const Die&) = default;
};
struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Echo {
    std::string message;
    friend bool operator==(const Echo&, const Echo&) = default;
};
struct ShowMessageDialog {
    std::string message;
    std::optional<std::string> info;
    std::optional<std::string> style;
    friend bool operator==(const ShowMessageDialog&, const ShowMessageDialog&) = default;
};
struct ShowSnapshotHintDialog {
    bool force = false;
    friend bool operator==(const ShowSnapshotHintDialog&, const ShowSnapshotHintDialog&) = default;
};
struct ApplyImageSnapshots {
    std::vector<ApplyImageSnapshotItem> items;
    bool force_snapshot_hint = false;
    friend bool operator==(const ApplyImageSnapshots&, const ApplyImageSnapshots&) = default;
};
struct GetDevelopSettings {
    std::string image_uuid;
    friend bool operator==(const GetDevelopSettings&, const GetDevelopSettings&) = default;
};
struct Reship {
    std::vector<ReshipPluginItem> items;
    friend bool operator==(const Reship&, const Reship&) = default;
};
}  // namespace request

using ZivivuzevRequest =
    std::variant<request::Die, request::Cancel, request::Echo, request::ShowMessageDialog,
                 request::ShowSnapshotHintDialog, request::ApplyImageSnapshots,
                 request::GetDevelopSettings, request::Reship>;

// "Die", "Cancel", "Echo", "ShowMessageDialog", "ShowSnapshotHintDialog",
// "ApplyImageSnapshots", "GetDevelopSettings", "Reship": the `type` of index 0 to 7.
std::string_view variant_name(std::size_t index);

struct ZivivuzevRequestMessage {
    std::string id;  // 36-character lower-case hyphenated UUID
    ZivivuzevRequest message;

    // The command with a fresh random id.
    static ZivivuzevRequestMessage make(ZivivuzevRequest message);
    // A readable form for log lines, not for parsing.
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const ZivivuzevRequestMessage&,
                           const ZivivuzevRequestMessage&) = default;
};

// Per failed item: keyed by image UUID (snapshots) or "<file path>:<snapshot>" (reship).
using ErrorMap = std::map<std::string, std::string>;

// The answers, with the same type names and indexes as the commands.
namespace response {
struct Die {
    friend bool operator==(const Die&, const Die&) = default;
};
struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Echo {
    std::string message;
    friend bool operator==(const Echo&, const Echo&) = default;
};
struct ShowMessageDialog {
    friend bool operator==(const ShowMessageDialog&, const ShowMessageDialog&) = default;
};
struct ShowSnapshotHintDialog {
    bool do_not_show_again = false;
    friend bool operator==(const ShowSnapshotHintDialog&, const ShowSnapshotHintDialog&) = default;
};
struct ApplyImageSnapshots {
    ErrorMap errors;
    friend bool operator==(const ApplyImageSnapshots&, const ApplyImageSnapshots&) = default;
};
struct GetDevelopSettings {
    JsonValue settings;
    friend bool operator==(const GetDevelopSettings&, const GetDevelopSettings&) = default;
};
struct Reship {
    ErrorMap errors;
    friend bool operator==(const Reship&, const Reship&) = default;
};
}  // namespace response

using ZivivuzevResponse =
    std::variant<response::Die, response::Cancel, response::Echo, response::ShowMessageDialog,
                 response::ShowSnapshotHintDialog, response::ApplyImageSnapshots,
                 response::GetDevelopSettings, response::Reship>;

enum class ResultStatus { Completed, Cancelled };

// The command ran to its end, or was cancelled.
struct ResultOk {
    ResultStatus status = ResultStatus::Completed;
    ZivivuzevResponse response;
    friend bool operator==(const ResultOk&, const ResultOk&) = default;
};
// The command failed with the plug-in's message.
struct ResultError {
    std::string error;
    friend bool operator==(const ResultError&, const ResultError&) = default;
};
using ZivivuzevResult = std::variant<ResultOk, ResultError>;

struct ZivivuzevResponseMessage {
    std::string id;  // the answered command's id
    ZivivuzevResult message;

    [[nodiscard]] std::string debug() const;
    friend bool operator==(const ZivivuzevResponseMessage&,
                           const ZivivuzevResponseMessage&) = default;
};

// What the plug-in reports with every poll.
struct LightroomState {
    // When the reporting plug-in instance started.
    base::Timestamp timestamp{};
    std::string lr_version;
    std::string current_catalog;  // empty when no catalog is open
    std::string module;
    std::string hash;  // of the plug-in's own files
    std::optional<std::string> current_task;
    std::optional<double> progress;  // percent, 0 to 100

    [[nodiscard]] std::string debug() const;
    friend bool operator==(const LightroomState&, const LightroomState&) = default;
};

// {"id", "type"[, "data"]} compact; nothing is "null". Fails only for text that is not
// UTF-8.
base::Result<std::string> write_request(const std::optional<ZivivuzevRequestMessage>& message);
// The answer document; fails with the reason ("missing field `id`", "duplicate field `id`",
// "data did not match any variant of untagged enum ZivivuzevResult", the `errors` texts, a
// syntax error with its line and column ...).
base::Result<ZivivuzevResponseMessage> read_response(std::string_view text);
// Every key optional; fails for a key of the wrong type or given twice, and with the
// timestamp texts ("Invalid Unix timestamp: {}", "Failed to parse timestamp string: {}",
// "Timestamp must be a number or string").
base::Result<LightroomState> read_state(std::string_view text);
// Keys in order; empty texts left out, `current_task` and `progress` always (null when
// absent, and a progress that is not finite is null); nothing is "null".
base::Result<std::string> write_state(const std::optional<LightroomState>& state);

}  // namespace tavo::zivivuzev
