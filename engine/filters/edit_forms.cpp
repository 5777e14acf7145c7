/*
 * Reads query strings and parsed JSON bodies into the typed parameters of the style, catalog,
 * training and snapshot requests. Each JSON reader opens the value against its own kFields table,
 * then fetches fields by their position in that table and passes them to a typed reader. The first
 * failure returns at once, so the order of the reads decides which of several errors a client
 * sees. Optional fields differ in how they take an explicit null: some readers treat it as absent,
 * others pass it on to the field's reader. Reordering a table means changing every index used with
 * it.
 */
#include "engine/filters/edit_forms.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "engine/http/plain_form.hpp"

namespace tavo::engine::filters {

using base::Error;
using base::Result;
namespace plain = http::plain;

namespace {

// Keeps three cases apart: an absent key succeeds with an empty optional, a well-formed id
// succeeds with a value, and a malformed one is an error. Whether absence is allowed is left to
// the caller.
Result<std::optional<base::Uuid>> query_uuid(const http::QueryParams& q, std::string_view key) {
    TAVO_TRY(const auto text, q.get_string(key));
    if (!text) return std::optional<base::Uuid>();
    auto id = base::Uuid::parse(*text);
    if (!id.ok()) return Error::format("UUID parsing failed: {}", id.error().message());
    return std::optional<base::Uuid>(*id);
}

}  // namespace

Result<StyleQuery> StyleQuery::from_query(const http::QueryParams& q) {
    TAVO_TRY(auto style_id, query_uuid(q, "style_id"));
    TAVO_TRY(auto sharelink_id, query_uuid(q, "sharelink_id"));
    // Checked only after both ids were parsed, so a query with nothing but a malformed
    // sharelink_id is answered with the parsing error and not with the missing style_id.
    if (!style_id) return plain::missing_field("style_id");
    return StyleQuery{*style_id, sharelink_id};
}

Result<ListStylesQuery> ListStylesQuery::from_query(const http::QueryParams& q) {
    TAVO_TRY(const auto download, q.get_bool("download_models"));
    TAVO_TRY(const auto reap, q.get_bool("reap_style_covers"));
    // A flag the query does not carry counts as false.
    return ListStylesQuery{download.value_or(false), reap.value_or(false)};
}

Result<CreateStyleParameters> CreateStyleParameters::from_query(const http::QueryParams& q) {
    // The whole result of get_string goes into required, which turns an absent name into an error
    // as well, so name holds a string from here on.
    TAVO_TRY(auto name, http::QueryParams::required(q.get_string("name"), "name"));
    return CreateStyleParameters{std::move(name)};
}

// Only style_id has to be there. The other fields are changes: one that is not given leaves its
// member of the form unset, so that the caller can tell which changes were asked for.
Result<UpdateStyleForm> UpdateStyleForm::from_json(const http::Json& value) {
    static constexpr std::array<std::string_view, 4> kFields = {"style_id", "name", "locked",
                                                                "allow_corrections"};
    TAVO_TRY(const auto fields, plain::Fields::open(value, {"UpdateStyleParameters", kFields, 4}));
    // Folds an explicit null into absence, so {"name": null} reads like a body without name and
    // does not reach read_string. The index is the position in kFields: given(2) is "locked".
    const auto given = [&](std::size_t i) -> const http::Json* {
        const http::Json* v = fields.get(i);
        return v != nullptr && !v->is_null() ? v : nullptr;
    };
    UpdateStyleForm out;
    TAVO_TRY(const http::Json* id, fields.required(0));
    TAVO_TRY(out.style_id, plain::read_uuid(*id));
    if (const http::Json* v = given(1)) {
        TAVO_TRY(out.name, plain::read_string(*v));
    }
    if (const http::Json* v = given(2)) {
        TAVO_TRY(out.locked, plain::read_bool(*v));
    }
    if (const http::Json* v = given(3)) {
        TAVO_TRY(out.allow_corrections, plain::read_bool(*v));
    }
    return out;
}

Result<LrcatFilteringOptions> read_filtering_options(const http::Json& value) {
    // The catalog reader takes text, so the parsed value is written out again for it. A null value
    // goes the same way, and the catalog reader decides whether it is acceptable.
    auto parsed = LrcatFilteringOptions::deserialize(value.dump());
    if (parsed.ok()) return parsed;
    // The catalog reader names a place in the text it was given, which here is the value
    // written out again, not the client's body: the place would mislead, the reason stays.
    std::string message = parsed.error().message();
    if (const auto at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
    return Error(std::move(message));
}

Result<std::vector<std::int64_t>> read_lrcat_container_ids(const http::Json& value) {
    return plain::read_i64_list(value);
}

// lrcat_path is required, and the other two fields may be left out. Left out is not the same as
// null here: a null filters or style_id is present and goes to its reader, unlike in
// UpdateStyleForm.
Result<GetLrcatFilesParameters> GetLrcatFilesParameters::from_json(const http::Json& value) {
    static constexpr std::array<std::string_view, 3> kFields = {"lrcat_path", "filters",
                                                                "style_id"};
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"GetLrcatFilesParameters", kFields, 3}));
    TAVO_TRY(const http::Json* path, fields.required(0));
    TAVO_TRY(auto checked, plain::read_path(*path, kFields[0]));
    // The form is initialised with the path, so the path is read and checked before the form
    // exists and before the optional fields are looked at.
    GetLrcatFilesParameters out{.lrcat_path = std::move(checked)};
    if (const http::Json* filters = fields.get(1)) {
        TAVO_TRY(out.filters, read_filtering_options(*filters));
    }
    if (const http::Json* style = fields.get(2)) {
        TAVO_TRY(out.style_id, plain::read_uuid(*style));
    }
    return out;
}

// The counterpart for several catalogs, with one set of filters for all of them. Unlike
// GetLrcatFilesParameters, it insists on filters, and a body without them is refused.
Result<BulkFetchLrcatContainerIdsParameters> BulkFetchLrcatContainerIdsParameters::from_json(
    const http::Json& value) {
    static constexpr std::array<std::string_view, 3> kFields = {"lrcat_paths", "filters",
                                                                "style_id"};
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"BulkFetchLrcatContainerIdsParameters", kFields, 2}));
    BulkFetchLrcatContainerIdsParameters out;
    TAVO_TRY(const http::Json* paths, fields.required(0));
    TAVO_TRY(out.lrcat_paths, plain::read_path_list(*paths, kFields[0]));
    TAVO_TRY(const http::Json* filters, fields.required(1));
    TAVO_TRY(out.filters, read_filtering_options(*filters));
    // Absent leaves style_id empty; a null is handed to read_uuid like any other value.
    if (const http::Json* style = fields.get(2)) {
        TAVO_TRY(out.style_id, plain::read_uuid(*style));
    }
    return out;
}

// Reads one catalog's selection. place says where the value sits in the request body and is used
// only to name the path field; an empty place means that the value stands on its own.
Result<operators::edit::TrainingDataSelection> read_training_data(const http::Json& value,
                                                                  std::string_view place) {
    static constexpr std::array<std::string_view, 4> kFields = {"lrcat_path", "folder_ids",
                                                                "collection_ids", "filters"};
    TAVO_TRY(const auto fields, plain::Fields::open(value, {"TrainingData", kFields, 1}));
    TAVO_TRY(const http::Json* path, fields.required(0));
    // With place "lrcats[1]" the field is called "lrcats[1].lrcat_path", and with an empty place
    // just "lrcat_path", so a client that sent many catalogs can find the one refused.
    const std::string field =
        place.empty() ? std::string(kFields[0]) : fmt::format("{}.{}", place, kFields[0]);
    TAVO_TRY(auto checked, plain::read_path(*path, field));
    operators::edit::TrainingDataSelection out{.lrcat_path = std::move(checked)};
    const http::Json* folders = fields.get(1);
    // Null and absent both leave folder_ids as it was constructed, while an empty array is still
    // read as a list. The collections below follow the same rule.
    if (folders != nullptr && !folders->is_null()) {
        TAVO_TRY(out.folder_ids, plain::read_i64_list(*folders));
    }
    const http::Json* collections = fields.get(2);
    if (collections != nullptr && !collections->is_null()) {
        TAVO_TRY(out.collection_ids, plain::read_i64_list(*collections));
    }
    // No test for null here: a filters value that is present has to satisfy the filter reader.
    if (const http::Json* filters = fields.get(3)) {
        TAVO_TRY(out.filters, read_filtering_options(*filters));
    }
    return out;
}

namespace {

Result<std::vector<operators::edit::TrainingDataSelection>> read_training_data_list(
    const http::Json& value) {
    // Tested before the size and the elements are used, since an object also has a size but no
    // element at an index.
    if (!value.is_array()) return plain::invalid_type(value, "a sequence");
    std::vector<operators::edit::TrainingDataSelection> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // One bad entry refuses the whole list. The index counts from zero, so the third catalog
        // is reported under "lrcats[2]".
        TAVO_TRY(auto data, read_training_data(value[i], fmt::format("lrcats[{}]", i)));
        out.push_back(std::move(data));
    }
    return out;
}

// "Folder" or "Collection", as the bare name or as an object holding only that name.
Result<rurerizivo::lrcat_query::LrcatImageContainer::Kind> read_cover_item_type(
    const http::Json& value) {
    static constexpr std::array<std::string_view, 2> kNames = {"Folder", "Collection"};
    using Kind = rurerizivo::lrcat_query::LrcatImageContainer::Kind;
    std::string name;
    // Two spellings lead to the same kind: "Folder" and {"Folder": null}. An object with a second
    // key, or with a value other than null under the name, is refused as the wrong type.
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin()->is_null()) {
        name = value.begin().key();
    } else {
        return plain::invalid_type(value, "enum StyleCoverItemType");
    }
    // The comparison is exact, so "folder" is not accepted; it falls through to the error that is
    // given the two valid names.
    if (name == kNames[0]) return Kind::Folder;
    if (name == kNames[1]) return Kind::Collection;
    return plain::unknown_variant(name, kNames);
}

}  // namespace

// A cover names a catalog and one folder or collection in it, and all three fields are required.
Result<StyleCoverForm> StyleCoverForm::from_json(const http::Json& value) {
    static constexpr std::array<std::string_view, 3> kFields = {"lrcat", "item_type", "item_id"};
    TAVO_TRY(const auto fields, plain::Fields::open(value, {"StyleCover", kFields, 3}));
    TAVO_TRY(const http::Json* path, fields.required(0));
    // The label is fixed because SubmitTrainingDataParameters reads this form from its style_cover
    // field; used under another key, the form would need another label.
    TAVO_TRY(auto checked, plain::read_path(*path, "style_cover.lrcat"));
    StyleCoverForm out{.lrcat = std::move(checked), .item = {}};
    TAVO_TRY(const http::Json* kind, fields.required(1));
    TAVO_TRY(out.item.kind, read_cover_item_type(*kind));
    TAVO_TRY(const http::Json* id, fields.required(2));
    TAVO_TRY(out.item.id, plain::read_i64(*id));
    return out;
}

// Requires the style and the list of catalogs. The cover is optional as a whole but not in part:
// once it is an object, StyleCoverForm wants every field of it.
Result<SubmitTrainingDataParameters> SubmitTrainingDataParameters::from_json(
    const http::Json& value) {
    static constexpr std::array<std::string_view, 3> kFields = {"style_id", "lrcats",
                                                                "style_cover"};
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"SubmitTrainingDataParameters", kFields, 2}));
    SubmitTrainingDataParameters out;
    TAVO_TRY(const http::Json* id, fields.required(0));
    TAVO_TRY(out.style_id, plain::read_uuid(*id));
    TAVO_TRY(const http::Json* lrcats, fields.required(1));
    TAVO_TRY(out.lrcats, read_training_data_list(*lrcats));
    const http::Json* cover = fields.get(2);
    // Null counts as no cover, the same as leaving the key out.
    if (cover != nullptr && !cover->is_null()) {
        TAVO_TRY(out.style_cover, StyleCoverForm::from_json(*cover));
    }
    return out;
}

// Takes the same catalog list as the real submission, but here the style may be absent or null.
// The table's order differs too: lrcats is index 0 here and index 1 in
// SubmitTrainingDataParameters, so index-based code cannot be copied between the two.
Result<SubmitTrainingDataDryRunParameters> SubmitTrainingDataDryRunParameters::from_json(
    const http::Json& value) {
    static constexpr std::array<std::string_view, 2> kFields = {"lrcats", "style_id"};
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"SubmitTrainingDataDryRunParameters", kFields, 1}));
    SubmitTrainingDataDryRunParameters out;
    TAVO_TRY(const http::Json* lrcats, fields.required(0));
    TAVO_TRY(out.lrcats, read_training_data_list(*lrcats));
    const http::Json* style = fields.get(1);
    if (style != nullptr && !style->is_null()) {
        TAVO_TRY(out.style_id, plain::read_uuid(*style));
    }
    return out;
}

// A spec is all or nothing: one missing field is an error and no default is filled in. The sizes
// are read as unsigned 32-bit numbers and the threshold as an unsigned 64-bit one, and nothing
// here compares large_size with small_size.
Result<LrcatThumbnailSpec> read_thumbnail_spec(const http::Json& value) {
    static constexpr std::array<std::string_view, 3> kFields = {"large_size", "small_size",
                                                                "multi_item_threshold"};
    TAVO_TRY(const auto fields, plain::Fields::open(value, {"LrcatThumbnailSpec", kFields, 3}));
    LrcatThumbnailSpec out;
    TAVO_TRY(const http::Json* large, fields.required(0));
    TAVO_TRY(out.large_size, plain::read_u32(*large));
    TAVO_TRY(const http::Json* small, fields.required(1));
    TAVO_TRY(out.small_size, plain::read_u32(*small));
    TAVO_TRY(const http::Json* threshold, fields.required(2));
    TAVO_TRY(out.multi_item_threshold, plain::read_u64(*threshold));
    return out;
}

Result<GetLrcatFolderThumbnailParameters> GetLrcatFolderThumbnailParameters::from_json(
    const http::Json& value) {
    static constexpr std::array<std::string_view, 3> kFields = {"lrcat_path", "folder_ids", "spec"};
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"GetLrcatFolderThumbnailParameters", kFields, 2}));
    TAVO_TRY(const http::Json* path, fields.required(0));
    TAVO_TRY(auto checked, plain::read_path(*path, kFields[0]));
    GetLrcatFolderThumbnailParameters out{.lrcat_path = std::move(checked)};
    TAVO_TRY(const http::Json* ids, fields.required(1));
    // The same reader as for a request that is only a list of ids, so both accept the same
    // numbers.
    TAVO_TRY(out.folder_ids, read_lrcat_container_ids(*ids));
    // Absent means the default sizes; present (null included) it must be a whole size object.
    if (const http::Json* spec = fields.required(2).value_or(nullptr)) {
        TAVO_TRY(out.spec, read_thumbnail_spec(*spec));
    }
    return out;
}

// Turns the folder ids into tagged containers, in the order given and with repeated ids kept. The
// tag is needed because the request type also carries collections, and a bare number would not say
// which of the two it means.
GetLrcatFolderThumbnailParameters::operator LrcatThumbnailRequest() const {
    LrcatThumbnailRequest request{lrcat_path, {}, spec};
    request.containers.reserve(folder_ids.size());
    for (const std::int64_t id : folder_ids) {
        request.containers.push_back(LrcatContainerId::folder(id));
    }
    return request;
}

// Asks for one collection where the folder form takes a list. The id comes before the path in the
// table and in the reads, so a body with both wrong is answered with the error about the id.
Result<GetLrcatCollectionThumbnailParameters> GetLrcatCollectionThumbnailParameters::from_json(
    const http::Json& value) {
    static constexpr std::array<std::string_view, 3> kFields = {"collection_id", "lrcat_path",
                                                                "spec"};
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"GetLrcatCollectionThumbnailParameters", kFields, 2}));
    TAVO_TRY(const http::Json* id, fields.required(0));
    TAVO_TRY(const std::int64_t collection_id, plain::read_i64(*id));
    TAVO_TRY(const http::Json* path, fields.required(1));
    TAVO_TRY(auto checked, plain::read_path(*path, kFields[1]));
    GetLrcatCollectionThumbnailParameters out{.collection_id = collection_id,
                                              .lrcat_path = std::move(checked)};
    // For an absent spec, required fails, and value_or turns that failure into a null pointer, so
    // the block is skipped and out.spec keeps its default.
    if (const http::Json* spec = fields.required(2).value_or(nullptr)) {
        TAVO_TRY(out.spec, read_thumbnail_spec(*spec));
    }
    return out;
}

// The container list has exactly one entry, so the code behind the request can treat folders and
// collections alike.
GetLrcatCollectionThumbnailParameters::operator LrcatThumbnailRequest() const {
    return LrcatThumbnailRequest{lrcat_path, {LrcatContainerId::collection(collection_id)}, spec};
}

namespace {

// index is the item's position in the request and serves only to name the path, as in
// "items[3].file". Both fields are required, so an item without snapshot_names is refused.
Result<operators::edit::ReshipItem> read_reship_item(const http::Json& value, std::size_t index) {
    static constexpr std::array<std::string_view, 2> kFields = {"file", "snapshot_names"};
    TAVO_TRY(const auto fields, plain::Fields::open(value, {"ReshipItem", kFields, 2}));
    TAVO_TRY(const http::Json* file, fields.required(0));
    TAVO_TRY(auto path, plain::read_path(*file, fmt::format("items[{}].file", index)));
    operators::edit::ReshipItem out{.file = std::move(path), .snapshot_names = {}};
    TAVO_TRY(const http::Json* names, fields.required(1));
    TAVO_TRY(out.snapshot_names, plain::read_string_list(*names));
    return out;
}

}  // namespace

Result<ReshipRequest> ReshipRequest::from_json(const http::Json& value) {
    static constexpr std::array<std::string_view, 1> kFields = {"items"};
    TAVO_TRY(const auto fields, plain::Fields::open(value, {"ReshipParameters", kFields, 1}));
    TAVO_TRY(const http::Json* items, fields.required(0));
    // The check guards the reserve and the loop below: iterating over an object would walk its
    // values as if they were items.
    if (!items->is_array()) return plain::invalid_type(*items, "a sequence");
    ReshipRequest out;
    out.parameters.items.reserve(items->size());
    for (const auto& item : *items) {
        // The number of items stored so far is the index of the one being read, because each pass
        // adds exactly one: with two stored, the third item is read as index 2. The read therefore
        // has to come before the push.
        TAVO_TRY(auto read, read_reship_item(item, out.parameters.items.size()));
        out.parameters.items.push_back(std::move(read));
    }
    return out;
}

namespace {

// Pairs a style with the name its snapshot is to have. Neither field has a default, and a null in
// one of them goes to its reader.
Result<operators::edit::ApplySnapshotStyle> read_snapshot_style(const http::Json& value) {
    static constexpr std::array<std::string_view, 2> kFields = {"style_id", "snapshot_name"};
    TAVO_TRY(const auto fields, plain::Fields::open(value, {"ApplySnapshotStyle", kFields, 2}));
    operators::edit::ApplySnapshotStyle out;
    TAVO_TRY(const http::Json* id, fields.required(0));
    TAVO_TRY(out.style_id, plain::read_uuid(*id));
    TAVO_TRY(const http::Json* name, fields.required(1));
    TAVO_TRY(out.snapshot_name, plain::read_string(*name));
    return out;
}

}  // namespace

// Reads everything the parameters need into locals first, builds the request in one step, and then
// fills in the last two optional fields. Name, files and catalog path are required; a body lacking
// one of them fails before timeout or wait_for_import is looked at.
Result<ApplySnapshotsRequest> ApplySnapshotsRequest::from_json(const http::Json& value) {
    static constexpr std::array<std::string_view, 7> kFields = {
        "snapshot_name", "styles",  "project_id",     "files",
        "catalog_path",  "timeout", "wait_for_import"};
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"ApplySnapshotParameters", kFields, 6}));
    // Null and absent are one case for the fields read through this: project_id, timeout and
    // wait_for_import.
    const auto given = [&](std::size_t i) -> const http::Json* {
        const http::Json* v = fields.get(i);
        return v != nullptr && !v->is_null() ? v : nullptr;
    };
    TAVO_TRY(const http::Json* name, fields.required(0));
    TAVO_TRY(auto snapshot_name, plain::read_string(*name));
    std::vector<operators::edit::ApplySnapshotStyle> styles;
    // Fetched with get and not with given, so a null list is refused as not being a sequence,
    // while a body without the key yields an empty list of styles.
    if (const http::Json* listed = fields.get(1)) {
        if (!listed->is_array()) return plain::invalid_type(*listed, "a sequence");
        for (const auto& style : *listed) {
            TAVO_TRY(auto read, read_snapshot_style(style));
            styles.push_back(std::move(read));
        }
    }
    std::optional<base::Uuid> project_id;
    if (const http::Json* project = given(2)) {
        TAVO_TRY(project_id, plain::read_uuid(*project));
    }
    TAVO_TRY(const http::Json* files, fields.required(3));
    TAVO_TRY(auto paths, plain::read_path_list(*files, "files"));
    TAVO_TRY(const http::Json* catalog, fields.required(4));
    TAVO_TRY(auto catalog_path, plain::read_path(*catalog, "catalog_path"));
    ApplySnapshotsRequest out{{.snapshot_name = std::move(snapshot_name),
                               .styles = std::move(styles),
                               .project_id = project_id,
                               .files = std::move(paths),
                               .catalog_path = std::move(catalog_path),
                               .timeout = std::nullopt,
                               .wait_for_import = std::nullopt}};
    // Refers to the parameters inside out, so the assignments below change the request that is
    // returned.
    auto& p = out.parameters;
    // The number is passed on as read, with no upper limit applied here; absent or null leaves the
    // nullopt set above.
    if (const http::Json* timeout = given(5)) {
        TAVO_TRY(p.timeout, plain::read_u64(*timeout));
    }
    if (const http::Json* wait = given(6)) {
        TAVO_TRY(p.wait_for_import, plain::read_bool(*wait));
    }
    return out;
}

}  // namespace tavo::engine::filters
