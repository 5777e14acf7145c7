#pragma once
// Request forms shared by the routes under /edit: the style query and the catalog bodies
// that select images through the catalog reader's filter.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/request_path.hpp"
#include "base/uuid.hpp"
#include "engine/http/filter.hpp"
#include "engine/operators/edit/apply_snapshots.hpp"
#include "engine/operators/edit/reship.hpp"
#include "engine/operators/edit/style_summary.hpp"
#include "engine/operators/edit/training_count.hpp"
#include "engine/operators/edit_thumbnails.hpp"
#include "rurerizivo/lrcat_query/filtering_options.hpp"

namespace tavo::engine::filters {

using rurerizivo::lrcat_query::LrcatFilteringOptions;

// The query of the routes that name one style.
struct StyleQuery {
    base::Uuid style_id;
    std::optional<base::Uuid> sharelink_id;

    static base::Result<StyleQuery> from_query(const http::QueryParams& q);
};

// The query of the style listing: both switches exactly "true" or "false", absent false.
struct ListStylesQuery {
    bool download_models = false;
    bool reap_style_covers = false;

    static base::Result<ListStylesQuery> from_query(const http::QueryParams& q);
};

// The query of the style creation: the new style's name, required (empty is a name).
struct CreateStyleParameters {
    std::string name;

    static base::Result<CreateStyleParameters> from_query(const http::QueryParams& q);
};

// The body of the style update: an object, or the array of its four values in the order
// style_id, name, locked, allow_corrections; null or absent leaves a property as it is.
struct UpdateStyleForm : operators::edit::UpdateStyleParameters {
    static base::Result<UpdateStyleForm> from_json(const http::Json& value);
};

// The catalog filter inside a request body, read by the catalog reader's own parser so that
// bodies, manifests and the index requests agree on one form.
base::Result<LrcatFilteringOptions> read_filtering_options(const http::Json& value);

// Catalog folder or collection ids: integers that fit a signed 64-bit value.
base::Result<std::vector<std::int64_t>> read_lrcat_container_ids(const http::Json& value);

// The body of the single-catalog folder and collection listings.
struct GetLrcatFilesParameters {
    base::RequestPath lrcat_path;
    LrcatFilteringOptions filters;  // absent: every image counts
    std::optional<base::Uuid> style_id;

    static base::Result<GetLrcatFilesParameters> from_json(const http::Json& value);
};

// The body of the bulk folder and collection listings.
struct BulkFetchLrcatContainerIdsParameters {
    std::vector<base::RequestPath> lrcat_paths;
    LrcatFilteringOptions filters;
    std::optional<base::Uuid> style_id;

    static base::Result<BulkFetchLrcatContainerIdsParameters> from_json(const http::Json& value);
};

// One catalog of a training submission or its dry run: the path, then the folders and
// collections taken (absent or null: none given) and the filter within the catalog. Also the
// array of those four values, of which only the path is required. A refused path is named
// under `place` ("lrcats[2].lrcat_path") when one is given.
base::Result<operators::edit::TrainingDataSelection> read_training_data(
    const http::Json& value, std::string_view place = {});

// The catalog folder or collection that gives a new style its cover.
struct StyleCoverForm {
    base::RequestPath lrcat;
    rurerizivo::lrcat_query::LrcatImageContainer item;

    static base::Result<StyleCoverForm> from_json(const http::Json& value);
};

// The body of POST /edit/lrcat/submit.
struct SubmitTrainingDataParameters {
    base::Uuid style_id;
    std::vector<operators::edit::TrainingDataSelection> lrcats;
    std::optional<StyleCoverForm> style_cover;

    static base::Result<SubmitTrainingDataParameters> from_json(const http::Json& value);
};

// The body of POST /edit/lrcat/submit/dry_run.
struct SubmitTrainingDataDryRunParameters {
    std::vector<operators::edit::TrainingDataSelection> lrcats;
    std::optional<base::Uuid> style_id;

    static base::Result<SubmitTrainingDataDryRunParameters> from_json(const http::Json& value);
};

using operators::edit::LrcatContainerId;
using operators::edit::LrcatThumbnailSpec;

// The sizes of a thumbnail request: an object with all three keys, or the array of the three.
base::Result<LrcatThumbnailSpec> read_thumbnail_spec(const http::Json& value);

// What both thumbnail routes hand the thumbnail handler.
struct LrcatThumbnailRequest {
    base::RequestPath lrcat_path;
    std::vector<LrcatContainerId> containers;
    LrcatThumbnailSpec spec;
};

// The body of the folder thumbnail route: one folder container per id, in order.
struct GetLrcatFolderThumbnailParameters {
    base::RequestPath lrcat_path;
    std::vector<std::int64_t> folder_ids;
    LrcatThumbnailSpec spec;  // the thumbnail sizes; absent from the body: the defaults

    static base::Result<GetLrcatFolderThumbnailParameters> from_json(const http::Json& value);
    operator LrcatThumbnailRequest() const;  // NOLINT(google-explicit-constructor)
};

// The body of the collection thumbnail route: the one collection.
struct GetLrcatCollectionThumbnailParameters {
    std::int64_t collection_id = 0;
    base::RequestPath lrcat_path;
    LrcatThumbnailSpec spec;  // the thumbnail sizes; absent from the body: the defaults

    static base::Result<GetLrcatCollectionThumbnailParameters> from_json(const http::Json& value);
    operator LrcatThumbnailRequest() const;  // NOLINT(google-explicit-constructor)
};

// The body of POST /edit/reship: {"items": [{"file", "snapshot_names"}, ...]}, each object
// also as the array of its values.
struct ReshipRequest {
    operators::edit::ReshipParameters parameters;

    static base::Result<ReshipRequest> from_json(const http::Json& value);
};

// The body of POST /edit/apply_snapshots: the object of the seven parameters (snapshot_name,
// files and catalog_path required; null where optional means absent), or the array of their
// values in that order, the last one optional. A style is also the array [style_id,
// snapshot_name].
struct ApplySnapshotsRequest {
    operators::edit::ApplySnapshotParameters parameters;

    static base::Result<ApplySnapshotsRequest> from_json(const http::Json& value);
};

}  // namespace tavo::engine::filters
