// Every route of the groups reaches its handler with the values it extracted, and the
// order of the routes decides between paths that overlap.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/filters/edit_routes.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/http/tests/run_sync.hpp"

namespace tavo::engine::filters {
namespace {

using http::Headers;
using http::Reply;

std::string describe(const base::Uuid& id) { return id.to_hyphenated(); }
std::string describe(const std::string& s) { return s; }
std::string describe(const Json& j) { return j.dump(); }
std::string describe(const JsonApiDocument& d) { return http::serialize_jsonapi_document(d); }
std::string describe(const WsUpgrade&) { return "upgrade"; }
std::string describe(const engine::ingest::IngestBody& b) {
    return b.request.ok() ? std::to_string(b.request->ingestions.size()) + " ingestions"
                          : "refused: " + b.request.error().message();
}
std::string describe(const std::optional<base::Uuid>& id) { return id ? id->to_hyphenated() : "-"; }
template <typename T>
std::string describe(const std::optional<T>& v) {
    return v ? fmt::format("{}", *v) : "-";
}
std::string describe(const PreviewQuery& q) {
    return "{" + describe(q.style_id) + " " + describe(q.model_id) + " " + describe(q.active) + "}";
}
std::string describe(const ThumbQuery& q) {
    return "{" + describe(q.min_size) + " " + describe(q.style_id) + " " + describe(q.model_id) +
           "}";
}
std::string describe(const EditInferenceForm& f) {
    return operators::edit::inference_inputs_json(f.parameters).dump();
}
std::string describe(const DeleteQuery& q) { return "{" + describe(q.should_trash) + "}"; }
std::string describe(const FilesQuery& q) { return "{" + describe(q.check) + "}"; }
std::string describe(const CreateQuery& q) { return "{" + describe(q.skip_disk_detect) + "}"; }
std::string describe(const RescanQuery& q) {
    return "{" + (q.mode ? std::string(operators::to_text(*q.mode)) : std::string("-")) + " " +
           describe(q.shortcut) + "}";
}
std::string describe(const HighlightsQuery& q) { return "{" + describe(q.undesirable_floor) + "}"; }
std::string describe(bool v) { return v ? "true" : "false"; }
std::string describe(const IngestListQuery& q) {
    return "{" + q.path.str() + " " + describe(q.recursive) + "}";
}
std::string describe(const IngestPathQuery& q) { return "{" + q.path.str() + "}"; }
std::string describe(const IngestDestinationsQuery& q) {
    return "{" + (q.path ? q.path->str() : std::string("-")) + "}";
}
std::string describe(const IngestThumbQuery& q) {
    return "{" + q.doc_str + " " + std::to_string(q.min_size) + "}";
}
std::string describe(const IngestStartQuery& q) {
    return "{" + describe(q.check_available_space) + "}";
}
std::string describe(const IngestSessionsQuery& q) {
    return "{" + q.path.str() + " " + describe(q.recursive) + " " +
           std::to_string(q.session_gap_minutes) + "}";
}
std::string describe(const StyleQuery& q) {
    return "{" + describe(q.style_id) + " " + (q.sharelink_id ? describe(*q.sharelink_id) : "-") +
           "}";
}
std::string describe(const ListStylesQuery& q) {
    return "{" + describe(q.download_models) + " " + describe(q.reap_style_covers) + "}";
}
std::string describe(const CreateStyleParameters& q) { return "{" + q.name + "}"; }
std::string describe(const UpdateStyleForm& f) {
    return "{" + describe(f.style_id) + " " + describe(f.name) + " " + describe(f.locked) + " " +
           describe(f.allow_corrections) + "}";
}
std::string describe(const BulkFetchLrcatContainerIdsParameters& b) {
    std::string out = "{";
    for (const auto& path : b.lrcat_paths) out += path.str() + " ";
    return out + b.filters.serialize() + " " + (b.style_id ? describe(*b.style_id) : "-") + "}";
}
std::string describe(const GetLrcatFilesParameters& b) {
    return "{" + b.lrcat_path.str() + " " + b.filters.serialize() + " " +
           (b.style_id ? describe(*b.style_id) : "-") + "}";
}
std::string describe(const LrcatThumbnailRequest& r) {
    std::string out = "{" + r.lrcat_path.str() + " [";
    for (const auto& c : r.containers) {
        out += (c.kind == LrcatContainerId::Kind::Folder ? "folder " : "collection ") +
               std::to_string(c.id) + " ";
    }
    return out + "] " + std::to_string(r.spec.large_size) + "/" +
           std::to_string(r.spec.small_size) + "/" + std::to_string(r.spec.multi_item_threshold) +
           "}";
}
std::string describe(const BuildLrcatIndexParameters& b) {
    auto request = b.request;
    request.lrcat_path = b.lrcat_path.str();
    return "{" + debug_text(request) + "}";
}
std::string describe(const ReshipRequest& r) { return operators::edit::debug_text(r.parameters); }
std::string describe(const ApplySnapshotsRequest& r) {
    return operators::edit::debug_text(r.parameters);
}
std::string describe(const operators::edit::TrainingDataSelection& t) {
    const auto ids = [](const std::optional<std::vector<std::int64_t>>& v) {
        return v ? fmt::format("{}", fmt::join(*v, ",")) : std::string("-");
    };
    return "{" + t.lrcat_path.str() + " " + ids(t.folder_ids) + " " + ids(t.collection_ids) + " " +
           t.filters.serialize() + "}";
}
std::string describe(const std::vector<operators::edit::TrainingDataSelection>& list) {
    std::string out = "[";
    for (const auto& t : list) out += describe(t);
    return out + "]";
}
std::string describe(const SubmitTrainingDataDryRunParameters& p) {
    return "{" + describe(p.lrcats) + " " + describe(p.style_id) + "}";
}
std::string describe(const SubmitTrainingDataParameters& p) {
    std::string cover = "-";
    if (p.style_cover) {
        cover = p.style_cover->lrcat.str() +
                (p.style_cover->item.kind == LrcatContainerId::Kind::Folder ? " folder "
                                                                            : " collection ") +
                std::to_string(p.style_cover->item.id);
    }
    return "{" + describe(p.style_id) + " " + describe(p.lrcats) + " " + cover + "}";
}
std::string describe(const RawQuery& q) {
    std::string out = "?";
    for (const auto& [k, v] : q.params.pairs()) out += k + "=" + v + ";";
    return out;
}

// A handler that answers 200 with its name and what it received.
auto rec(std::string name) {
    return [name](const auto&, auto... values) -> Task {
        std::string text = name;
        ((text += " " + describe(values)), ...);
        co_return Reply::text(200, text);
    };
}

http::BoxedFilter recording_tree() {
    ProjectsHandlers p;
    p.all = rec("projects::all");
    p.get = rec("projects::get");
    p.create = rec("projects::create");
    p.update = rec("projects::update");
    p.del = rec("projects::delete");
    p.assets = rec("projects::assets");
    p.cover = rec("projects::cover");
    p.rescan = rec("projects::rescan");
    p.set_shoot_type = rec("projects::set_shoot_type");
    p.active_asset = rec("projects::active_asset");
    p.batch_metadata = rec("projects::batch_metadata");
    p.log_ai_metadata = rec("projects::log_ai_metadata");
    p.archive = rec("projects::archive");
    p.movecopy = rec("projects::movecopy");
    AssetsHandlers a;
    a.get = rec("assets::get");
    a.preview = rec("assets::preview");
    a.thumb = rec("assets::thumb");
    a.metadata = rec("assets::metadata");
    a.update = rec("assets::update");
    a.del = rec("assets::delete");
    a.faces = rec("assets::faces");
    a.people = rec("assets::people");
    a.objects = rec("assets::objects");
    a.animals = rec("assets::animals");
    a.files_multi = rec("assets::files_multi");
    a.duplicate_diagnostics = rec("assets::duplicate_diagnostics");
    a.move = rec("assets::move_");
    a.set_styles = rec("assets::set_styles");
    FacesHandlers f;
    f.get = rec("faces::get");
    f.preview = rec("faces::preview");
    PeopleHandlers e;
    e.faces = rec("people::faces");
    e.update = rec("people::update");
    e.get = rec("people::get");
    e.all = rec("people::all");
    LightroomHandlers l;
    l.summarize_import = rec("lightroom::summarize_import");
    l.settings = rec("lightroom::settings");
    IngestHandlers i;
    i.list = rec("ingest::list");
    i.directory_list = rec("ingest::directory_list");
    i.thumb = rec("ingest::thumb");
    i.metadata = rec("ingest::metadata");
    i.ingest = rec("ingest::ingest");
    i.resume = rec("ingest::resume");
    i.incomplete = rec("ingest::incomplete");
    i.del = rec("ingest::delete");
    i.stop = rec("ingest::stop");
    i.destinations = rec("ingest::destinations");
    i.sessions = rec("ingest::sessions");
    DuplicatesHandlers d;
    d.change_primary = rec("duplicates::change_primary");
    d.delete_group = rec("duplicates::delete_group");
    d.config_get = rec("duplicates::config_get");
    d.config_patch = rec("duplicates::config_patch");
    Learn2rankHandlers r;
    r.config_get = rec("learn2rank::config_get");
    r.config_patch = rec("learn2rank::config_patch");
    HighlightsHandlers h;
    h.highlights = rec("highlights::highlights");
    AnalyticsWsHandlers w;
    w.session = rec("analytics_ws");
    EditHandlers x;
    x.build_lrcat_index = rec("build_lrcat_index");
    x.bulk_fetch_lrcat_collections = rec("bulk_fetch_lrcat_collections");
    x.bulk_fetch_lrcat_folders = rec("bulk_fetch_lrcat_folders");
    x.get_lrcat_folders = rec("get_lrcat_folders");
    x.get_lrcat_collections = rec("get_lrcat_collections");
    x.get_lrcat_thumbnail = rec("get_lrcat_thumbnail");
    x.get_lrcat_import_history = rec("get_lrcat_import_history");
    x.get_lrcat_imported_files = rec("get_lrcat_imported_files");
    x.get_recent_catalogs = rec("get_recent_catalogs");
    x.submit_training_data_dry_run = rec("submit_training_data_dry_run");
    x.submit_training_data = rec("submit_training_data");
    x.cancel_upload = rec("cancel_upload");
    x.resume_style = rec("resume_style");
    x.resume_interrupted_styles = rec("resume_interrupted_styles");
    x.infer_edit = rec("infer_edit");
    x.cancel_edit_inference = rec("cancel_edit_inference");
    x.apply_edit_snapshots = rec("apply_edit_snapshots");
    x.cancel_apply_edit_snapshots = rec("cancel_apply_edit_snapshots");
    x.reship = rec("reship");
    x.cancel_reship = rec("cancel_reship");
    x.create_style = rec("create_style");
    x.delete_style = rec("delete_style");
    x.update_style = rec("update_style");
    x.get_training_data_lrcats_for_style = rec("get_training_data_lrcats_for_style");
    x.download_model = rec("download_model");
    x.list_styles = rec("list_styles");
    x.submit_edit_corrections = rec("submit_edit_corrections");
    x.get_style_cover = rec("get_style_cover");
    x.style_preview = rec("style_preview");
    x.style_author_image = rec("style_author_image");
    x.get_tavo_core_image_ids = rec("get_tavo_core_image_ids");
    x.lrcat_scan_drive_ws = rec("lrcat_scan_drive_ws");
    x.preset_assembly_ws = rec("preset_assembly_ws");
    x.submit_cluster = rec("submit_cluster");

    return http::any_of({
        projects_routes({}, p),
        assets_routes({}, a),
        faces_routes({}, f),
        people_routes({}, e),
        lightroom_import_routes(l),
        ingest_routes({}, i),
        duplicates_routes({}, d),
        learn2rank_routes({}, r),
        highlights_route({}, h),
        analytics_ws_route(w),
        edit_routes({}, x),
    });
}

const std::string P = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string Q = "00000000-0000-4000-8000-000000000002";
const std::string DOC = R"({"data":{"type":"t","id":"1","attributes":{}}})";
const std::string JSON = R"({"a":1})";
const std::string INFER =
    R"({"files":["/a.CR3"],"online":false,"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})";
const Headers CT = {{"content-type", "application/vnd.api+json"}};
const Headers WS = {{"connection", "Upgrade"},
                    {"upgrade", "websocket"},
                    {"sec-websocket-version", "13"},
                    {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
const Headers AUTH = {{"Authorization", "Bearer t"}, {"TavoCore-Account-Id", P}};

Headers with(Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::string> body;
    unsigned status;
    std::string answer;  // the recording handler's text; empty: none ran
};

Reply serve(const http::BoxedFilter& tree, const Case& c) {
    http::Request request(c.method, c.target, c.headers);
    if (c.body) request.set_body(*c.body);
    return http::testing::final_reply(http::testing::run_filter(tree, request));
}

void check(const std::vector<Case>& cases) {
    const auto tree = recording_tree();
    for (const auto& c : cases) {
        const Reply reply = serve(tree, c);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.target;
        } else {
            EXPECT_NE(reply.status, 200u)
                << c.method << " " << c.target << " reached " << reply.body;
        }
    }
}

TEST(RouteTable, ProjectsAssetsFacesPeople) {
    const std::string p = "/projects/" + P;
    check({
        {"GET", "/projects", {}, {}, 200, "projects::all"},
        {"GET", p, {}, {}, 200, "projects::get " + P},
        {"POST", "/projects?_skip_disk_detect=true", with(CT, {{"host", "127.0.0.1:33003"}}), DOC,
         200, "projects::create " + DOC + " 127.0.0.1:33003 {true}"},
        {"POST", "/projects?_skip_disk_detect=false&x=1", with(CT, {{"host", "h:1"}}), DOC, 200,
         "projects::create " + DOC + " h:1 {false}"},
        {"POST", "/projects", with(CT, {{"host", "h:1"}}), DOC, 200,
         "projects::create " + DOC + " h:1 {-}"},
        {"POST", "/projects?_skip_disk_detect=yes", with(CT, {{"host", "h:1"}}), DOC, 400, ""},
        {"POST", "/projects?_skip_disk_detect=", with(CT, {{"host", "h:1"}}), DOC, 400, ""},
        {"POST", "/projects?_skip_disk_detect=true&_skip_disk_detect=true",
         with(CT, {{"host", "h:1"}}), DOC, 400, ""},
        {"POST", "/projects", CT, DOC, 400, ""},  // no Host header
        {"PATCH", p, CT, DOC, 200, "projects::update " + P + " " + DOC},
        {"DELETE", p, {}, {}, 200, "projects::delete " + P},
        {"GET", p + "/assets", {}, {}, 200, "projects::assets " + P + " "},
        // The listing reads its own query: the text after "?" arrives undecoded.
        {"GET",
         p + "/assets?include=eyes,%66ocus&sort=-rating&x",
         {},
         {},
         200,
         "projects::assets " + P + " include=eyes,%66ocus&sort=-rating&x"},
        {"GET", p + "/cover", {}, {}, 200, "projects::cover " + P},
        {"PATCH", p + "/rescan?full=1", {}, {}, 200, "projects::rescan " + P + " {- -}"},
        {"PATCH",
         p + "/rescan?mode=rederive&shortcut=true",
         {},
         {},
         200,
         "projects::rescan " + P + " {rederive true}"},
        {"PATCH",
         p + "/rescan?shortcut=false",
         {},
         {},
         200,
         "projects::rescan " + P + " {- false}"},
        {"PATCH", p + "/rescan?mode=Force", {}, {}, 400, ""},
        {"PATCH", p + "/rescan?shortcut=1", {}, {}, 400, ""},
        {"PATCH", p + "/rescan?mode=force&mode=update", {}, {}, 400, ""},
        {"PUT", p + "/shoot_type", CT, DOC, 200, "projects::set_shoot_type " + P + " " + DOC},
        {"PUT", p + "/active-asset", CT, DOC, 200, "projects::active_asset " + P + " " + DOC},
        {"PATCH", p + "/metadata", CT, DOC, 200, "projects::batch_metadata " + P + " " + DOC},
        {"POST", p + "/ai_metadata", with(CT, {{"user-agent", "Tavo/1"}}), DOC, 200,
         "projects::log_ai_metadata " + P + " Tavo/1 " + DOC},
        {"POST", p + "/archive", {}, {}, 200, "projects::archive " + P},
        {"POST", p + "/movecopy", CT, DOC, 200, "projects::movecopy " + P + " " + DOC},
        // An empty last segment is not "all"; a segment that is not a UUID reaches nothing.
        {"GET", "/projects/", {}, {}, 404, ""},
        {"GET", "/projects/abc", {}, {}, 404, ""},
        {"PATCH", p, {{"content-type", "application/vnd.api+json; charset=utf-8"}}, DOC, 400, ""},

        {"GET", "/assets/" + Q, {}, {}, 200, "assets::get " + Q + " "},
        {"GET",
         p + "/assets/" + Q + "/preview?style_id=" + P + "&_active=true",
         {},
         {},
         200,
         "assets::preview " + P + " " + Q + " {" + P + " - true}"},
        {"GET", "/assets/" + Q + "/thumb", {}, {}, 200, "assets::thumb " + Q + " {- - -}"},
        {"GET", "/assets/" + Q + "/metadata", {}, {}, 200, "assets::metadata " + Q},
        {"PATCH", "/assets/" + Q, CT, DOC, 200, "assets::update " + Q + " " + DOC},
        {"DELETE", "/assets/" + Q, {}, {}, 200, "assets::delete " + Q + " {-}"},
        {"GET", "/assets/" + Q + "/faces?x=1", {}, {}, 200, "assets::faces " + Q + " x=1"},
        {"GET", "/assets/" + Q + "/people", {}, {}, 200, "assets::people " + Q},
        {"GET", "/assets/" + Q + "/objects", {}, {}, 200, "assets::objects " + Q},
        {"GET", "/assets/" + Q + "/animals", {}, {}, 200, "assets::animals " + Q},
        {"POST", "/assets/files?y=2", CT, DOC, 200, "assets::files_multi {-} " + DOC},
        {"GET",
         "/assets/" + Q + "/duplicate-diagnostics",
         {},
         {},
         200,
         "assets::duplicate_diagnostics " + Q},
        {"POST", "/assets/move", CT, DOC, 200, "assets::move_ " + DOC},
        {"POST", "/assets/style", with(CT, {{"content-length", std::to_string(DOC.size())}}), DOC,
         200, "assets::set_styles " + DOC},
        {"POST", "/assets/style", with(CT, {{"content-length", "33554432"}}), DOC, 200,
         "assets::set_styles " + DOC},
        {"POST", "/assets/style", with(CT, {{"content-length", "33554433"}}), DOC, 413, ""},
        {"POST", "/assets/style", CT, DOC, 411, ""},

        {"GET", "/faces/" + Q + "?include=eyes", {}, {}, 200, "faces::get " + Q + " include=eyes"},
        {"GET", p + "/faces/" + Q + "/preview", {}, {}, 200, "faces::preview " + P + " " + Q},

        {"GET",
         p + "/people/" + Q + "/faces?include=eyes",
         {},
         {},
         200,
         "people::faces " + P + " " + Q + " include=eyes"},
        {"PATCH", p + "/people/" + Q, CT, DOC, 200, "people::update " + P + " " + Q + " " + DOC},
        {"GET",
         p + "/people/" + Q + "?include=faces",
         {},
         {},
         200,
         "people::get " + P + " " + Q + " include=faces"},
        {"GET", p + "/people?a=b", {}, {}, 200, "people::all " + P + " a=b"},
    });
}

TEST(RouteTable, AssetsPathsAndQueries) {
    const std::string a = "/assets/" + Q;
    check({
        // Every UUID form of the path reaches the same photo; the query comes raw.
        {"GET",
         "/assets/00000000000040008000000000000002?include=people",
         {},
         {},
         200,
         "assets::get " + Q + " include=people"},
        {"GET", "/assets/{" + Q + "}", {}, {}, 200, "assets::get " + Q + " "},
        {"GET", "/assets/urn:uuid:" + Q, {}, {}, 200, "assets::get " + Q + " "},
        {"GET",
         "/assets/00000000-0000-4000-8000-00000000000A",
         {},
         {},
         200,
         "assets::get 00000000-0000-4000-8000-00000000000a "},
        {"GET", a + "/", {}, {}, 200, "assets::get " + Q + " "},
        {"GET", a + "/faces/?include=eyes", {}, {}, 200, "assets::faces " + Q + " include=eyes"},
        {"GET", a + "//", {}, {}, 404, ""},
        {"GET", a + "/other", {}, {}, 404, ""},
        {"GET", "/assets/not-a-uuid", {}, {}, 404, ""},
        {"GET", "/assets/files", {}, {}, 405, ""},
        {"GET", a + "/preview", {}, {}, 404, ""},
        // With the Authorization header, which an edit route reads before its path, only
        // the method is left to refuse.
        {"POST", a, AUTH, {}, 405, ""},
        {"PATCH", a, {}, DOC, 400, ""},
        {"PATCH", a, {{"content-type", "application/vnd.api+json; charset=utf-8"}}, DOC, 400, ""},
        // Typed queries: unknown keys are ignored, bad values and repeats rejected.
        {"GET", a + "/thumb?_min_size=+512", {}, {}, 200, "assets::thumb " + Q + " {512 - -}"},
        {"GET",
         a + "/thumb?_min_size=4294967295&foo=bar&_rotate=false",
         {},
         {},
         200,
         "assets::thumb " + Q + " {4294967295 - -}"},
        {"GET", a + "/thumb?_min_size=-1", {}, {}, 400, ""},
        {"GET", a + "/thumb?_min_size=4294967296", {}, {}, 400, ""},
        {"GET", a + "/thumb?_min_size=abc", {}, {}, 400, ""},
        {"GET", a + "/thumb?style_id=" + P + "&style_id=" + P, {}, {}, 400, ""},
        {"GET", a + "/thumb?style_id=x&style_id=" + P, {}, {}, 400, ""},
        {"GET",
         a + "/thumb?style_id=" + P + "&model_id=" + Q,
         {},
         {},
         200,
         "assets::thumb " + Q + " {- " + P + " " + Q + "}"},
        {"DELETE", a + "?_trash=true", {}, {}, 200, "assets::delete " + Q + " {true}"},
        {"DELETE", a + "?_trash=1", {}, {}, 400, ""},
        {"POST", "/assets/files?_check=true", CT, DOC, 200, "assets::files_multi {true} " + DOC},
        {"POST", "/assets/files?_check=yes", CT, DOC, 400, ""},
        {"GET", "/projects/" + P + a + "/preview?_active=1", {}, {}, 400, ""},
    });
}

TEST(RouteTable, LightroomIngestConfigHighlightsAnalytics) {
    const std::string p = "/projects/" + P;
    check({
        {"POST",
         "/lightroom/summarize_import",
         {{"content-type", "application/json"}},
         R"({"catalog_path":"/c.lrcat"})",
         200,
         R"(lightroom::summarize_import {"catalog_path":"/c.lrcat"})"},
        {"POST", "/lightroom/settings", {}, JSON, 200, "lightroom::settings " + JSON},
        {"POST", "/lightroom/settings", {}, "{", 400, ""},

        {"GET", "/ingest/list?_path=%2Fa", {}, {}, 200, "ingest::list {/a true}"},
        {"GET", "/ingest/directory_list?_path=/c", {}, {}, 200, "ingest::directory_list {/c}"},
        {"GET", "/ingest/thumb?_asset=d", {}, {}, 200, "ingest::thumb {d 500}"},
        {"PATCH", "/ingest/metadata", CT, DOC, 200, "ingest::metadata " + DOC},
        {"POST", "/ingest?x=1", CT, DOC, 200,
         "ingest::ingest refused: Resource has invalid type, should be \"ingest\" {true}"},
        {"GET", "/ingest/" + Q + "/resume", {}, {}, 200, "ingest::resume " + Q},
        {"GET", "/ingest/incomplete", {}, {}, 200, "ingest::incomplete"},
        {"DELETE", "/ingest/" + Q, {}, {}, 200, "ingest::delete " + Q},
        {"GET", "/ingest/" + Q + "/stop", {}, {}, 200, "ingest::stop " + Q},
        {"GET", "/ingest/destinations?_path=/d", {}, {}, 200, "ingest::destinations {/d}"},
        {"GET", "/ingest/sessions?_path=/s", {}, {}, 200, "ingest::sessions {/s true 120}"},

        {"PUT", p + "/duplicates/" + Q + "/primary", CT, DOC, 200,
         "duplicates::change_primary " + P + " " + Q + " " + DOC},
        {"DELETE", p + "/duplicates/" + Q, {}, {}, 200, "duplicates::delete_group " + P + " " + Q},
        {"GET", "/config/duplicate-detection", {}, {}, 200, "duplicates::config_get"},
        {"PATCH", "/config/duplicate-detection", CT, DOC, 200, "duplicates::config_patch " + DOC},
        {"GET", "/config/learn2rank", {}, {}, 200, "learn2rank::config_get"},
        {"PATCH", "/config/learn2rank", CT, DOC, 200, "learn2rank::config_patch " + DOC},

        // The floor is read as a single-precision number; other keys are ignored, and a
        // value out of range is infinity (refused later as not finite), not a bad query.
        {"GET", p + "/highlights", {}, {}, 200, "highlights::highlights " + P + " {-}"},
        {"GET", p + "/highlights?limit=3", {}, {}, 200, "highlights::highlights " + P + " {-}"},
        {"GET",
         p + "/highlights?undesirable_floor=0.1&x=y",
         {},
         {},
         200,
         "highlights::highlights " + P + " {0.1}"},
        {"GET",
         p + "/highlights?undesirable_floor=%2B1.5e0",
         {},
         {},
         200,
         "highlights::highlights " + P + " {1.5}"},
        {"GET",
         p + "/highlights?undesirable_floor=-1e39",
         {},
         {},
         200,
         "highlights::highlights " + P + " {-inf}"},
        {"GET",
         p + "/highlights?undesirable_floor=Infinity",
         {},
         {},
         200,
         "highlights::highlights " + P + " {inf}"},
        {"GET",
         p + "/highlights?undesirable_floor=NaN",
         {},
         {},
         200,
         "highlights::highlights " + P + " {nan}"},
        {"GET", p + "/highlights?undesirable_floor=abc", {}, {}, 400, ""},
        {"GET", p + "/highlights?undesirable_floor=", {}, {}, 400, ""},
        {"GET", p + "/highlights?undesirable_floor=1x", {}, {}, 400, ""},
        {"GET", p + "/highlights?undesirable_floor=1&undesirable_floor=1", {}, {}, 400, ""},
        {"GET", "/projects/not-a-uuid/highlights", {}, {}, 404, ""},
        {"GET", "/analytics_ws", WS, {}, 200, "analytics_ws upgrade"},
        {"GET", "/analytics_ws", {}, {}, 400, ""},
    });
}

TEST(RouteTable, EditSubtree) {
    const Headers J = {{"content-type", "application/json"}};
    const Headers A = {{"Authorization", "Bearer t"}};
    const std::string BULK = R"({"lrcat_paths":["/a.lrcat"],"filters":{"colour_type":"bw"}})";
    const std::string SINGLE = R"({"lrcat_path":"/a.lrcat","style_id":null})";
    const std::string BUILD = R"(["/a.lrcat","b","i",1.5,{"colour_type":"bw"},{},{},{}])";
    const std::string EMPTY_FILTER =
        "LrcatFilteringOptions { color_labels: [], star_ratings: [], picked_status: [], "
        "history_steps: None, file_or_smart_preview_exists: None, colour_type: None }";
    check({
        {"POST", "/edit/lrcat/build_index", J, BUILD, 200,
         "build_lrcat_index {LrcatIndexRequest { lrcat_path: \"/a.lrcat\", index_batch_id: "
         "\"b\", index_id: \"i\", requested_at: 1.5, catalogs_image_count_filter_options: "
         "LrcatFilteringOptions { color_labels: [], star_ratings: [], picked_status: [], "
         "history_steps: None, file_or_smart_preview_exists: None, colour_type: Some(BW) }, "
         "catalogs_available_image_count_filter_options: " +
             EMPTY_FILTER + ", catalogs_edited_image_count_filter_options: " + EMPTY_FILTER +
             ", catalogs_exports_and_edited_image_count_filter_options: " + EMPTY_FILTER + " }}"},
        {"POST",
         "/edit/lrcat/collections/bulk",
         {},
         BULK,
         200,
         "bulk_fetch_lrcat_collections {/a.lrcat {\"colour_type\":\"bw\"} -}"},
        {"POST",
         "/edit/lrcat/folders/bulk",
         {},
         BULK,
         200,
         "bulk_fetch_lrcat_folders {/a.lrcat {\"colour_type\":\"bw\"} -}"},
        {"POST", "/edit/lrcat/folders/bulk", {}, JSON, 400, ""},
        {"POST", "/edit/lrcat/folders", {}, SINGLE, 200, "get_lrcat_folders {/a.lrcat {} -}"},
        {"POST", "/edit/lrcat/folders", {}, JSON, 400, ""},
        {"POST",
         "/edit/lrcat/collections",
         {},
         SINGLE,
         200,
         "get_lrcat_collections {/a.lrcat {} -}"},
        {"POST",
         "/edit/lrcat/folders/thumbnail",
         {},
         R"({"lrcat_path":"/a.lrcat","folder_ids":[3,-1,3]})",
         200,
         "get_lrcat_thumbnail {/a.lrcat [folder 3 folder -1 folder 3 ] 846/280/1}"},
        {"POST", "/edit/lrcat/folders/thumbnail", {}, JSON, 400, ""},
        {"POST",
         "/edit/lrcat/collections/thumbnail",
         {},
         R"({"collection_id":-7,"lrcat_path":"/a.lrcat",)"
         R"("spec":{"large_size":512,"small_size":128,"multi_item_threshold":4}})",
         200,
         "get_lrcat_thumbnail {/a.lrcat [collection -7 ] 512/128/4}"},
        {"POST", "/edit/lrcat/collections/thumbnail", {}, JSON, 400, ""},
        {"GET", "/edit/lrcat/collections/thumbnail", {}, {}, 405, ""},
        // A further segment never reaches the thumbnail handler.
        {"POST", "/edit/lrcat/folders/thumbnail/x", {}, {}, 404, ""},
        {"POST", "/edit/lrcat/import_history", {}, JSON, 200, "get_lrcat_import_history " + JSON},
        {"POST", "/edit/lrcat/imported_files", {}, JSON, 200, "get_lrcat_imported_files " + JSON},
        {"GET", "/edit/lrcat/recent", {}, {}, 200, "get_recent_catalogs"},
        {"POST",
         "/edit/lrcat/submit/dry_run",
         {},
         R"({"lrcats":[]})",
         200,
         "submit_training_data_dry_run {[] -}"},
        {"POST", "/edit/lrcat/submit/dry_run", {}, JSON, 400, ""},
        {"POST", "/edit/lrcat/submit", AUTH, R"({"style_id":")" + P + R"(","lrcats":[]})", 200,
         "submit_training_data Bearer t " + P + " {" + P + " [] -}"},
        {"POST", "/edit/lrcat/submit", AUTH, JSON, 400, ""},
        {"POST", "/edit/cancel_upload?style_id=" + P, {}, {}, 200, "cancel_upload {" + P + " -}"},
        {"POST", "/edit/cancel_upload?style_id=s", {}, {}, 400, ""},
        {"POST",
         "/edit/resume_upload?style_id=" + P,
         AUTH,
         {},
         200,
         "resume_style Bearer t " + P + " {" + P + " -}"},
        {"POST",
         "/edit/resume_interrupted_uploads",
         AUTH,
         {},
         200,
         "resume_interrupted_styles Bearer t " + P},
        {"POST", "/edit/infer", A, INFER, 200,
         "infer_edit Bearer t "
         R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","files":["/a.CR3"],)"
         R"("force_model_download":null,"online":false,"should_perform_auto_rotation":true})"},
        {"POST", "/edit/cancel_inference", {}, {}, 200, "cancel_edit_inference"},
        {"POST",
         "/edit/apply_snapshots",
         {},
         R"({"snapshot_name":"W","files":["/a.CR3"],"catalog_path":"/c.lrcat"})",
         200,
         R"(apply_edit_snapshots ApplySnapshotParameters { snapshot_name: "W", styles: [], )"
         R"(project_id: None, files: ["/a.CR3"], catalog_path: "/c.lrcat", timeout: None, )"
         R"(wait_for_import: None })"},
        {"DELETE", "/edit/apply_snapshots", {}, {}, 200, "cancel_apply_edit_snapshots"},
        {"POST",
         "/edit/reship",
         {},
         R"({"items":[["/a.CR3",["A"]]]})",
         200,
         R"(reship ReshipParameters { items: [ReshipItem { file: "/a.CR3", snapshot_names: ["A"] }] })"},
        {"DELETE", "/edit/reship", {}, {}, 200, "cancel_reship"},
        {"POST", "/edit/style?name=n", AUTH, {}, 200, "create_style Bearer t " + P + " {n}"},
        {"DELETE", "/edit/style?style_id=" + P, A, {}, 200, "delete_style Bearer t {" + P + " -}"},
        {"PATCH", "/edit/style", A, R"({"style_id":")" + P + R"(","locked":true})", 200,
         "update_style Bearer t {" + P + " - true -}"},
        {"GET",
         "/edit/style/lrcats?style_id=" + P + "&sharelink_id=" + P,
         {},
         {},
         200,
         "get_training_data_lrcats_for_style {" + P + " " + P + "}"},
        {"POST",
         "/edit/style/download_model?force=true",
         A,
         {},
         200,
         "download_model Bearer t ?force=true;"},
        {"GET",
         "/edit/style?download_models=true",
         AUTH,
         {},
         200,
         "list_styles Bearer t " + P + " {true false}"},
        {"POST", "/edit/correction/submit", AUTH, {}, 200, "submit_edit_corrections Bearer t " + P},
        {"GET",
         "/edit/get_style_cover?id=1&style_id=" + P,
         {},
         {},
         200,
         "get_style_cover {" + P + " -}"},
        {"GET", "/edit/style_preview?style_id=" + P, {}, {}, 200, "style_preview {" + P + " -}"},
        {"GET",
         "/edit/style_author_image?style_id=" + P,
         {},
         {},
         200,
         "style_author_image {" + P + " -}"},
        {"GET", "/edit/style_author_image", {}, {}, 400, ""},
        {"POST", "/edit/tavo_core_image_ids", {}, JSON, 200, "get_tavo_core_image_ids " + JSON},
        {"GET", "/edit/lrcat_scan_drive_ws", WS, {}, 200, "lrcat_scan_drive_ws upgrade"},
        {"GET", "/edit/preset_assembly_ws", WS, {}, 200, "preset_assembly_ws upgrade"},
        {"GET", "/edit/submit_cluster", WS, {}, 200, "submit_cluster upgrade"},
    });
}

TEST(RouteTable, OrderAndRejections) {
    check({
        {"GET", "/edit/reship", {}, {}, 405, ""},
        // An empty last segment is no route's path.
        {"POST", "/edit/lrcat/folders/", {}, JSON, 404, ""},
        {"GET", "/edit/submit_cluster", {}, {}, 400, ""},
        {"POST", "/edit/lrcat/submit", {}, JSON, 400, ""},
        {"POST", "/edit/infer", {}, JSON, 400, ""},
        {"POST", "/edit/reship", {}, "[", 400, ""},
        {"POST", "/edit/reship", {{"content-type", "text/plain"}}, JSON, 415, ""},
        {"GET", "/nothing/here", {}, {}, 404, ""},
        // Under "ingest" the group refuses any other path for its method.
        {"GET", "/ingest/nothing", {}, {}, 405, ""},
    });
    const auto tree = recording_tree();
    const Headers A = {{"Authorization", "Bearer t"}};
    // The account id: missing, then not a UUID.
    const auto missing = serve(tree, {"GET", "/edit/style", A, {}, 0, ""});
    EXPECT_EQ(missing.status, 400u);
    EXPECT_NE(missing.body.find("TavoCore-Account-Id"), std::string::npos) << missing.body;
    const auto invalid = serve(
        tree, {"GET", "/edit/style", with(A, {{"TavoCore-Account-Id", "not-a-uuid"}}), {}, 0, ""});
    EXPECT_EQ(invalid.status, 400u);
    EXPECT_NE(invalid.body.find("Invalid request header"), std::string::npos) << invalid.body;
    EXPECT_NE(missing.body, invalid.body);
    // Only PUT exists on the primary path.
    const auto primary =
        serve(tree, {"DELETE", "/projects/" + P + "/duplicates/" + Q + "/primary", A, {}, 0, ""});
    EXPECT_NE(primary.status, 200u) << primary.body;
}

// A request is answered by the route it was meant for, or by none: a route's header checks
// never answer for a path that is not its own, and a body error is not outranked by a header
// that only another route needs.
TEST(RouteTable, WrongPathsAndMethodsGetTheirOwnStatus) {
    const std::string SHORT_RESHIP = R"({"items":[["/a.CR3"]]})";
    check({
        {"POST", "/nothing/at/all", {}, {}, 404, ""},
        {"GET", "/nothing/at/all", {}, {}, 404, ""},
        {"DELETE", "/nothing/at/all", {}, {}, 404, ""},
        {"POST", "/zivivuzev/log/x", {}, JSON, 404, ""},
        {"POST", "/edit/nothing", {}, {}, 404, ""},
        {"DELETE", "/edit/nothing", {}, {}, 404, ""},
        {"POST", "/edit/resume_upload/x", {}, {}, 404, ""},
        {"DELETE", "/edit/style/x", {}, {}, 404, ""},
        {"POST", "/ingest/list", {}, {}, 405, ""},
        {"DELETE", "/ingest/" + P + "/stop", {}, {}, 405, ""},
        {"PUT", "/edit/reship", {}, {}, 405, ""},
        {"GET", "/edit/resume_upload", {}, {}, 405, ""},
        {"PATCH", "/edit/lrcat/folders", {}, JSON, 405, ""},
        // The routes that need Authorization still ask for it on their own path.
        {"POST", "/edit/resume_upload?style_id=" + P, {}, {}, 400, ""},
        {"DELETE", "/edit/style?style_id=" + P, {}, {}, 400, ""},
    });
    const auto tree = recording_tree();
    const auto body_error = [&](const std::string& method, const std::string& target,
                                const std::string& body) {
        const auto reply = serve(tree, {method, target, {}, body, 0, ""});
        EXPECT_EQ(reply.status, 400u) << target << " " << body;
        EXPECT_NE(reply.body.find("Request body deserialize error"), std::string::npos)
            << target << " " << body << ": " << reply.body;
        EXPECT_EQ(reply.body.find("Authorization"), std::string::npos) << reply.body;
    };
    body_error("POST", "/edit/reship", SHORT_RESHIP);
    body_error("POST", "/edit/reship", R"({"items":null})");
    body_error("POST", "/edit/lrcat/folders", R"({"lrcat_path":"a.lrcat"})");
    body_error("POST", "/edit/lrcat/submit/dry_run", R"({"lrcats":null})");
    const auto missing = serve(tree, {"DELETE", "/edit/style?style_id=" + P, {}, {}, 0, ""});
    EXPECT_NE(missing.body.find("Authorization"), std::string::npos) << missing.body;
}

TEST(NotBuiltHandlers, AnswerNotImplementedWithAnErrorDocument) {
    const auto tree = http::any_of({ingest_routes({}), edit_routes({})});
    const auto reply = serve(tree, {"GET", "/ingest/incomplete", {}, {}, 0, ""});
    EXPECT_EQ(reply.status, 501u);
    EXPECT_EQ(reply.header("content-type"), "application/vnd.api+json");
    const auto doc = Json::parse(reply.body);
    EXPECT_EQ(doc["errors"][0]["status"], "501");
    const auto edit = serve(tree, {"DELETE", "/edit/reship", {}, {}, 0, ""});
    EXPECT_EQ(edit.status, 501u);
}

}  // namespace
}  // namespace tavo::engine::filters
