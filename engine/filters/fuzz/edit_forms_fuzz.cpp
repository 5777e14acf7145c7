// Fuzz target: any bytes as a plain request body of the /edit routes and as the style
// queries.
// Reading must end with a form or an error that says what was wrong, and an accepted catalog
// body written out again in its object form reads back to the same form; so do an accepted
// index build body, an accepted thumbnail body, an accepted reship body and an accepted
// apply-snapshots body. Every catalog path an accepted body names passes the request-path
// check as it stands.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/request_path.hpp"
#include "engine/filters/edit_forms.hpp"
#include "engine/filters/lrcat_index_form.hpp"
#include "engine/http/json_reader.hpp"

// Takes one input through the readers of the /edit forms and aborts when a reader breaks its
// contract. The bytes are first split as a query string for the three style query readers, then
// parsed once as JSON, and that one value is offered to each body reader in turn, whatever the
// earlier ones said of it. A refusal is a normal outcome as long as its error has a message. Most
// accepted forms are rebuilt as JSON and read a second time, and the two results must be equal.
// Nothing is kept between calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    using filters::BulkFetchLrcatContainerIdsParameters;
    // The view borrows the input at its exact size, so a NUL byte in the middle stays part of the
    // text and no terminator is relied on.
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto params = http::QueryParams::parse(text);
    const auto query = filters::StyleQuery::from_query(params);
    // Queries are held to the message rule alone: an accepted one is not written out and read
    // again.
    if (!query.ok() && query.error().message().empty()) std::abort();
    const auto listing = filters::ListStylesQuery::from_query(params);
    if (!listing.ok() && listing.error().message().empty()) std::abort();
    const auto creation = filters::CreateStyleParameters::from_query(params);
    if (!creation.ok() && creation.error().message().empty()) std::abort();

    const auto value = http::read_plain_json(text);
    // Text that does not parse ends the run here, because every check below needs a value to work
    // on.
    if (!value.ok()) {
        if (value.error().message().empty()) std::abort();
        return 0;
    }
    // A style update, written out again as the array of its four values.
    if (const auto update = filters::UpdateStyleForm::from_json(*value); !update.ok()) {
        if (update.error().message().empty()) std::abort();
    } else {
        // An unset optional becomes null instead of being dropped. The array form goes by
        // position, so leaving out an unset name would move the locked flag into the name's place.
        const auto or_null = [](const auto& v) { return v ? http::Json(*v) : http::Json(); };
        const http::Json again =
            http::Json::array({update->style_id.to_hyphenated(), or_null(update->name),
                               or_null(update->locked), or_null(update->allow_corrections)});
        const auto reread = filters::UpdateStyleForm::from_json(again);
        // Both halves are needed: the rebuilt array must be accepted, and it must also give the
        // same four values, or a swapped pair of fields would go unnoticed.
        if (!reread.ok() || !(*reread == *update)) std::abort();
    }

    // Only a refusal is looked at; the ids of an accepted body are not compared with anything.
    const auto ids = filters::read_lrcat_container_ids(*value);
    if (!ids.ok() && ids.error().message().empty()) std::abort();

    if (const auto build = filters::BuildLrcatIndexParameters::from_json(*value); !build.ok()) {
        if (build.error().message().empty()) std::abort();
    } else {
        const auto& r = build->request;
        // A result that tests true here is a refusal, so a path the form let through must give an
        // empty one.
        if (tavo::base::check_request_path(build->lrcat_path.str(), nullptr)) std::abort();
        // The values stand in the order of the reader's field list. The two ids are both strings,
        // so exchanging them would still be accepted and only the comparison at the end could
        // tell.
        http::Json again = http::Json::array(
            {build->lrcat_path.str(), r.index_batch_id, r.index_id, r.requested_at});
        // The filters take places 4 to 7 of the array, so this order has to follow the field list
        // too.
        for (const auto* f : {&r.catalogs_image_count_filter_options,
                              &r.catalogs_available_image_count_filter_options,
                              &r.catalogs_edited_image_count_filter_options,
                              &r.catalogs_exports_and_edited_image_count_filter_options}) {
            // The serialized filter is text and has to be parsed before it is added; pushed as it
            // is, it would become a JSON string where the reader expects a filter.
            auto filter = http::read_plain_json(f->serialize());
            if (!filter.ok()) std::abort();
            again.push_back(*filter);
        }
        const auto reread = filters::BuildLrcatIndexParameters::from_json(again);
        // The path is compared by itself because it is kept beside the request and not in it.
        if (!reread.ok() || !(reread->request == r) || !(reread->lrcat_path == build->lrcat_path))
            std::abort();
    }

    // A folder thumbnail body, written out again as the array of its three values.
    if (const auto thumb = filters::GetLrcatFolderThumbnailParameters::from_json(*value);
        !thumb.ok()) {
        if (thumb.error().message().empty()) std::abort();
    } else {
        const auto& spec = thumb->spec;
        // The third value is an array of its own: large size, small size, then the threshold.
        const http::Json again = http::Json::array(
            {thumb->lrcat_path.str(), thumb->folder_ids,
             http::Json::array({spec.large_size, spec.small_size, spec.multi_item_threshold})});
        const auto reread = filters::GetLrcatFolderThumbnailParameters::from_json(again);
        if (!reread.ok() || reread->lrcat_path != thumb->lrcat_path ||
            reread->folder_ids != thumb->folder_ids || !(reread->spec == spec)) {
            std::abort();
        }
    }
    if (const auto thumb = filters::GetLrcatCollectionThumbnailParameters::from_json(*value);
        !thumb.ok() && thumb.error().message().empty()) {
        std::abort();
    }

    if (const auto reship = filters::ReshipRequest::from_json(*value); !reship.ok()) {
        if (reship.error().message().empty()) std::abort();
    } else {
        http::Json items = http::Json::array();
        for (const auto& item : reship->parameters.items) {
            // Starting from an empty array means that an item without snapshot names still carries
            // the key, with [] as its value.
            http::Json names = http::Json::array();
            for (const auto& name : item.snapshot_names) names.push_back(name);
            items.push_back(
                http::Json::object({{"file", item.file.str()}, {"snapshot_names", names}}));
        }
        const auto reread =
            filters::ReshipRequest::from_json(http::Json::object({{"items", items}}));
        if (!reread.ok() || !(reread->parameters == reship->parameters)) std::abort();
    }

    // An apply-snapshots body, written out again as the array of its seven values.
    if (const auto apply = filters::ApplySnapshotsRequest::from_json(*value); !apply.ok()) {
        if (apply.error().message().empty()) std::abort();
    } else {
        const auto& p = apply->parameters;
        http::Json styles = http::Json::array();
        for (const auto& s : p.styles) {
            // A style goes out as a pair, the id first and the snapshot name second.
            styles.push_back(http::Json::array({s.style_id.to_hyphenated(), s.snapshot_name}));
        }
        http::Json files = http::Json::array();
        for (const auto& f : p.files) files.push_back(f.str());
        const auto or_null = [](const auto& v) { return v ? http::Json(*v) : http::Json(); };
        // Null holds the place of an unset project, timeout or wait flag. Without it a body with
        // no project would have its files at index 2 instead of 3.
        const http::Json again = http::Json::array(
            {p.snapshot_name, styles,
             p.project_id ? http::Json(p.project_id->to_hyphenated()) : http::Json(), files,
             p.catalog_path.str(), or_null(p.timeout), or_null(p.wait_for_import)});
        const auto reread = filters::ApplySnapshotsRequest::from_json(again);
        if (!reread.ok() || !(reread->parameters == p)) std::abort();
    }

    const auto body = BulkFetchLrcatContainerIdsParameters::from_json(*value);
    // This is the last form tried, so a refusal may leave at once; a check added below would not
    // run for most inputs.
    if (!body.ok()) {
        if (body.error().message().empty()) std::abort();
        return 0;
    }
    http::Json again = http::Json::object();
    again["lrcat_paths"] = http::Json::array();
    for (const auto& p : body->lrcat_paths) {
        if (tavo::base::check_request_path(p.str(), nullptr)) std::abort();
        again["lrcat_paths"].push_back(p.str());
    }
    auto filters_json = http::read_plain_json(body->filters.serialize());
    if (!filters_json.ok()) std::abort();
    again["filters"] = *filters_json;
    // An unset style id is simply left out here, since members of an object are found by key and
    // nothing shifts.
    if (body->style_id) again["style_id"] = body->style_id->to_hyphenated();
    const auto reread = BulkFetchLrcatContainerIdsParameters::from_json(again);
    if (!reread.ok() || reread->lrcat_paths != body->lrcat_paths ||
        !(reread->filters == body->filters) || reread->style_id != body->style_id) {
        std::abort();
    }
    return 0;
}
