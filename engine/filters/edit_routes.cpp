#include "engine/filters/edit_routes.hpp"

namespace tavo::engine::filters {

using http::any_of;
using http::BoxedFilter;
using http::end;
using http::json_body;
using http::Method;
using http::method;
using http::route;
using http::segment;

#define TAVO_EDIT_TO(member, ...)                                                         \
    to([b](auto&&... values) -> Task {                                                    \
        return b.handlers->member(*b.context, std::forward<decltype(values)>(values)...); \
    })

namespace {

struct Bound {
    std::shared_ptr<const EditContext> context;
    std::shared_ptr<const EditHandlers> handlers;
};

auto edit() { return segment("edit"); }
auto lrcat() { return segment("lrcat"); }
auto auth() { return http::text_header(kAuthorizationHeader); }
auto account() { return http::uuid_header(kAccountIdHeader); }
auto query() { return http::query<RawQuery>(); }
auto style_query() { return http::query<StyleQuery>(); }
// Every body under /edit is a plain form: any JSON media type, repeated keys refused.
template <typename T = Json>
auto body() {
    return json_body<T>(http::kPlainFormBody);
}

using http::path_fields;
using http::PathField;
using http::PathPlace::Body;
using http::PathPlace::Message;

// The paths each route's body or messages name, and a request that names one: what the door
// checks for every route (see PathField).
constexpr PathField kBuildIndexPaths[] = {
    {Body, "lrcat_path",
     R"({"lrcat_path":$P,"index_batch_id":"b","index_id":"i","requested_at":1,)"
     R"("catalogs_image_count_filter_options":{},)"
     R"("catalogs_available_image_count_filter_options":{},)"
     R"("catalogs_edited_image_count_filter_options":{},)"
     R"("catalogs_exports_and_edited_image_count_filter_options":{}})",
     0}};
constexpr PathField kBulkCollectionPaths[] = {
    {Body, "lrcat_paths[0]", R"({"lrcat_paths":[$P],"filters":{}})", 200}};
constexpr PathField kBulkFolderPaths[] = {
    {Body, "lrcat_paths[1]", R"({"lrcat_paths":["/nowhere/a.lrcat",$P],"filters":{}})", 200}};
constexpr PathField kFolderPaths[] = {{Body, "lrcat_path", R"({"lrcat_path":$P})", 200}};
constexpr PathField kCollectionPaths[] = {
    {Body, "lrcat_path", R"({"lrcat_path":$P,"filters":{}})", 200}};
constexpr PathField kFolderThumbnailPaths[] = {
    {Body, "lrcat_path", R"({"lrcat_path":$P,"folder_ids":[1]})", 404}};
constexpr PathField kCollectionThumbnailPaths[] = {
    {Body, "lrcat_path", R"({"lrcat_path":$P,"collection_id":1})", 404}};
constexpr PathField kImportHistoryPaths[] = {
    {Body, "lrcat_path", R"({"lrcat_path":$P,"limit":1})", 404}};
constexpr PathField kImportedFilesPaths[] = {
    {Body, "lrcat_path", R"({"lrcat_path":$P,"files":[]})", 404},
    {Body, "files[1]", R"({"lrcat_path":"/nowhere/a.lrcat","files":["/nowhere/a.CR3",$P]})", 404}};
constexpr PathField kDryRunPaths[] = {
    {Body, "lrcats[0].lrcat_path", R"({"lrcats":[{"lrcat_path":$P}]})", 200}};
constexpr PathField kSubmitPaths[] = {
    {Body, "lrcats[0].lrcat_path",
     R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","lrcats":[{"lrcat_path":$P}]})", 0},
    {Body, "style_cover.lrcat",
     R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","lrcats":[],)"
     R"("style_cover":{"lrcat":$P,"item_type":"Folder","item_id":1}})",
     0}};
constexpr PathField kInferPaths[] = {
    {Body, "files[0]",
     R"({"files":[$P],"online":false,"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", 0}};
constexpr PathField kApplySnapshotsPaths[] = {
    {Body, "files[0]", R"({"snapshot_name":"W","files":[$P],"catalog_path":"/nowhere/a.lrcat"})",
     0},
    {Body, "catalog_path", R"({"snapshot_name":"W","files":[],"catalog_path":$P})", 0}};
constexpr PathField kReshipPaths[] = {
    {Body, "items[0].file", R"({"items":[{"file":$P,"snapshot_names":["A"]}]})", 0}};
constexpr PathField kImageIdPaths[] = {{Body, "[0]", R"([$P])", 200}};
constexpr PathField kScanDrivePaths[] = {{Message, "drive_to_scan", R"({"drive_to_scan":$P})", 0}};
constexpr PathField kClusterPaths[] = {
    {Message, "lrcats[1]",
     R"({"type":"Submit","payload":{"lrcats":["/nowhere/a.lrcat",$P],"auth":"t",)"
     R"("account_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})",
     0}};

}  // namespace

BoxedFilter edit_routes(EditContext context, EditHandlers handlers) {
    const Bound b{std::make_shared<const EditContext>(std::move(context)),
                  std::make_shared<const EditHandlers>(std::move(handlers))};
    const auto post = [] { return method(Method::Post); };
    const auto get = [] { return method(Method::Get); };
    const auto del = [] { return method(Method::Delete); };

    // Every route reads its method and path before any header, query or body: a route reading
    // Authorization first would answer a request for a path it does not serve (any POST, a
    // DELETE under /ingest) with its missing header, where the client needs 404, 405 or the
    // body error of the route it was meant for.
    BoxedFilter catalogs = any_of({
        route(post(), edit(), lrcat(), segment("build_index"), end(), path_fields(kBuildIndexPaths),
              body<BuildLrcatIndexParameters>())
            .TAVO_EDIT_TO(build_lrcat_index),
        route(post(), edit(), lrcat(), segment("collections"), segment("bulk"), end(),
              path_fields(kBulkCollectionPaths), body<BulkFetchLrcatContainerIdsParameters>())
            .TAVO_EDIT_TO(bulk_fetch_lrcat_collections),
        route(post(), edit(), lrcat(), segment("folders"), segment("bulk"), end(),
              path_fields(kBulkFolderPaths), body<BulkFetchLrcatContainerIdsParameters>())
            .TAVO_EDIT_TO(bulk_fetch_lrcat_folders),
        route(post(), edit(), lrcat(), segment("folders"), end(), path_fields(kFolderPaths),
              body<GetLrcatFilesParameters>())
            .TAVO_EDIT_TO(get_lrcat_folders),
        route(post(), edit(), lrcat(), segment("collections"), end(), path_fields(kCollectionPaths),
              body<GetLrcatFilesParameters>())
            .TAVO_EDIT_TO(get_lrcat_collections),
        route(post(), edit(), lrcat(), segment("folders"), segment("thumbnail"), end(),
              path_fields(kFolderThumbnailPaths), body<GetLrcatFolderThumbnailParameters>())
            .TAVO_EDIT_TO(get_lrcat_thumbnail),
        route(post(), edit(), lrcat(), segment("collections"), segment("thumbnail"), end(),
              path_fields(kCollectionThumbnailPaths), body<GetLrcatCollectionThumbnailParameters>())
            .TAVO_EDIT_TO(get_lrcat_thumbnail),
    });
    BoxedFilter history = any_of({
        route(post(), edit(), lrcat(), segment("import_history"), end(),
              path_fields(kImportHistoryPaths), body())
            .TAVO_EDIT_TO(get_lrcat_import_history),
        route(post(), edit(), lrcat(), segment("imported_files"), end(),
              path_fields(kImportedFilesPaths), body())
            .TAVO_EDIT_TO(get_lrcat_imported_files),
        route(get(), edit(), lrcat(), segment("recent"), end()).TAVO_EDIT_TO(get_recent_catalogs),
    });
    BoxedFilter uploads = any_of({
        route(post(), edit(), lrcat(), segment("submit"), segment("dry_run"), end(),
              path_fields(kDryRunPaths), body<SubmitTrainingDataDryRunParameters>())
            .TAVO_EDIT_TO(submit_training_data_dry_run),
        route(post(), edit(), lrcat(), segment("submit"), end(), path_fields(kSubmitPaths), auth(),
              account(), body<SubmitTrainingDataParameters>())
            .TAVO_EDIT_TO(submit_training_data),
        route(post(), edit(), segment("cancel_upload"), end(), style_query())
            .TAVO_EDIT_TO(cancel_upload),
        route(post(), edit(), segment("resume_upload"), end(), auth(), account(), style_query())
            .TAVO_EDIT_TO(resume_style),
        route(post(), edit(), segment("resume_interrupted_uploads"), end(), auth(), account())
            .TAVO_EDIT_TO(resume_interrupted_styles),
    });
    BoxedFilter inference = any_of({
        route(post(), edit(), segment("infer"), end(), path_fields(kInferPaths), auth(),
              body<EditInferenceForm>())
            .TAVO_EDIT_TO(infer_edit),
        route(post(), edit(), segment("cancel_inference"), end())
            .TAVO_EDIT_TO(cancel_edit_inference),
        route(post(), edit(), segment("apply_snapshots"), end(), path_fields(kApplySnapshotsPaths),
              body<ApplySnapshotsRequest>())
            .TAVO_EDIT_TO(apply_edit_snapshots),
        route(del(), edit(), segment("apply_snapshots"), end())
            .TAVO_EDIT_TO(cancel_apply_edit_snapshots),
        route(post(), edit(), segment("reship"), end(), path_fields(kReshipPaths),
              body<ReshipRequest>())
            .TAVO_EDIT_TO(reship),
        route(del(), edit(), segment("reship"), end()).TAVO_EDIT_TO(cancel_reship),
    });
    BoxedFilter styles = any_of({
        route(post(), edit(), segment("style"), end(), auth(), account(),
              http::query<CreateStyleParameters>())
            .TAVO_EDIT_TO(create_style),
        route(del(), edit(), segment("style"), end(), auth(), style_query())
            .TAVO_EDIT_TO(delete_style),
        route(method(Method::Patch), edit(), segment("style"), end(), auth(),
              body<UpdateStyleForm>())
            .TAVO_EDIT_TO(update_style),
    });
    BoxedFilter style_reads = any_of({
        route(get(), edit(), segment("style"), segment("lrcats"), end(), style_query())
            .TAVO_EDIT_TO(get_training_data_lrcats_for_style),
        route(post(), edit(), segment("style"), segment("download_model"), end(), auth(), query())
            .TAVO_EDIT_TO(download_model),
        route(get(), edit(), segment("style"), end(), auth(), account(),
              http::query<ListStylesQuery>())
            .TAVO_EDIT_TO(list_styles),
    });
    BoxedFilter corrections =
        route(post(), edit(), segment("correction"), segment("submit"), end(), auth(), account())
            .TAVO_EDIT_TO(submit_edit_corrections);
    BoxedFilter images = any_of({
        route(get(), edit(), segment("get_style_cover"), end(), style_query())
            .TAVO_EDIT_TO(get_style_cover),
        route(get(), edit(), segment("style_preview"), end(), style_query())
            .TAVO_EDIT_TO(style_preview),
        route(get(), edit(), segment("style_author_image"), end(), style_query())
            .TAVO_EDIT_TO(style_author_image),
        route(post(), edit(), segment("tavo_core_image_ids"), end(), path_fields(kImageIdPaths),
              body())
            .TAVO_EDIT_TO(get_tavo_core_image_ids),
    });
    BoxedFilter scan_drive = route(get(), edit(), segment("lrcat_scan_drive_ws"), end(),
                                   path_fields(kScanDrivePaths), http::ws_upgrade())
                                 .TAVO_EDIT_TO(lrcat_scan_drive_ws);
    BoxedFilter preset_assembly =
        route(get(), edit(), segment("preset_assembly_ws"), end(), http::ws_upgrade())
            .TAVO_EDIT_TO(preset_assembly_ws);
    BoxedFilter clustering = route(get(), edit(), segment("submit_cluster"), end(),
                                   path_fields(kClusterPaths), http::ws_upgrade())
                                 .TAVO_EDIT_TO(submit_cluster);

    return any_of({std::move(catalogs), std::move(history), std::move(uploads),
                   std::move(inference), std::move(styles), std::move(style_reads),
                   std::move(corrections), std::move(images), std::move(scan_drive),
                   std::move(preset_assembly), std::move(clustering)});
}

}  // namespace tavo::engine::filters
