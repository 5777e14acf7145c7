#include "engine/handlers/asset_document.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "data/json_text.hpp"

namespace tavo::engine::handlers {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::faces";

using data::widened;

data::Resource resource(std::string type, const base::Uuid& id) {
    data::Resource r;
    r.type = std::move(type);
    r.id = id.to_simple();
    return r;
}

data::Resource face_assessment(std::string type, const base::Uuid& id, const base::Uuid& face_id) {
    auto r = resource(std::move(type), id);
    r.set_relationship("face", "face", face_id.to_simple());
    return r;
}

// The largest of the values, NaN only when every one is NaN.
float nan_ignoring_max(std::initializer_list<float> values) {
    float out = std::nanf("");
    for (const float v : values) out = std::fmax(out, v);
    return out;
}

enum class Kind { Eyes, Focus, Mouth, LookingDown, MainSubject, Bodies };
constexpr std::pair<std::string_view, Kind> kKinds[] = {
    {"eyes", Kind::Eyes},
    {"focus", Kind::Focus},
    {"mouth", Kind::Mouth},
    {"looking_down", Kind::LookingDown},
    {"main_subject", Kind::MainSubject},
    {"bodies", Kind::Bodies},
};

bool wanted(std::span<const std::string> names, Kind kind) {
    for (const auto& [name, k] : kKinds) {
        if (k != kind) continue;
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    return false;
}

// Appends the resources of one kind, or warns and appends nothing when the read failed.
template <typename T, typename Build>
void append_kind(std::vector<data::Resource>& out, std::string_view name,
                 base::Result<std::vector<T>> records, Build&& build) {
    if (!records.ok()) {
        TAVO_WARN(kTarget, "Leaving {} out of the face includes: {}", name,
                  records.error().chain());
        return;
    }
    for (const auto& record : *records) out.push_back(build(record));
}

}  // namespace

data::Resource eye_assessment_resource(const data::EyeAssessment& eye) {
    auto r = face_assessment("eye_assessment", eye.id, eye.face_id);
    r.attributes["closed_eye"] = widened(eye.closed_eye);
    r.attributes["glasses"] = widened(eye.glasses);
    r.attributes["mid_blink"] = widened(eye.mid_blink);
    r.attributes["open_eye"] = widened(eye.open_eye);
    r.attributes["partially_open_eye"] = widened(eye.partially_open_eye);
    r.attributes["not_in_view"] = widened(eye.not_in_view);
    r.attributes["barely_open"] = widened(eye.barely_open);
    r.attributes["appears_closed_side_face"] = widened(eye.appears_closed_side_face);
    r.attributes["appears_open_side_face"] = widened(eye.appears_open_side_face);
    return r;
}

data::Resource focus_assessment_resource(const data::FocusAssessment& focus) {
    auto r = face_assessment("focus_assessment", focus.id, focus.face_id);
    r.attributes["terrible"] = widened(focus.terrible);
    r.attributes["bad"] = widened(focus.bad);
    r.attributes["soft"] = widened(focus.soft);
    r.attributes["ok"] = widened(focus.ok);
    r.attributes["good"] = widened(focus.good);
    r.attributes["perfect"] = widened(focus.perfect);
    float score = 0;
    std::int32_t user_facing = 0;
    if (focus.score && focus.user_facing_score) {
        score = *focus.score;
        user_facing = *focus.user_facing_score;
    } else {
        score = focus.score_from_classes();
        user_facing = data::FocusAssessment::user_facing_score_of(score);
    }
    r.attributes["score"] = widened(score);
    r.attributes["user_facing_score"] = user_facing;
    return r;
}

data::Resource mouth_assessment_resource(const data::MouthAssessment& mouth) {
    auto r = face_assessment("mouth_assessment", mouth.id, mouth.face_id);
    r.attributes["closed_smile"] = widened(mouth.closed_smile);
    r.attributes["mouth_angled_down"] = widened(mouth.mouth_angled_down);
    r.attributes["neutral_closed"] = widened(mouth.neutral_closed);
    r.attributes["open_smile"] = widened(mouth.open_smile);
    r.attributes["open_wide_smile"] = widened(mouth.open_wide_smile);
    r.attributes["open_smile_with_tongue"] = widened(mouth.open_smile_with_tongue);
    r.attributes["open_wide_smile_with_tongue"] = widened(mouth.open_wide_smile_with_tongue);
    r.attributes["neutral_open"] = widened(mouth.neutral_open);
    r.attributes["open_not_smiling"] = widened(mouth.open_not_smiling);
    r.attributes["pursed_lips"] = widened(mouth.pursed_lips);
    r.attributes["tongue_out"] = widened(mouth.tongue_out);
    r.attributes["obscured_by_something"] = widened(mouth.obscured_by_something);
    r.attributes["kissing"] = widened(nan_ignoring_max(
        {mouth.almost_kissing, mouth.obscured_kissing, mouth.one_kissing, mouth.kissing}));
    return r;
}

data::Resource looking_down_assessment_resource(const data::LookingDownAssessment& looking_down) {
    auto r = face_assessment("looking_down_assessment", looking_down.id, looking_down.face_id);
    r.attributes["looking_down"] = looking_down.looking_down ? 1 : 0;
    return r;
}

data::Resource main_subject_assessment_resource(const data::MainSubjectAssessment& main_subject) {
    auto r = face_assessment("main_subject_assessment", main_subject.face_id, main_subject.face_id);
    r.attributes["main"] = widened(main_subject.main);
    r.attributes["secondary"] = widened(main_subject.secondary);
    r.attributes["not-important"] = widened(main_subject.not_important);
    return r;
}

data::Resource body_resource(const query::bodies::Body& body) {
    auto r = resource("body", body.id);
    r.attributes["xmin"] = widened(body.xmin);
    r.attributes["ymin"] = widened(body.ymin);
    r.attributes["xmax"] = widened(body.xmax);
    r.attributes["ymax"] = widened(body.ymax);
    r.set_relationship("asset", "asset", body.asset_id.to_simple());
    return r;
}

data::Resource object_resource(const query::objects::DetectedObject& object) {
    auto r = resource("object", object.id);
    r.attributes["xmin"] = widened(object.xmin);
    r.attributes["ymin"] = widened(object.ymin);
    r.attributes["xmax"] = widened(object.xmax);
    r.attributes["ymax"] = widened(object.ymax);
    if (object.hot_point_x && object.hot_point_y && object.hot_point_heat) {
        r.attributes["hot_point"] = {{"heat", widened(*object.hot_point_heat)},
                                     {"x", widened(*object.hot_point_x)},
                                     {"y", widened(*object.hot_point_y)}};
    }
    r.set_relationship("asset", "asset", object.asset_id.to_simple());
    return r;
}

data::Resource animal_resource(const query::animals::Animal& animal) {
    auto r = resource("animal", animal.id);
    r.attributes["xmin"] = widened(animal.xmin);
    r.attributes["ymin"] = widened(animal.ymin);
    r.attributes["xmax"] = widened(animal.xmax);
    r.attributes["ymax"] = widened(animal.ymax);
    r.attributes["label"] = animal.label;
    r.attributes["confidence"] = widened(animal.confidence);
    r.set_relationship("asset", "asset", animal.asset_id.to_simple());
    return r;
}

std::vector<data::Resource> get_face_includes(const operators::AssetsOperator& assets,
                                              const operators::FacesOperator& faces,
                                              std::span<const data::Face> face_list,
                                              std::span<const std::string> names) {
    base::log::Span span(base::log::Level::Info, kTarget, "get_face_includes",
                         {{"count", std::to_string(face_list.size())}});
    auto wanted = [&](Kind kind) { return handlers::wanted(names, kind); };
    std::vector<data::Face> foreground;
    for (const auto& face : face_list) {
        if (!face.background) foreground.push_back(face);
    }
    const std::span<const data::Face> working(foreground);

    std::vector<data::Resource> out;
    if (wanted(Kind::Eyes)) {
        append_kind(out, "eyes", faces.eye_assessments(working), eye_assessment_resource);
    }
    if (wanted(Kind::Focus)) {
        append_kind(out, "focus", faces.focus_assessments(working), focus_assessment_resource);
    }
    if (wanted(Kind::Mouth)) {
        append_kind(out, "mouth", faces.mouth_assessments(working), mouth_assessment_resource);
    }
    if (wanted(Kind::LookingDown)) {
        append_kind(out, "looking_down", faces.looking_down_assessments(working),
                    looking_down_assessment_resource);
    }
    if (wanted(Kind::MainSubject)) {
        append_kind(out, "main_subject", faces.main_subject_assessments(working),
                    main_subject_assessment_resource);
    }
    if (wanted(Kind::Bodies) && !face_list.empty()) {
        append_kind(out, "bodies", assets.bodies(face_list.front().asset_id), body_resource);
    }
    return out;
}

namespace {

using PhotoOfFace = std::unordered_map<base::Uuid, std::size_t>;

// Adds the resources of one assessment kind to the photos of their faces. A read of one
// photo's faces returns its records in face id order (the face id index serves the read),
// the records of one face in the database's order; a stable sort by face id gives the
// batch's records of each photo that order whatever plan served the batch.
template <typename T, typename Build>
base::Result<void> add_kind(std::vector<std::vector<data::Resource>>& photos,
                            const PhotoOfFace& photo_of_face, base::Result<std::vector<T>> read,
                            Build&& build) {
    if (!read.ok()) return std::move(read).error();
    std::vector<std::vector<const T*>> by_photo(photos.size());
    for (const T& record : *read) {
        const auto at = photo_of_face.find(record.face_id);
        if (at != photo_of_face.end()) by_photo[at->second].push_back(&record);
    }
    for (std::size_t i = 0; i < photos.size(); ++i) {
        auto& records = by_photo[i];
        std::stable_sort(records.begin(), records.end(),
                         [](const T* a, const T* b) { return a->face_id < b->face_id; });
        for (const T* record : records) photos[i].push_back(build(*record));
    }
    return {};
}

// The batched reads behind `faces_with_includes_of_assets`, per photo; any failing read
// of faces or assessments fails the whole.
base::Result<std::vector<std::vector<data::Resource>>> read_batched(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names) {
    TAVO_TRY(auto found, faces.faces_of_assets(project_id, asset_ids));
    std::unordered_map<base::Uuid, std::size_t> photo_of_asset;
    photo_of_asset.reserve(asset_ids.size());
    for (std::size_t i = 0; i < asset_ids.size(); ++i) photo_of_asset.emplace(asset_ids[i], i);
    // Each photo's faces keep the order of the read, which is that of a read of the photo.
    std::vector<std::vector<data::Face>> faces_of(asset_ids.size());
    for (auto& face : found) {
        const auto at = photo_of_asset.find(face.asset_id);
        if (at != photo_of_asset.end()) faces_of[at->second].push_back(std::move(face));
    }
    std::vector<std::vector<data::Resource>> photos(asset_ids.size());
    std::vector<data::Face> foreground;
    PhotoOfFace photo_of_face;
    for (std::size_t i = 0; i < faces_of.size(); ++i) {
        append_face_resources(photos[i], faces_of[i]);
        for (const auto& face : faces_of[i]) {
            if (face.background) continue;
            foreground.push_back(face);
            photo_of_face.emplace(face.id, i);
        }
    }
    const std::span<const data::Face> working(foreground);
    if (wanted(names, Kind::Eyes)) {
        TAVO_TRY_VOID(add_kind(photos, photo_of_face, faces.eye_assessments(working),
                               eye_assessment_resource));
    }
    if (wanted(names, Kind::Focus)) {
        TAVO_TRY_VOID(add_kind(photos, photo_of_face, faces.focus_assessments(working),
                               focus_assessment_resource));
    }
    if (wanted(names, Kind::Mouth)) {
        TAVO_TRY_VOID(add_kind(photos, photo_of_face, faces.mouth_assessments(working),
                               mouth_assessment_resource));
    }
    if (wanted(names, Kind::LookingDown)) {
        TAVO_TRY_VOID(add_kind(photos, photo_of_face, faces.looking_down_assessments(working),
                               looking_down_assessment_resource));
    }
    if (wanted(names, Kind::MainSubject)) {
        TAVO_TRY_VOID(add_kind(photos, photo_of_face, faces.main_subject_assessments(working),
                               main_subject_assessment_resource));
    }
    // Bodies are read per photo that has faces, as asked for rarely; a failing read is left
    // out of that photo with its warning.
    if (wanted(names, Kind::Bodies)) {
        for (std::size_t i = 0; i < faces_of.size(); ++i) {
            if (faces_of[i].empty()) continue;
            append_kind(photos[i], "bodies", assets.bodies(faces_of[i].front().asset_id),
                        body_resource);
        }
    }
    return photos;
}

}  // namespace

base::Result<std::vector<data::Resource>> faces_with_includes_of_assets(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names) {
    base::log::Span span(base::log::Level::Info, kTarget, "faces_with_includes_of_assets",
                         {{"count", std::to_string(asset_ids.size())}});
    std::vector<data::Resource> out;
    auto batched = read_batched(assets, faces, project_id, asset_ids, names);
    if (batched.ok()) {
        std::size_t total = 0;
        for (const auto& photo : *batched) total += photo.size();
        out.reserve(total);
        for (auto& photo : *batched) {
            for (auto& resource : photo) out.push_back(std::move(resource));
        }
        return out;
    }
    // The root cause only: the outer messages list every face id of the project.
    TAVO_DEBUG(kTarget, "Reading the faces of project {} photo by photo: {}",
               project_id.to_hyphenated(), batched.error().root_cause().message());
    for (const auto& asset_id : asset_ids) {
        TAVO_TRY(const auto list, faces.faces(asset_id));
        append_face_resources(out, list);
        auto extra = get_face_includes(assets, faces, list, names);
        for (auto& resource : extra) out.push_back(std::move(resource));
    }
    return out;
}

std::vector<data::Resource> assets_to_resources(std::span<const data::Asset> assets) {
    std::vector<data::Resource> out;
    out.reserve(assets.size());
    for (const auto& asset : assets) out.push_back(asset.serialize());
    return out;
}

data::Resource person_resource(const query::people::PersonWithCount& person) {
    auto r = resource("person", person.person.id);
    r.attributes["name"] =
        person.person.name ? nlohmann::json(*person.person.name) : nlohmann::json(nullptr);
    r.attributes["display_face_id"] =
        person.person.display_face_id ? nlohmann::json(person.person.display_face_id->to_simple())
                                      : nlohmann::json(nullptr);
    r.attributes["face_count"] = person.count;
    return r;
}

std::vector<data::ResourceIdentifier> person_identifiers(
    std::span<const query::people::PersonWithCount> people) {
    std::vector<data::ResourceIdentifier> out;
    out.reserve(people.size());
    for (const auto& p : people) out.push_back({"person", p.person.id.to_simple()});
    return out;
}

std::vector<data::Resource> person_resources(
    std::span<const query::people::PersonWithCount> people) {
    std::vector<data::Resource> out;
    out.reserve(people.size());
    for (const auto& p : people) out.push_back(person_resource(p));
    return out;
}

std::vector<data::Resource> face_resources(std::span<const data::Face> faces) {
    std::vector<data::Resource> out;
    append_face_resources(out, faces);
    return out;
}

void append_face_resources(std::vector<data::Resource>& out, std::span<const data::Face> faces) {
    out.reserve(out.size() + faces.size());
    for (const auto& face : faces) out.push_back(face.serialize());
}

}  // namespace tavo::engine::handlers
