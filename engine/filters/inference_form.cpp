/*
 * Turns the JSON body of an edit-inference request into typed parameters. The request's own four
 * keys are read first; the remaining keys are then gathered into a second object, which is tried
 * as a list of styles and after that as one style. Fields are fetched by their index in the name
 * arrays, so the order of those arrays is part of the code. A bad request field ends the reading
 * with its own error, while errors inside the styles are dropped in favour of one message for both
 * forms.
 */
#include "engine/filters/inference_form.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "engine/http/plain_form.hpp"

namespace tavo::engine::filters {
namespace {

namespace plain = http::plain;
using base::Error;
using base::Result;
using operators::edit::EditInferenceStyle;
using operators::edit::LrcSnapshotInfo;

// from_json uses the positions 0 to 3, and style_keys uses the same list to tell which keys are
// left for the styles. A request field missing here would end up among the style keys.
constexpr std::array<std::string_view, 4> kRequestFields = {
    "files", "online", "force_model_download", "should_perform_auto_rotation"};
constexpr std::array<std::string_view, 4> kStyleFields = {"style_id", "sharelink_id",
                                                          "snapshot_info", "camera_raw"};
constexpr std::array<std::string_view, 1> kSnapshotFields = {"name"};

// Absent and null both come back as nullptr, so callers leave the member unset in either case.
const http::Json* given(const plain::Fields& fields, std::size_t i) {
    const http::Json* v = fields.get(i);
    return v != nullptr && !v->is_null() ? v : nullptr;
}

Result<LrcSnapshotInfo> read_snapshot(const http::Json& value) {
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"LrcSnapshotInfo", kSnapshotFields, 1}));
    TAVO_TRY(const http::Json* name, fields.required(0));
    TAVO_TRY(std::string text, plain::read_string(*name));
    return LrcSnapshotInfo{std::move(text)};
}

Result<EditInferenceStyle> read_style(const http::Json& value) {
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"EditInferenceStyle", kStyleFields, 4}));
    EditInferenceStyle style;
    TAVO_TRY(const http::Json* id, fields.required(0));
    TAVO_TRY(style.style_id, plain::read_uuid(*id));
    if (const http::Json* v = given(fields, 1)) {
        TAVO_TRY(style.sharelink_id, plain::read_uuid(*v));
    }
    if (const http::Json* v = given(fields, 2)) {
        TAVO_TRY(style.snapshot_info, read_snapshot(*v));
    }
    if (const http::Json* v = given(fields, 3)) {
        TAVO_TRY(style.camera_raw, plain::read_bool(*v));
    }
    return style;
}

// The keys of the body that are not the request's own, in body order.
http::Json style_keys(const http::Json& body) {
    http::Json rest = http::Json::object();
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& key = it.key();
        bool known = false;
        for (const auto f : kRequestFields) known = known || key == f;
        // A body with "files", "online" and "style_id" leaves an object that holds "style_id"
        // alone.
        if (!known) rest[key] = it.value();
    }
    return rest;
}

std::optional<operators::edit::StyleSpec> read_style_spec(const http::Json& rest) {
    // Multiple first: a "styles" list, every element a style.
    if (const auto it = rest.find("styles"); it != rest.end() && it->is_array()) {
        std::vector<EditInferenceStyle> styles;
        bool fits = true;
        for (const auto& element : *it) {
            auto style = read_style(element);
            // One bad element gives up the whole list instead of being skipped; the same object
            // then gets its chance as a single style.
            if (!style.ok()) {
                fits = false;
                break;
            }
            styles.push_back(std::move(*style));
        }
        // An empty list also fits, and gives a spec with no styles.
        if (fits) return operators::edit::StyleSpec{std::move(styles)};
    }
    auto single = read_style(rest);
    if (single.ok()) return operators::edit::StyleSpec{std::move(*single)};
    return std::nullopt;
}

}  // namespace

Result<EditInferenceForm> EditInferenceForm::from_json(const http::Json& value) {
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"EditInferenceParameters", kRequestFields, 0, false}));
    EditInferenceForm form;
    auto& p = form.parameters;
    TAVO_TRY(const http::Json* files, fields.required(0));
    TAVO_TRY(p.files, plain::read_path_list(*files, "files"));
    TAVO_TRY(const http::Json* online, fields.required(1));
    TAVO_TRY(p.online, plain::read_bool(*online));
    if (const http::Json* force = given(fields, 2)) {
        TAVO_TRY(p.force_model_download, plain::read_bool(*force));
    }
    // This uses get() and not given(), so an explicit null reaches read_bool, while an absent key
    // keeps the member's default.
    if (const http::Json* rotation = fields.get(3)) {
        TAVO_TRY(p.should_perform_auto_rotation, plain::read_bool(*rotation));
    }
    auto styles = read_style_spec(style_keys(value));
    if (!styles) return Error("data did not match any variant of untagged enum StyleSpec");
    p.styles = std::move(*styles);
    return form;
}

}  // namespace tavo::engine::filters
