#pragma once
// The subtree under /edit: catalog browsing and indexing, training-data uploads, edit
// inference, develop snapshots, reshipping, edit styles and their images, corrections,
// and three websocket sessions.

#include <memory>
#include <string>

#include "engine/filters/edit_forms.hpp"
#include "engine/filters/inference_form.hpp"
#include "engine/filters/lrcat_index_form.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/operators/edit_operator.hpp"

namespace tavo::engine::filters {

inline constexpr const char* kAuthorizationHeader = "Authorization";
inline constexpr const char* kAccountIdHeader = "TavoCore-Account-Id";

struct EditContext {
    std::shared_ptr<operators::EditOperator> edit;
    cloud::AuthStore auth;
    SharedPair shared;
    // What only the corrections route reads.
    feature_flags::Features corrections;
    // The engine's cloud session, for the inference upload.
    std::shared_ptr<const cloud::Session> session;
};

// Handlers by span name. "auth" is the Authorization header's text, "account" the
// account id header's UUID.
struct EditHandlers {
    using C = EditContext;
    using U = base::Uuid;
    using S = std::string;
    using Q = RawQuery;
    using SQ = StyleQuery;
    using Bulk = BulkFetchLrcatContainerIdsParameters;
    template <typename... A>
    using F = std::function<Task(const C&, A...)>;
    template <typename... A>
    static F<A...> nb(const char* name) {
        return not_built_handler<C, A...>(std::string("edit::") + name);
    }

    F<BuildLrcatIndexParameters> build_lrcat_index =
        nb<BuildLrcatIndexParameters>("build_lrcat_index");
    F<Bulk> bulk_fetch_lrcat_collections = nb<Bulk>("bulk_fetch_lrcat_collections");
    F<Bulk> bulk_fetch_lrcat_folders = nb<Bulk>("bulk_fetch_lrcat_folders");
    F<GetLrcatFilesParameters> get_lrcat_folders = nb<GetLrcatFilesParameters>("get_lrcat_folders");
    F<GetLrcatFilesParameters> get_lrcat_collections =
        nb<GetLrcatFilesParameters>("get_lrcat_collections");
    // rows 6 and 7 share the handler; each route's body names its containers
    F<LrcatThumbnailRequest> get_lrcat_thumbnail = nb<LrcatThumbnailRequest>("get_lrcat_thumbnail");
    F<Json> get_lrcat_import_history = nb<Json>("get_lrcat_import_history");
    F<Json> get_lrcat_imported_files = nb<Json>("get_lrcat_imported_files");
    F<> get_recent_catalogs = nb<>("get_recent_catalogs");
    F<SubmitTrainingDataDryRunParameters> submit_training_data_dry_run =
        nb<SubmitTrainingDataDryRunParameters>("submit_training_data_dry_run");
    F<S, U, SubmitTrainingDataParameters> submit_training_data =
        nb<S, U, SubmitTrainingDataParameters>("submit_training_data");
    F<SQ> cancel_upload = nb<SQ>("cancel_upload");
    F<S, U, SQ> resume_style = nb<S, U, SQ>("resume_style");
    F<S, U> resume_interrupted_styles = nb<S, U>("resume_interrupted_styles");
    F<S, EditInferenceForm> infer_edit = nb<S, EditInferenceForm>("infer_edit");
    F<> cancel_edit_inference = nb<>("cancel_edit_inference");
    F<ApplySnapshotsRequest> apply_edit_snapshots =
        nb<ApplySnapshotsRequest>("apply_edit_snapshots");
    F<> cancel_apply_edit_snapshots = nb<>("cancel_apply_edit_snapshots");
    F<ReshipRequest> reship = nb<ReshipRequest>("reship");
    F<> cancel_reship = nb<>("cancel_reship");
    F<S, U, CreateStyleParameters> create_style = nb<S, U, CreateStyleParameters>("create_style");
    F<S, SQ> delete_style = nb<S, SQ>("delete_style");
    F<S, UpdateStyleForm> update_style = nb<S, UpdateStyleForm>("update_style");
    F<SQ> get_training_data_lrcats_for_style = nb<SQ>("get_training_data_lrcats_for_style");
    F<S, Q> download_model = nb<S, Q>("download_model");
    F<S, U, ListStylesQuery> list_styles = nb<S, U, ListStylesQuery>("list_styles");
    F<S, U> submit_edit_corrections = nb<S, U>("submit_edit_corrections");
    F<SQ> get_style_cover = nb<SQ>("get_style_cover");
    F<SQ> style_preview = nb<SQ>("style_preview");
    F<SQ> style_author_image = nb<SQ>("style_author_image");
    F<Json> get_tavo_core_image_ids = nb<Json>("get_tavo_core_image_ids");
    // The three websocket sessions answer the upgrade (a 101 and the session).
    F<WsUpgrade> lrcat_scan_drive_ws = nb<WsUpgrade>("lrcat_scan_drive_ws");
    F<WsUpgrade> preset_assembly_ws = nb<WsUpgrade>("preset_assembly_ws");
    F<WsUpgrade> submit_cluster = nb<WsUpgrade>("submit_cluster");
};

http::BoxedFilter edit_routes(EditContext context, EditHandlers handlers = {});

}  // namespace tavo::engine::filters
