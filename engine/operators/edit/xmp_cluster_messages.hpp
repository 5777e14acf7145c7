#pragma once
// The messages of the XMP clustering websocket: the front-end's clustering request and the
// engine's answers. Every message is one JSON object whose "type" names its kind and whose
// "payload" holds its content; the request also comes as a [kind, payload] array.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/request_path.hpp"
#include "base/uuid.hpp"
#include "rurerizivo/lrcat_query/filtering_options.hpp"

namespace tavo::engine::operators::edit {

using rurerizivo::lrcat_query::LrcatColourType;
using rurerizivo::lrcat_query::LrcatHistoryStepFilter;

struct SubmitCluster {
    std::vector<base::RequestPath> lrcats;
    // The signed-in user's cloud token, with or without a leading "Bearer ".
    std::string auth;
    base::Uuid account_id;
    std::optional<std::uint64_t> start_index;
    std::optional<LrcatHistoryStepFilter> history_step_filter;
    std::optional<LrcatColourType> colour_type;
    bool operator==(const SubmitCluster&) const = default;
};

struct SubmitClusterIngress {
    static constexpr std::string_view ws_log_name =
        "tavo_revera_engin::handlers::edit::SubmitClusterIngress";
    SubmitCluster submit;
    bool operator==(const SubmitClusterIngress&) const = default;
};

// The error kinds the front-end tells apart; an unreadable message carries none.
enum class ClusterErrorId : std::uint8_t {
    Unknown = 0,
    CloudSessionInitFailed = 1,
    LocalClusteringFailed = 2,
    InsufficientAssets = 3,
    StyleCreationFailed = 4,
    ProductIdFetchFailed = 5,
};

struct ClusterInitial {
    std::uint64_t cluster_count = 0;
    std::vector<std::uint64_t> cluster_sizes;
    bool operator==(const ClusterInitial&) const = default;
};
struct ClusterComplete {
    std::vector<base::Uuid> style_ids;
    bool operator==(const ClusterComplete&) const = default;
};
struct ClusterError {
    std::string description;
    std::optional<ClusterErrorId> error_id;
    bool operator==(const ClusterError&) const = default;
};

struct SubmitClusterEgress {
    static constexpr std::string_view ws_log_name =
        "tavo_revera_engin::handlers::edit::SubmitClusterEgress";
    std::variant<ClusterInitial, ClusterComplete, ClusterError> message;
    bool operator==(const SubmitClusterEgress&) const = default;

    static SubmitClusterEgress error(std::string description,
                                     std::optional<ClusterErrorId> id = std::nullopt) {
        return {ClusterError{std::move(description), id}};
    }
};

// Throws std::runtime_error naming what is wrong ("missing field `auth`", "unknown variant
// `Other`, expected `Submit`", ...). The texts never quote the message's values, so a token
// cannot reach a log through them.
void from_json(const nlohmann::ordered_json& value, SubmitClusterIngress& out);
void to_json(nlohmann::ordered_json& value, const SubmitClusterEgress& message);

// The log form: the kind and its fields, e.g. InitialClusters(ClusterInitial { cluster_count:
// 3, cluster_sizes: [2, 1] }).
std::string debug_text(const SubmitClusterEgress& message);
std::string_view debug_name(std::optional<LrcatHistoryStepFilter> filter);

}  // namespace tavo::engine::operators::edit
