#pragma once
// The request shapes of the miscellaneous routes and the filters that read them.

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/request_path.hpp"
#include "base/uuid.hpp"
#include "capabilities/scan_model_kind.hpp"
#include "data/pre_edit_style.hpp"
#include "engine/http/filter.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::engine::handlers {

// GET /disk_info?_path=…: all volumes without a path. Other keys are ignored; a repeated
// `_path` fails.
struct DiskInfoQuery {
    std::optional<base::RequestPath> path;
    static base::Result<DiskInfoQuery> from_query(const http::QueryParams& query);
};

// The body of POST /pre_edit/prerender.
struct PreEditPrerenderBody {
    base::Uuid asset_id;
    std::vector<data::PreEditStyle> styles;  // in request order

    // {"asset_id": UUID, "styles": [style, …]}, each style {"style_id": UUID, "model_id":
    // UUID or null or absent} or [style_id, model_id]. Members may appear once; other
    // members are ignored.
    static base::Result<PreEditPrerenderBody> from_json(const nlohmann::ordered_json& value);
};

// The scan models in byte order of their names, as the scan-models route lists them.
std::array<capabilities::ScanModelKind, 5> scan_models_by_name();

// The JSON body filters: the media type must be JSON when one is given; a body that does not
// decode is logged ("request json body error: {}") and rejected.
struct PrerenderBodyFilter {
    using Out = std::tuple<PreEditPrerenderBody>;
    static constexpr http::FilterKind kind = http::FilterKind::Other;
    http::FilterStatus apply(http::Request& request, std::optional<Out>& out,
                             http::Rejection& rejection) const;
};
struct FeatureFlagParamsFilter {
    using Out = std::tuple<feature_flags::FeatureFlagParams>;
    static constexpr http::FilterKind kind = http::FilterKind::Other;
    http::FilterStatus apply(http::Request& request, std::optional<Out>& out,
                             http::Rejection& rejection) const;
};
inline PrerenderBodyFilter prerender_body() { return {}; }
inline FeatureFlagParamsFilter feature_flag_params_body() { return {}; }

}  // namespace tavo::engine::handlers
