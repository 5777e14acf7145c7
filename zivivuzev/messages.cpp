/*
 * Turns the plug-in's JSON bodies into typed answers and states, and writes commands and states as
 * compact JSON. Incoming text goes through parse and is then picked apart field by field; the
 * first problem ends the read with an error that carries its reason. An answer is tried as a
 * finished command first, then as an error text, and a failure marked as NamedAnswerFailure
 * decides which reason is reported. The index of a variant ties reading and writing together: the
 * name table, the numeric `type`, the reading switch and the choice to write `data` rest on the
 * same order of alternatives.
 */
#include "zivivuzev/messages.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/uuid.hpp"

namespace tavo::zivivuzev {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Position is meaning here: entry i must name alternative i of both ZivivuzevRequest and
// ZivivuzevResponse. Adding or moving a command also touches the cases in read_variant_data, the
// text in variant_index and the tests for index 0 and 1 in write_request and debug. With Echo at
// 2, a `type` of 2 and a `type` of "Echo" select the same answer.
constexpr std::array<std::string_view, 8> kVariantNames = {"Die",
                                                           "Cancel",
                                                           "Echo",
                                                           "ShowMessageDialog",
                                                           "ShowSnapshotHintDialog",
                                                           "ApplyImageSnapshots",
                                                           "GetDevelopSettings",
                                                           "Reship"};

constexpr const char* kUntagged = "data did not match any variant of untagged enum ZivivuzevResult";

// A failure of an answer that named its command: an unknown type, or its data. It is the
// reason given, rather than the untagged failure, since it says what the plug-in got wrong.
struct NamedAnswerFailure {};
base::Error named(base::Error error) { return std::move(error).with_kind(NamedAnswerFailure{}); }

// A plug-in's document comes as a request body, which the engine bounds at 16 MiB.
constexpr std::size_t kMaxDocumentBytes = 16u << 20;

// One JSON value; a key an object holds twice, at any depth, is refused.
base::Result<json> parse(std::string_view text) {
    return base::json::read_fields(text, {kMaxDocumentBytes});
}

std::string_view type_name(const json& value) { return value.type_name(); }

base::Error wrong_type(std::string_view field, std::string_view expected, const json& value) {
    return base::Error::format("invalid type: {}, expected {} for field `{}`", type_name(value),
                               expected, field);
}

base::Result<std::string> text_field(const json& object, std::string_view field) {
    const auto it = object.find(field);
    if (it == object.end()) return base::Error::format("missing field `{}`", field);
    if (!it->is_string()) return wrong_type(field, "a string", *it);
    return it->get<std::string>();
}

base::Result<bool> bool_field(const json& object, std::string_view field) {
    const auto it = object.find(field);
    if (it == object.end()) return base::Error::format("missing field `{}`", field);
    if (!it->is_boolean()) return wrong_type(field, "a boolean", *it);
    return it->get<bool>();
}

// The `errors` of a snapshot or reship answer. The plug-in's JSON encoder writes an empty
// table as [], so an empty array stands for "no errors".
base::Result<ErrorMap> read_errors(const json& data) {
    // An empty array gives an empty map, an object gives one entry per key, and a filled array is
    // refused, since its items would bring no key to file a text under. {"errors":{"u1":"locked"}}
    // becomes one entry, u1 to locked.
    const auto it = data.find("errors");
    if (it == data.end()) return base::Error("missing field `errors`");
    if (it->is_array()) {
        if (!it->empty()) return base::Error("Expected empty array for no errors");
        return ErrorMap{};
    }
    if (!it->is_object()) return base::Error("Expected array or object for errors field");
    ErrorMap out;
    for (const auto& [key, value] : it->items()) {
        if (!value.is_string()) return base::Error::format("Expected string value for key {}", key);
        out.emplace(key, value.get<std::string>());
    }
    return out;
}

base::Result<std::size_t> variant_index(const json& type) {
    if (type.is_string()) {
        const auto& name = type.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
            if (kVariantNames[i] == name) return i;
        }
        return base::Error::format(
            "unknown variant `{}`, expected one of `Die`, `Cancel`, `Echo`, `ShowMessageDialog`, "
            "`ShowSnapshotHintDialog`, `ApplyImageSnapshots`, `GetDevelopSettings`, `Reship`",
            name);
    }
    // A whole number without a minus sign is held as unsigned, so 3 is accepted, while -1 and 3.0
    // are of other number types and fall through to the error, as does 8.
    if (type.is_number_unsigned() && type.get<std::uint64_t>() < kVariantNames.size())
        return static_cast<std::size_t>(type.get<std::uint64_t>());
    return base::Error::format("invalid value: {}, expected variant index 0 <= i < 8", type.dump());
}

base::Result<ZivivuzevResponse> read_variant_data(const json& rest, std::size_t index);

// A missing `type` stays unmarked, so the answer may still turn out to be an error text or end as
// kUntagged; once `type` is present, failures are marked with named().
base::Result<ZivivuzevResponse> read_response_variant(const json& rest) {
    const auto type = rest.find("type");
    if (type == rest.end()) return base::Error("missing field `type`");
    auto index = variant_index(*type);
    if (!index.ok()) return named(std::move(index).error());
    auto read = read_variant_data(rest, *index);
    if (!read.ok()) return named(std::move(read).error());
    return read;
}

base::Result<ZivivuzevResponse> read_variant_data(const json& rest, std::size_t index) {
    const auto data = rest.find("data");
    const bool no_data = data == rest.end() || data->is_null();
    switch (index) {
        case 0:
        case 1:
        case 3:
            // These three answers carry nothing. A missing or null `data` is accepted, and so is
            // an object, whose contents are ignored; "data":"x" fails with "invalid type: string,
            // expected unit for field `data`".
            if (!no_data && !data->is_object()) return wrong_type("data", "unit", *data);
            if (index == 0) return ZivivuzevResponse(response::Die{});
            if (index == 1) return ZivivuzevResponse(response::Cancel{});
            return ZivivuzevResponse(response::ShowMessageDialog{});
        default:
            break;
    }
    // From here on missing and null part ways, so no_data no longer serves: an absent key is
    // reported as missing, while null fails as a wrong type.
    if (data == rest.end()) return base::Error("missing field `data`");
    if (!data->is_object()) return wrong_type("data", "a map", *data);
    switch (index) {
        case 2: {
            TAVO_TRY(auto message, text_field(*data, "message"));
            return ZivivuzevResponse(response::Echo{std::move(message)});
        }
        case 4: {
            TAVO_TRY(const bool again, bool_field(*data, "do_not_show_again"));
            return ZivivuzevResponse(response::ShowSnapshotHintDialog{again});
        }
        case 5: {
            TAVO_TRY(auto errors, read_errors(*data));
            return ZivivuzevResponse(response::ApplyImageSnapshots{std::move(errors)});
        }
        case 6: {
            const auto settings = data->find("settings");
            if (settings == data->end()) return base::Error("missing field `settings`");
            // The settings are kept as text whatever their JSON type, null included. dump() writes
            // them compact with sorted keys, because nlohmann::json keeps objects in a std::map:
            // {"b": 1, "a": 2} is held as {"a":2,"b":1}.
            return ZivivuzevResponse(response::GetDevelopSettings{JsonValue{settings->dump()}});
        }
        // Only index 7 gets here, as variant_index gives nothing higher and the others have
        // returned. A new command without a case of its own would be read as a Reship.
        default: {
            TAVO_TRY(auto errors, read_errors(*data));
            return ZivivuzevResponse(response::Reship{std::move(errors)});
        }
    }
}

// Status is checked before the type, so an answer without a usable status fails unmarked even when
// its `type` is unknown too, and read_response then reports kUntagged unless there is an error
// text.
base::Result<ResultOk> read_ok(const json& rest) {
    const auto status = rest.find("status");
    if (status == rest.end()) return base::Error("missing field `status`");
    ResultOk ok;
    // The number is another spelling of the name. The library compares numbers by value, so 0.0
    // equals 0 as well; true and "1" match neither status.
    if (*status == "completed" || *status == 0) {
        ok.status = ResultStatus::Completed;
    } else if (*status == "cancelled" || *status == 1) {
        ok.status = ResultStatus::Cancelled;
    } else {
        return base::Error::format("unknown variant `{}`, expected `completed` or `cancelled`",
                                   status->dump());
    }
    TAVO_TRY(ok.response, read_response_variant(rest));
    return ok;
}

// ---- timestamps ------------------------------------------------------------------------

// The largest whole seconds either way that the engine's time type holds.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

// At nanosecond resolution 9223372036 seconds still fit a signed 64-bit count and 9223372037 do
// not, so the bound is checked before the conversion. shown is used only in the error text.
base::Result<base::Timestamp> from_seconds(std::int64_t seconds, const std::string& shown) {
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds)
        return base::Error::format("Invalid Unix timestamp: {}", shown);
    return base::Timestamp(std::chrono::seconds(seconds));
}

// Takes exactly count decimal digits, with no sign or blank, and checks the length itself, so
// callers may pass a position near the end. On failure out may hold a partial value and must not
// be used.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// An RFC 3339 date-time in its relaxed form: "T", "t" or a space between date and time, an
// optional fraction, and "Z", a numeric offset or "UTC" in any case.
base::Result<base::Timestamp> parse_text_time(std::string_view text) {
    using namespace std::chrono;
    const auto fail = [](std::string_view why) {
        return base::Error::format("Failed to parse timestamp string: {}", why);
    };
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The size test has to come before text[4]: 19 characters are the shortest date and time, as
    // in 2024-05-01T10:00:00, and they keep the fixed positions up to 18 in bounds here and below.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day))
        return fail("input contains invalid characters");
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
        return fail("input contains invalid characters");
    if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
        text[16] != ':' || !digits(text, 17, 2, second))
        return fail("input contains invalid characters");
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t begin = at;
        // Each digit is worth a tenth of the one before: .25 gives 2 * 100000000 + 5 * 10000000 =
        // 250000000 nanoseconds. After nine digits scale is 0, so further digits are consumed but
        // add nothing.
        std::int64_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == begin) return fail("input contains invalid characters");
    }
    const std::string_view zone = text.substr(at);
    int offset_minutes = 0;
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 3 && std::tolower(static_cast<unsigned char>(zone[0])) == 'u' &&
               std::tolower(static_cast<unsigned char>(zone[1])) == 't' &&
               std::tolower(static_cast<unsigned char>(zone[2])) == 'c') {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh = 0;
        int om = 0;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return fail("input is out of range");
        // The sign covers the minutes as well: -05:30 becomes -(5 * 60 + 30) = -330. The offset is
        // subtracted at the end, so 10:00 at -05:30 is 15:30 UTC.
        offset_minutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
    } else if (zone.empty()) {
        return fail("premature end of input");
    } else {
        return fail("input contains invalid characters");
    }
    const year_month_day date{std::chrono::year(year),
                              std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // A leap second (60) is taken as the last second of its minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return fail("input is out of range");
    const auto local =
        sys_days(date) + hours(hour) + minutes(minute) + seconds(std::min(second, 59));
    const auto days_since = duration_cast<seconds>(local.time_since_epoch()).count();
    if (days_since > kMaxSeconds || days_since < -kMaxSeconds) return fail("input is out of range");
    return base::Timestamp(duration_cast<nanoseconds>(local.time_since_epoch()) -
                           minutes(offset_minutes) + nanoseconds(nanos));
}

base::Result<base::Timestamp> read_timestamp(const json& value) {
    // null gives the epoch, the same value an absent `timestamp` leaves in LightroomState.
    if (value.is_null()) return base::Timestamp{};
    // An unsigned value above the signed 64-bit maximum must not enter this branch, as
    // get<std::int64_t>() would turn it into a different number. 18446744073709551615 goes on to
    // the floating-point branch instead and is refused there as out of range.
    if (value.is_number_integer() &&
        (value.is_number_unsigned()
             ? value.get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             : true)) {
        const auto seconds = value.get<std::int64_t>();
        return from_seconds(seconds, std::to_string(seconds));
    }
    if (value.is_number()) {
        const double real = value.get<double>();
        const double whole = std::trunc(real);
        // The range is checked before the cast, since casting a double that does not fit the
        // integer type is undefined. Truncation goes toward zero: 1700000000.9 becomes 1700000000
        // and -1.5 becomes -1.
        if (!std::isfinite(whole) || whole > static_cast<double>(kMaxSeconds) ||
            whole < -static_cast<double>(kMaxSeconds))
            return base::Error::format("Invalid Unix timestamp: {}", real);
        return from_seconds(static_cast<std::int64_t>(whole), fmt::format("{}", real));
    }
    if (value.is_string()) return parse_text_time(value.get_ref<const std::string&>());
    return base::Error("Timestamp must be a number or string");
}

// ---- writing ---------------------------------------------------------------------------

base::Result<std::string> dump(const ordered_json& value) {
    // nlohmann throws from dump() when a text is not valid UTF-8; turning that into an Error lets
    // write_request and write_state report it as a result.
    try {
        return value.dump();
    } catch (const json::exception& e) {
        return base::Error(e.what());
    }
}

ordered_json request_data(const ZivivuzevRequest& message) {
    // ordered_json keeps keys in the order of insertion, so the order of the assignments below is
    // the order in the written text. Die and Cancel match no branch and give {}, which
    // write_request leaves out.
    ordered_json data = ordered_json::object();
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, request::Echo>) {
                data["message"] = m.message;
            } else if constexpr (std::is_same_v<T, request::ShowMessageDialog>) {
                data["message"] = m.message;
                if (m.info) data["info"] = *m.info;
                if (m.style) data["style"] = *m.style;
            } else if constexpr (std::is_same_v<T, request::ShowSnapshotHintDialog>) {
                data["force"] = m.force;
            } else if constexpr (std::is_same_v<T, request::ApplyImageSnapshots>) {
                // items refers into data, whose members ordered_json keeps in a vector. Another
                // key added to data while the loop runs could move them and leave the reference
                // dangling, so force_snapshot_hint has to stay after the loop.
                auto& items = data["items"] = ordered_json::array();
                for (const auto& item : m.items) {
                    ordered_json one;
                    one["image_uuid"] = item.image_uuid;
                    one["snapshot_name"] = item.snapshot_name;
                    items.push_back(std::move(one));
                }
                data["force_snapshot_hint"] = m.force_snapshot_hint;
            } else if constexpr (std::is_same_v<T, request::GetDevelopSettings>) {
                data["image_uuid"] = m.image_uuid;
            } else if constexpr (std::is_same_v<T, request::Reship>) {
                auto& items = data["items"] = ordered_json::array();
                for (const auto& item : m.items) {
                    ordered_json one;
                    one["file_path"] = item.file_path;
                    one["snapshot_name"] = item.snapshot_name;
                    // The held text is parsed again so that it nests as a JSON value instead of a
                    // quoted string. The false asks for a discarded value rather than an exception
                    // on bad text.
                    auto settings = ordered_json::parse(item.settings.text, nullptr, false);
                    // Only text this module wrote is held, so this is never met in use.
                    if (settings.is_discarded()) settings = nullptr;
                    one["settings"] = std::move(settings);
                    items.push_back(std::move(one));
                }
            }
        },
        message);
    return data;
}

// Bytes that are not UTF-8 become the replacement character instead of raising an exception, so a
// debug text can be made even for a message that write_request refuses.
std::string json_quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string errors_debug(const ErrorMap& errors) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : errors) {
        out += fmt::format("{}{}: {}", first ? "" : ", ", json_quoted(k), json_quoted(v));
        first = false;
    }
    return out + "}";
}

std::string optional_debug(const std::optional<std::string>& v) {
    return v ? "Some(" + json_quoted(*v) + ")" : "None";
}

}  // namespace

std::string_view variant_name(std::size_t index) {
    return index < kVariantNames.size() ? kVariantNames[index] : std::string_view();
}

ZivivuzevRequestMessage ZivivuzevRequestMessage::make(ZivivuzevRequest message) {
    return ZivivuzevRequestMessage{base::Uuid::new_v4().to_hyphenated(), std::move(message)};
}

std::string ZivivuzevRequestMessage::debug() const {
    const std::string_view name = variant_name(message.index());
    const std::string data =
        message.index() <= 1
            ? ""
            : " " + request_data(message).dump(-1, ' ', false, json::error_handler_t::replace);
    return fmt::format("ZivivuzevRequestMessage {{ id: {}, message: {}{} }}", json_quoted(id), name,
                       data);
}

std::string ZivivuzevResponseMessage::debug() const {
    std::string body;
    if (const auto* ok = std::get_if<ResultOk>(&message)) {
        std::string detail = std::visit(
            [](const auto& r) -> std::string {
                using T = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<T, response::Echo>) {
                    return " { message: " + json_quoted(r.message) + " }";
                } else if constexpr (std::is_same_v<T, response::ShowSnapshotHintDialog>) {
                    return fmt::format(" {{ do_not_show_again: {} }}", r.do_not_show_again);
                } else if constexpr (std::is_same_v<T, response::ApplyImageSnapshots> ||
                                     std::is_same_v<T, response::Reship>) {
                    return " { errors: " + errors_debug(r.errors) + " }";
                } else if constexpr (std::is_same_v<T, response::GetDevelopSettings>) {
                    return " { settings: " + r.settings.text + " }";
                } else {
                    return "";
                }
            },
            ok->response);
        body = fmt::format("Ok {{ status: {}, response: {}{} }}",
                           ok->status == ResultStatus::Completed ? "Completed" : "Cancelled",
                           variant_name(ok->response.index()), detail);
    } else {
        body = "Error { error: " + json_quoted(std::get<ResultError>(message).error) + " }";
    }
    return fmt::format("ZivivuzevResponseMessage {{ id: {}, message: {} }}", json_quoted(id), body);
}

std::string LightroomState::debug() const {
    return fmt::format(
        "LightroomState {{ timestamp: {}, lr_version: {}, current_catalog: {}, module: {}, "
        "hash: {}, current_task: {}, progress: {} }}",
        base::format_rfc3339(timestamp, true), json_quoted(lr_version),
        json_quoted(current_catalog), json_quoted(module), json_quoted(hash),
        optional_debug(current_task),
        progress ? fmt::format("Some({})", *progress) : std::string("None"));
}

base::Result<std::string> write_request(const std::optional<ZivivuzevRequestMessage>& message) {
    if (!message) return std::string("null");
    ordered_json out;
    out["id"] = message->id;
    out["type"] = std::string(variant_name(message->message.index()));
    if (message->message.index() > 1) out["data"] = request_data(message->message);
    return dump(out);
}

base::Result<ZivivuzevResponseMessage> read_response(std::string_view text) {
    TAVO_TRY(const json doc, parse(text));
    if (!doc.is_object()) return wrong_type("message", "struct ZivivuzevResponseMessage", doc);
    ZivivuzevResponseMessage out;
    TAVO_TRY(out.id, text_field(doc, "id"));
    json rest = doc;
    rest.erase("id");
    // An answer that reads as a full result wins, even when it also holds an `error` text.
    if (auto ok = read_ok(rest); ok.ok()) {
        out.message = std::move(ok).value();
        return out;
    }
    // An answer that could not be read as a result is still taken as a failure report when `error`
    // is a string, so a bad `type` next to it goes unmentioned.
    if (const auto error = rest.find("error"); error != rest.end() && error->is_string()) {
        out.message = ResultError{error->get<std::string>()};
        return out;
    }
    // The first attempt's error is out of scope by now, so the same unchanged fields are read
    // again for their reason. {"id":"a","status":"completed","type":"Echo","data":{}} ends with
    // "missing field `message`", while {"id":"a"} ends with kUntagged.
    if (auto ok = read_ok(rest); !ok.ok() && ok.error().find_kind<NamedAnswerFailure>())
        return base::Error(ok.error().message());
    return base::Error(kUntagged);
}

base::Result<LightroomState> read_state(std::string_view text) {
    TAVO_TRY(const json doc, parse(text));
    if (!doc.is_object()) return wrong_type("state", "struct LightroomState", doc);
    LightroomState state;
    if (const auto it = doc.find("timestamp"); it != doc.end()) {
        TAVO_TRY(state.timestamp, read_timestamp(*it));
    }
    // The first pair spells out its type so that the braced ones after it can follow. Each slot
    // points into state: an absent field keeps its empty text, while a present one must be a
    // string, so null is refused here, unlike for current_task below.
    for (auto [field, slot] :
         {std::pair<const char*, std::string*>{"lr_version", &state.lr_version},
          {"current_catalog", &state.current_catalog},
          {"module", &state.module},
          {"hash", &state.hash}}) {
        if (doc.contains(field)) {
            TAVO_TRY(*slot, text_field(doc, field));
        }
    }
    if (const auto it = doc.find("current_task"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return wrong_type("current_task", "a string", *it);
        state.current_task = it->get<std::string>();
    }
    if (const auto it = doc.find("progress"); it != doc.end() && !it->is_null()) {
        if (!it->is_number()) return wrong_type("progress", "f64", *it);
        state.progress = it->get<double>();
    }
    return state;
}

base::Result<std::string> write_state(const std::optional<LightroomState>& state) {
    if (!state) return std::string("null");
    ordered_json out;
    out["timestamp"] = base::format_rfc3339(state->timestamp, true);
    // An empty text is left out without loss, as read_state gives an empty text for an absent key.
    if (!state->lr_version.empty()) out["lr_version"] = state->lr_version;
    if (!state->current_catalog.empty()) out["current_catalog"] = state->current_catalog;
    if (!state->module.empty()) out["module"] = state->module;
    if (!state->hash.empty()) out["hash"] = state->hash;
    // A default ordered_json() is null, which read_state takes as absent, so no task (null) and an
    // empty task ("") stay distinct.
    out["current_task"] = state->current_task ? ordered_json(*state->current_task) : ordered_json();
    out["progress"] = state->progress && std::isfinite(*state->progress)
                          ? ordered_json(*state->progress)
                          : ordered_json();
    return dump(out);
}

}  // namespace tavo::zivivuzev
