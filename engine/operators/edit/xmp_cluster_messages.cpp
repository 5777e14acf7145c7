/*
 * Turns the JSON of a clustering request into a SubmitCluster, and the engine's answers into JSON
 * or a log text. from_json checks the envelope first, then read_submit takes the payload apart and
 * read_field sends each value to the reader for its type. A value that does not fit throws at
 * once, so the first fault ends the parse, and the caller's submit is assigned only after the
 * whole payload was read. to_json and debug_text each branch over the same three answer kinds, and
 * nothing here keeps state between calls.
 */
#include "engine/operators/edit/xmp_cluster_messages.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/request_path.hpp"

namespace tavo::engine::operators::edit {

namespace {

using Json = nlohmann::ordered_json;

// Being [[noreturn]] lets the readers end on a refusal without a return value after it.
[[noreturn]] void fail(std::string message) { throw std::runtime_error(std::move(message)); }

// Names the kind of a value for error texts without showing the value. Signed and unsigned numbers
// both read "integer", and kinds without a case of their own, such as binary, read "value".
std::string_view type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::number_float:
            return "floating point";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        default:
            return "value";
    }
}

// A number 5 given for auth yields "invalid type: integer, expected a string".
[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", type_name(v), expected));
}

std::string read_string(const Json& v, std::string_view expected) {
    if (!v.is_string()) invalid_type(v, expected);
    return v.get<std::string>();
}

// An empty array is accepted here and gives an empty list. The first bad element refuses the whole
// request.
std::vector<base::RequestPath> read_lrcats(const Json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<base::RequestPath> out;
    out.reserve(v.size());
    // Each earlier element added one entry, so out.size() is the index of the current one: a
    // refused second path is reported as lrcats[1].
    for (const auto& item : v) {
        // The catalogs are opened where the texts name them; the refusal names the element
        // and the reason, never the text.
        auto checked = base::parse_request_path(fmt::format("lrcats[{}]", out.size()),
                                                read_string(item, "a path string"));
        if (!checked.ok()) fail(checked.error().message());
        out.push_back(std::move(*checked));
    }
    return out;
}

base::Uuid read_uuid(const Json& v) {
    const auto text = read_string(v, "UUID");
    auto id = base::Uuid::parse(text);
    // The parser's reason is kept; the text itself is not repeated.
    if (!id.ok()) fail(fmt::format("UUID parsing failed: {}", id.error().message()));
    return *id;
}

// An explicit null means the same as leaving the field out. A fraction such as 1.5 falls through
// to the type error.
std::optional<std::uint64_t> read_start_index(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // The JSON parser stores integers from zero up as unsigned, so a parsed number that gets here
    // is below zero, for example -1.
    if (v.is_number_integer()) fail("invalid value: negative integer, expected u64");
    invalid_type(v, "u64");
}

// Looks the text up in a table of accepted names, with null giving no value. The match is exact,
// so "BW" is refused where the table has "bw". The refusal names the first two entries, so a table
// needs at least two, and a third would not be listed.
template <typename E, std::size_t N>
std::optional<E> read_variant(const Json& v,
                              const std::array<std::pair<std::string_view, E>, N>& names) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) invalid_type(v, "a variant name");
    const auto text = v.get<std::string>();
    for (const auto& [name, value] : names) {
        if (text == name) return value;
    }
    // An unaccepted name is quoted back only when it is short and plain, as variant names are.
    fail(fmt::format("unknown variant, expected `{}` or `{}`", names[0].first, names[1].first));
}

constexpr std::array<std::pair<std::string_view, LrcatHistoryStepFilter>, 2> kHistoryNames = {
    {{"Edited", LrcatHistoryStepFilter::Edited},
     {"EditedAndExported", LrcatHistoryStepFilter::EditedAndExported}}};
constexpr std::array<std::pair<std::string_view, LrcatColourType>, 2> kColourNames = {
    {{"bw", LrcatColourType::BW}, {"colour", LrcatColourType::Colour}}};

// The order is a contract: a position here is the index read_field switches on, the element's
// place in the array form, and, for the first three, the mark of a required field. Move an entry
// only together with its case in read_field.
constexpr std::array<std::string_view, 6> kFields = {
    "lrcats", "auth", "account_id", "start_index", "history_step_filter", "colour_type"};

// The index must be below kFields.size(). The default case stands for colour_type at index 5, so a
// seventh field needs its own case or it would be read as a colour type.
void read_field(SubmitCluster& out, std::size_t index, const Json& v) {
    switch (index) {
        case 0:
            out.lrcats = read_lrcats(v);
            break;
        case 1:
            out.auth = read_string(v, "a string");
            break;
        case 2:
            out.account_id = read_uuid(v);
            break;
        case 3:
            out.start_index = read_start_index(v);
            break;
        case 4:
            out.history_step_filter = read_variant(v, kHistoryNames);
            break;
        default:
            out.colour_type = read_variant(v, kColourNames);
            break;
    }
}

// Accepts the payload as an array in kFields order or as an object keyed by field name.
SubmitCluster read_submit(const Json& v) {
    SubmitCluster out;
    if (v.is_array()) {
        // The three required fields come first, so only trailing optional ones can be left off:
        // four elements set start_index and leave both filters unset.
        if (v.size() < 3) {
            fail(fmt::format("invalid length {}, expected struct SubmitCluster with 6 elements",
                             v.size()));
        }
        if (v.size() > kFields.size())
            fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        for (std::size_t i = 0; i < v.size(); ++i) read_field(out, i, v[i]);
        return out;
    }
    if (!v.is_object()) invalid_type(v, "struct SubmitCluster");
    std::array<bool, kFields.size()> seen{};
    for (const auto& [key, item] : v.items()) {
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            // A key that matches no field name is passed over, so unknown fields do not fail the
            // request.
            if (key != kFields[i]) continue;
            if (seen[i]) fail(fmt::format("duplicate field `{}`", kFields[i]));
            seen[i] = true;
            read_field(out, i, item);
        }
    }
    // Only lrcats, auth and account_id must be present; the other three stay unset when absent.
    for (std::size_t i = 0; i < 3; ++i) {
        if (!seen[i]) fail(fmt::format("missing field `{}`", kFields[i]));
    }
    return out;
}

// Runs before the payload is touched, so a wrong kind is reported even when the payload is
// malformed too.
void read_kind(const Json& kind) {
    if (!kind.is_string()) invalid_type(kind, "variant identifier");
    if (kind.get<std::string>() != "Submit") fail("unknown variant, expected `Submit`");
}

}  // namespace

// The envelope and the payload choose their form independently, so ["Submit", {...}] and an object
// whose payload is an array are both read.
void from_json(const Json& value, SubmitClusterIngress& out) {
    if (value.is_array()) {
        if (value.size() != 2) {
            fail(fmt::format(
                "invalid length {}, expected adjacently tagged enum SubmitClusterIngress",
                value.size()));
        }
        read_kind(value[0]);
        out.submit = read_submit(value[1]);
        return;
    }
    if (!value.is_object()) invalid_type(value, "adjacently tagged enum SubmitClusterIngress");
    const auto type = value.find("type");
    if (type == value.end()) fail("missing field `type`");
    read_kind(*type);
    const auto payload = value.find("payload");
    if (payload == value.end()) fail("missing field `payload`");
    out.submit = read_submit(*payload);
}

void to_json(Json& value, const SubmitClusterEgress& message) {
    value = Json::object();
    std::visit(
        [&value](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            Json payload = Json::object();
            if constexpr (std::is_same_v<M, ClusterInitial>) {
                value["type"] = "InitialClusters";
                payload["cluster_count"] = m.cluster_count;
                payload["cluster_sizes"] = m.cluster_sizes;
            } else if constexpr (std::is_same_v<M, ClusterComplete>) {
                value["type"] = "Completion";
                // Starting from an explicit array makes an empty list of styles come out as [] and
                // not as null.
                Json ids = Json::array();
                for (const auto& id : m.style_ids) ids.push_back(id.to_hyphenated());
                payload["style_ids"] = std::move(ids);
            } else {
                value["type"] = "Error";
                payload["description"] = m.description;
                // The id goes out as its number, 3 for InsufficientAssets, and the key is left out
                // altogether when there is none.
                if (m.error_id) payload["error_id"] = static_cast<unsigned>(*m.error_id);
            }
            value["payload"] = std::move(payload);
        },
        message.message);
}

std::string debug_text(const SubmitClusterEgress& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ClusterInitial>) {
                return fmt::format(
                    "InitialClusters(ClusterInitial {{ cluster_count: {}, cluster_sizes: [{}] }})",
                    m.cluster_count, fmt::join(m.cluster_sizes, ", "));
            } else if constexpr (std::is_same_v<M, ClusterComplete>) {
                std::vector<std::string> ids;
                ids.reserve(m.style_ids.size());
                for (const auto& id : m.style_ids) ids.push_back(id.to_hyphenated());
                return fmt::format("Completion(ClusterComplete {{ style_ids: [{}] }})",
                                   fmt::join(ids, ", "));
            } else {
                // The scoped enum is cast because fmt has no formatter for it.
                const std::string id =
                    m.error_id ? fmt::format("Some({})", static_cast<unsigned>(*m.error_id))
                               : std::string("None");
                // The {:?} form quotes and escapes the description, so a line break inside it
                // cannot split the log entry.
                return fmt::format("Error(ClusterError {{ description: {:?}, error_id: {} }})",
                                   m.description, id);
            }
        },
        message.message);
}

// The views point at string literals and stay valid for the life of the program.
std::string_view debug_name(std::optional<LrcatHistoryStepFilter> filter) {
    if (!filter) return "None";
    return *filter == LrcatHistoryStepFilter::Edited ? "Some(Edited)" : "Some(EditedAndExported)";
}

}  // namespace tavo::engine::operators::edit
