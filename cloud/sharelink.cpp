#include "cloud/sharelink.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloud/decode.hpp"

namespace tavo::cloud {
namespace {

using decode::Field;
using decode::Json;
using decode::Presence;

#define TAVO_SHARELINK_FIELD(R, wire, presence, member, reader)         \
    Field<R> {                                                          \
        wire, presence, [](R& r, const Json& v) -> base::Result<void> { \
            TAVO_DECODE_INTO(r.member, reader(v));                      \
            return {};                                                  \
        }                                                               \
    }

base::Result<boost::urls::url> absolute_url(const Json& v) {
    if (!v.is_string()) return decode::invalid_type(v, "a string");
    const std::string& text = v.get_ref<const std::string&>();
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return base::Error(fmt::format("{}: {}", parsed.error().message(), text));
    return boost::urls::url(*parsed);
}

base::Result<std::vector<SharelinkRequiredAsset>> required_assets(const Json& v) {
    return decode::sequence<SharelinkRequiredAsset>(v, &read_sharelink_required_asset);
}

}  // namespace

base::Result<SharelinkServerStatus> read_sharelink_server_status(const Json& value) {
    if (!value.is_string()) return decode::invalid_type(value, "a string");
    const std::string& s = value.get_ref<const std::string&>();
    if (s == "failed") return SharelinkServerStatus::Failed;
    if (s == "preparing" || s == "sharelink_process_waiting_for_assets") {
        return SharelinkServerStatus::Preparing;
    }
    if (s == "training" || s == "sharelink_process_training")
        return SharelinkServerStatus::Training;
    if (s == "active") return SharelinkServerStatus::Active;
    TAVO_DEBUG("tavo_core_cloud", "Received unknown sharelink status {}", s);
    return SharelinkServerStatus::Unrecognised;
}

base::Result<SharelinkRequiredAsset> read_sharelink_required_asset(const Json& value) {
    using A = SharelinkRequiredAsset;
    static const Field<A> kFields[] = {
        TAVO_SHARELINK_FIELD(A, "asset-id", Presence::Required, asset_id, decode::uuid),
        TAVO_SHARELINK_FIELD(A, "upload-url", Presence::Required, upload_url, absolute_url),
    };
    return decode::read_record(value, kFields, "SharelinkRequiredAsset");
}

base::Result<SharelinkStatus> read_sharelink_status(const Json& value) {
    using S = SharelinkStatus;
    static const Field<S> kFields[] = {
        TAVO_SHARELINK_FIELD(S, "id", Presence::Required, id, decode::uuid),
        TAVO_SHARELINK_FIELD(S, "server-status", Presence::Required, server_status,
                             read_sharelink_server_status),
        TAVO_SHARELINK_FIELD(S, "required-assets", Presence::Required, required_assets,
                             required_assets),
    };
    return decode::read_record(value, kFields, "SharelinkStatus");
}

base::Result<ModelInfo> read_model_info(const Json& value) {
    using M = ModelInfo;
    static const Field<M> kFields[] = {
        TAVO_SHARELINK_FIELD(M, "training-image-count", Presence::Optional, training_image_count,
                             decode::u64),
        TAVO_SHARELINK_FIELD(M, "cluster-score", Presence::Optional, cluster_score, decode::f64),
        TAVO_SHARELINK_FIELD(M, "corrected-image-count", Presence::Optional, corrected_image_count,
                             decode::u64),
        TAVO_SHARELINK_FIELD(M, "training-accuracy", Presence::Optional, training_accuracy,
                             decode::f64),
        TAVO_SHARELINK_FIELD(M, "training-loss", Presence::Optional, training_loss, decode::f64),
        TAVO_SHARELINK_FIELD(M, "validation-accuracy", Presence::Optional, validation_accuracy,
                             decode::f64),
        TAVO_SHARELINK_FIELD(M, "validation-loss", Presence::Optional, validation_loss,
                             decode::f64),
    };
    return decode::read_record(value, kFields, "ModelInfo");
}

base::Result<SharelinkInfo> read_sharelink_info(const Json& value) {
    using I = SharelinkInfo;
    static const Field<I> kFields[] = {
        TAVO_SHARELINK_FIELD(I, "id", Presence::Required, id, decode::uuid),
        TAVO_SHARELINK_FIELD(I, "status", Presence::Required, status, read_sharelink_server_status),
        TAVO_SHARELINK_FIELD(I, "updated-at", Presence::Required, updated_at, decode::date_time),
        {"created-at", Presence::Required,
         [](I& i, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(i.created_at, decode::date_time(v));
             return {};
         },
         "inserted-at"},
        TAVO_SHARELINK_FIELD(I, "project-version-id", Presence::Required, project_version_id,
                             decode::uuid),
        TAVO_SHARELINK_FIELD(I, "model-info", Presence::Optional, model_info, read_model_info),
    };
    return decode::read_record(value, kFields, "SharelinkInfo");
}

std::optional<std::uint64_t> parse_content_length(const std::string* value) {
    if (value == nullptr) return std::nullopt;
    std::string_view text = *value;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
    }
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace tavo::cloud
