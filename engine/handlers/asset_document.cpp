/*
 * Turns faces, their assessments and bodies, together with assets, people, objects and animals,
 * into the resources of a JSON reply. The batch path reads the faces of many photos, then the
 * records of the asked kinds, sorts them into per-photo slots and walks them in one fixed order.
 * That walk either builds resources or, through IncludedFaces, writes the same content straight to
 * a ResourceWriter. When the batch read fails, both forms fall back to reading photo by photo,
 * where a failing kind is only warned about and left out. The builders and RecordWriter describe
 * the same attributes twice, so a change to one needs the same change in the other.
 */
#include "engine/handlers/asset_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "data/json_text.hpp"
#include "engine/handlers/resource_writer.hpp"
#include "query/faces.hpp"

namespace tavo::engine::handlers {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::faces";

using data::widened;

// The id is put in the same text form that relationships use for theirs, so a reference and the
// resource it points to compare equal as strings.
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
    // Starting from NaN works because fmax returns the other operand when one is NaN. For {NaN,
    // 0.2, 0.7, 0.1} the running value goes NaN, NaN, 0.2, 0.7, 0.7; starting from 0 would hide
    // the case where all are NaN.
    float out = std::nanf("");
    for (const float v : values) out = std::fmax(out, v);
    return out;
}

// The position of a kind here is also its bit number in included_kinds, so reordering the kinds
// changes the masks that function returns.
enum class Kind { Eyes, Focus, Mouth, LookingDown, MainSubject, Bodies };
// Maps the names a request may ask for to their kinds. A kind missing from this table is never
// wanted, whatever names are passed.
constexpr std::pair<std::string_view, Kind> kKinds[] = {
    {"eyes", Kind::Eyes},
    {"focus", Kind::Focus},
    {"mouth", Kind::Mouth},
    {"looking_down", Kind::LookingDown},
    {"main_subject", Kind::MainSubject},
    {"bodies", Kind::Bodies},
};

// Looks up the table name of the kind, then searches the request for exactly that text. Names that
// match no kind have no effect, and a repeated name counts once.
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
    // A failed kind costs only its own resources: what is already in the list stays, and the
    // caller goes on with its next kind.
    if (!records.ok()) {
        TAVO_WARN(kTarget, "Leaving {} out of the face includes: {}", name,
                  records.error().chain());
        return;
    }
    for (const auto& record : *records) out.push_back(build(record));
}

}  // namespace

// Packs the asked kinds into one number, one bit per kind at its position in Kind. Names {"mouth",
// "eyes"} give bits 2 and 0, so 4 | 1 = 5, and the order or repetition of names does not change
// the result.
std::uint32_t included_kinds(std::span<const std::string> names) {
    std::uint32_t bits = 0;
    for (const auto& [name, kind] : kKinds)
        if (wanted(names, kind)) bits |= 1U << static_cast<unsigned>(kind);
    return bits;
}

// The insertion order here need not match RecordWriter, which spells out the sorted order by hand.
// The names and values must match.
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
    // The two stored scores are used only as a pair. If one is missing, the other is ignored and
    // both are worked out again from the class values, so the user-facing score never comes from a
    // different score than the one beside it through mixing stored and computed values.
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
    // Four separate values go out as one attribute, the largest of them that is a number. The
    // separate values do not appear in the resource.
    r.attributes["kissing"] = widened(nan_ignoring_max(
        {mouth.almost_kissing, mouth.obscured_kissing, mouth.one_kissing, mouth.kissing}));
    return r;
}

data::Resource looking_down_assessment_resource(const data::LookingDownAssessment& looking_down) {
    auto r = face_assessment("looking_down_assessment", looking_down.id, looking_down.face_id);
    // Goes out as the number 1 or 0, not as a JSON boolean; RecordWriter writes the same digits.
    r.attributes["looking_down"] = looking_down.looking_down ? 1 : 0;
    return r;
}

data::Resource main_subject_assessment_resource(const data::MainSubjectAssessment& main_subject) {
    // The face id serves both as the resource's own id and as the target of its face relationship,
    // so there can be one such resource per face in a document without repeating an id.
    auto r = face_assessment("main_subject_assessment", main_subject.face_id, main_subject.face_id);
    r.attributes["main"] = widened(main_subject.main);
    r.attributes["secondary"] = widened(main_subject.secondary);
    // This attribute name has a hyphen where the field has an underscore. Readers of the reply see
    // the hyphen, so the spelling is part of the output.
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
    // The hot point is all or nothing: if one of the three values is absent, the attribute is left
    // out rather than sent in part or as null.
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

// Collects the asked records for the faces of one photo, in the kind order for_each_of_photo also
// uses. It cannot fail: a read that goes wrong is logged by append_kind and its kind is missing
// from the result.
std::vector<data::Resource> get_face_includes(const operators::AssetsOperator& assets,
                                              const operators::FacesOperator& faces,
                                              std::span<const data::Face> face_list,
                                              std::span<const std::string> names) {
    base::log::Span span(base::log::Level::Info, kTarget, "get_face_includes",
                         {{"count", std::to_string(face_list.size())}});
    // The lambda hides the free function of the same name, so the call inside it has to be
    // qualified to reach that function.
    auto wanted = [&](Kind kind) { return handlers::wanted(names, kind); };
    std::vector<data::Face> foreground;
    for (const auto& face : face_list) {
        // Background faces get no assessments. The faces themselves are not filtered out of the
        // document here, since this function does not add faces.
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
    // Tests the full face list, not the foreground one, so a photo with only background faces
    // still gets its bodies. Only the asset of the first face is read, which is why the list must
    // hold the faces of a single photo.
    if (wanted(Kind::Bodies) && !face_list.empty()) {
        append_kind(out, "bodies", assets.bodies(face_list.front().asset_id), body_resource);
    }
    return out;
}

namespace {

using PhotoOfFace = std::unordered_map<base::Uuid, std::size_t>;

}  // namespace

// The records of one assessment kind read for a batch of photos, and for each photo the
// order its records go out in.
template <typename T>
struct KindRecords {
    // Stays false for a kind that was not asked for. In that state of_photo is empty and must not
    // be indexed by photo.
    bool read = false;
    std::vector<T> records;
    // For each photo, indexes into records. Sorting these small numbers gives the output order
    // without moving the records themselves.
    std::vector<std::vector<std::uint32_t>> of_photo;
};

// What the batched reads found, per photo: its faces, the records of each kind asked for,
// its bodies (already resources: they are read photo by photo, and rarely).
struct Batched {
    // Like bodies and the of_photo lists, indexed by the position of the photo in the asset ids
    // passed to read_batched, not by an id.
    std::vector<std::vector<data::Face>> faces;
    KindRecords<data::EyeAssessment> eyes;
    KindRecords<data::FocusAssessment> focus;
    KindRecords<data::MouthAssessment> mouths;
    KindRecords<data::LookingDownAssessment> looking_down;
    KindRecords<data::MainSubjectAssessment> main_subjects;
    std::vector<std::vector<data::Resource>> bodies;
};

namespace {

// Places the records of one assessment kind with the photos of their faces. A read of one
// photo's faces returns its records in face id order (the face id index serves the read),
// the records of one face in the database's order; a stable sort by face id gives the
// batch's records of each photo that order whatever plan served the batch.
template <typename T>
base::Result<void> place_kind(KindRecords<T>& kind, std::size_t photos,
                              const PhotoOfFace& photo_of_face, base::Result<std::vector<T>> read) {
    if (!read.ok()) return std::move(read).error();
    kind.read = true;
    kind.records = std::move(*read);
    // Gives each photo a list even when no record was found, so that once read is true an index
    // below the photo count is valid.
    kind.of_photo.assign(photos, {});
    for (std::size_t i = 0; i < kind.records.size(); ++i) {
        const auto at = photo_of_face.find(kind.records[i].face_id);
        // A record whose face is not in the map is dropped. This is what removes the records of
        // background faces and of photos not listed when the rows come from a walk of the whole
        // project.
        if (at != photo_of_face.end())
            kind.of_photo[at->second].push_back(static_cast<std::uint32_t>(i));
    }
    for (auto& order : kind.of_photo) {
        // Sorts indexes by the face id of the record behind them. If records 0, 1 and 2 belong to
        // faces B, A and B, the order becomes 1, 0, 2: face A first, and the two records of B
        // still as they were read. An unstable sort could swap those two.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return kind.records[a].face_id < kind.records[b].face_id;
        });
    }
    return {};
}

// The batched reads behind `faces_with_includes_of_assets`; any failing read of faces or
// assessments fails the whole. With `whole_project` one walk of all the project's faces
// reads them with every kind asked for, and the rows of any photo not listed are dropped
// here; else the faces of the listed photos are read, then each kind for their foreground
// faces.
base::Result<Batched> read_batched(const operators::AssetsOperator& assets,
                                   const operators::FacesOperator& faces,
                                   const base::Uuid& project_id,
                                   std::span<const base::Uuid> asset_ids,
                                   std::span<const std::string> names, bool whole_project) {
    // Holds a value only after a project walk. The rows lambda below tests this to tell which
    // source to use.
    std::optional<query::faces::ProjectFaces> walked;
    std::vector<data::Face> found;
    if (whole_project) {
        // The walk is told which kinds to collect, so the same names decide here what is read and
        // further down what is placed. The two lists of kinds must agree, or a kind would be
        // placed without having been read.
        const query::faces::WalkKinds kinds{
            .eyes = wanted(names, Kind::Eyes),
            .focus = wanted(names, Kind::Focus),
            .mouths = wanted(names, Kind::Mouth),
            .looking_down = wanted(names, Kind::LookingDown),
            .main_subjects = wanted(names, Kind::MainSubject),
        };
        TAVO_TRY(walked, faces.walk_of_project(project_id, kinds));
        // Moves out only the faces; the assessment rows stay in walked until their own kind is
        // placed.
        found = std::move(walked->faces);
    } else {
        TAVO_TRY(found, faces.faces_of_assets(project_id, asset_ids));
    }
    std::unordered_map<base::Uuid, std::size_t> photo_of_asset;
    photo_of_asset.reserve(asset_ids.size());
    // If an asset id is listed twice, emplace keeps the first position. The faces then go to that
    // slot, and the later slot stays empty.
    for (std::size_t i = 0; i < asset_ids.size(); ++i) photo_of_asset.emplace(asset_ids[i], i);
    // Each photo's faces keep the order of the read, which is that of a read of the photo.
    Batched out;
    const std::size_t photos = asset_ids.size();
    out.faces.resize(photos);
    for (auto& face : found) {
        const auto at = photo_of_asset.find(face.asset_id);
        // Drops faces of photos that are not in the list, which a project walk can return. The
        // face is moved, so found must not be read after this loop.
        if (at != photo_of_asset.end()) out.faces[at->second].push_back(std::move(face));
    }
    std::vector<data::Face> foreground;
    PhotoOfFace photo_of_face;
    for (std::size_t i = 0; i < photos; ++i) {
        for (const auto& face : out.faces[i]) {
            // Skipping background faces here has two effects: their assessments are not requested,
            // and they are absent from the map, so place_kind drops such rows if a walk returned
            // them.
            if (face.background) continue;
            // The copies are needed only as input for the separate reads. After a walk the list
            // stays empty, because the rows are already at hand.
            if (!whole_project) foreground.push_back(face);
            photo_of_face.emplace(face.id, i);
        }
    }
    const std::span<const data::Face> working(foreground);
    // The rows of one kind: those the walk read, or else a read of the foreground faces.
    auto rows = [&](auto member, auto read) {
        using Rows = std::remove_cvref_t<decltype((*walked).*member)>;
        // Moves the rows out of walked, so each kind may be asked for only once. Both branches
        // give the same Result type, which lets place_kind treat a walk and a separate read alike;
        // the read callable is not run when there was a walk.
        if (walked) return base::Result<Rows>(std::move((*walked).*member));
        return read();
    };
    using Walked = query::faces::ProjectFaces;
    if (wanted(names, Kind::Eyes)) {
        auto read = rows(&Walked::eyes, [&] { return faces.eye_assessments(working); });
        // A failed read returns from read_batched at once, and whatever was placed before it is
        // discarded with the batch.
        TAVO_TRY_VOID(place_kind(out.eyes, photos, photo_of_face, std::move(read)));
    }
    if (wanted(names, Kind::Focus)) {
        auto read = rows(&Walked::focus, [&] { return faces.focus_assessments(working); });
        TAVO_TRY_VOID(place_kind(out.focus, photos, photo_of_face, std::move(read)));
    }
    if (wanted(names, Kind::Mouth)) {
        auto read = rows(&Walked::mouths, [&] { return faces.mouth_assessments(working); });
        TAVO_TRY_VOID(place_kind(out.mouths, photos, photo_of_face, std::move(read)));
    }
    if (wanted(names, Kind::LookingDown)) {
        auto read =
            rows(&Walked::looking_down, [&] { return faces.looking_down_assessments(working); });
        TAVO_TRY_VOID(place_kind(out.looking_down, photos, photo_of_face, std::move(read)));
    }
    if (wanted(names, Kind::MainSubject)) {
        auto read =
            rows(&Walked::main_subjects, [&] { return faces.main_subject_assessments(working); });
        TAVO_TRY_VOID(place_kind(out.main_subjects, photos, photo_of_face, std::move(read)));
    }
    // Bodies are read per photo that has faces, as asked for rarely; a failing read is left
    // out of that photo with its warning.
    out.bodies.resize(photos);
    if (wanted(names, Kind::Bodies)) {
        for (std::size_t i = 0; i < photos; ++i) {
            // There is no face to take the asset id from, and get_face_includes likewise reads no
            // bodies for an empty face list. Background faces count here, as they do there.
            if (out.faces[i].empty()) continue;
            append_kind(out.bodies[i], "bodies", assets.bodies(out.faces[i].front().asset_id),
                        body_resource);
        }
    }
    return out;
}

// Hands `emit` every record of the batch in document order: per photo its faces, then its
// records kind by kind, then its bodies.
template <typename Emit>
void for_each_of_photo(const Batched& b, std::size_t photo, Emit&& emit) {
    auto kind = [&](const auto& k) {
        // For a kind that was not read there is no list for the photo, so this return is what
        // keeps the index below within bounds.
        if (!k.read) return;
        for (const auto i : k.of_photo[photo]) emit(k.records[i]);
    };
    for (const auto& face : b.faces[photo]) emit(face);
    // These calls fix the order of kinds in the document. It has to stay the order of
    // get_face_includes, or the same request would give a different order after a fallback.
    kind(b.eyes);
    kind(b.focus);
    kind(b.mouths);
    kind(b.looking_down);
    kind(b.main_subjects);
    for (const auto& body : b.bodies[photo]) emit(body);
}

// Photos come in the order of the asset ids. The callable is passed on as an lvalue, not
// forwarded, since it is used again for the next photo.
template <typename Emit>
void for_each_in_order(const Batched& b, Emit&& emit) {
    for (std::size_t photo = 0; photo < b.faces.size(); ++photo) for_each_of_photo(b, photo, emit);
}

// The resource of each record, as the builders above make it.
data::Resource resource_of(const data::Face& face) { return face.serialize(); }
data::Resource resource_of(const data::EyeAssessment& r) { return eye_assessment_resource(r); }
data::Resource resource_of(const data::FocusAssessment& r) { return focus_assessment_resource(r); }
data::Resource resource_of(const data::MouthAssessment& r) { return mouth_assessment_resource(r); }
data::Resource resource_of(const data::LookingDownAssessment& r) {
    return looking_down_assessment_resource(r);
}
data::Resource resource_of(const data::MainSubjectAssessment& r) {
    return main_subject_assessment_resource(r);
}
// Bodies were turned into resources while reading. They are copied because the batch is walked as
// const.
data::Resource resource_of(const data::Resource& r) { return r; }

// The per-photo reads a failed batch falls back to: a failing faces read fails the call.
base::Result<std::vector<data::Resource>> read_photo_by_photo(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    std::span<const base::Uuid> asset_ids, std::span<const std::string> names) {
    std::vector<data::Resource> out;
    for (const auto& asset_id : asset_ids) {
        // Per photo the faces come first and their includes after them, the same document order
        // the batch walk gives. An assessment read that made the batch fail may fail again here,
        // but then it only removes that kind from that photo.
        TAVO_TRY(const auto list, faces.faces(asset_id));
        append_face_resources(out, list);
        auto extra = get_face_includes(assets, faces, list, names);
        for (auto& resource : extra) out.push_back(std::move(resource));
    }
    return out;
}

// Builds the whole list as resources in memory. A failed batch is not an error for the caller:
// only a failing faces read in the fallback is returned as one.
base::Result<std::vector<data::Resource>> faces_with_includes(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names, bool whole_project) {
    base::log::Span span(base::log::Level::Info, kTarget, "faces_with_includes_of_assets",
                         {{"count", std::to_string(asset_ids.size())}});
    auto batched = read_batched(assets, faces, project_id, asset_ids, names, whole_project);
    // Nothing has been added to a result before this check, so the fallback starts from an empty
    // list and cannot repeat records.
    if (batched.ok()) {
        std::vector<data::Resource> out;
        for_each_in_order(*batched,
                          [&](const auto& record) { out.push_back(resource_of(record)); });
        return out;
    }
    // The root cause only: the outer messages list every face id of the project.
    TAVO_DEBUG(kTarget, "Reading the faces of project {} photo by photo: {}",
               project_id.to_hyphenated(), batched.error().root_cause().message());
    return read_photo_by_photo(assets, faces, asset_ids, names);
}

// Writers of the records' resources straight into a reply: the bytes ResourceWriter gives
// for the resources built above, attributes in the byte order of their names.
class RecordWriter {
  public:
    // Keeps a reference, so the writer has to outlive this object. Each call operator writes one
    // complete resource object: begin opens it, the attribute helpers fill it, and the end closes
    // attributes, relationships and the object.
    explicit RecordWriter(ResourceWriter& w) : w_(w) {}

    void operator()(const data::Face& f) {
        begin("face", f.id);
        label("assessment_rating", f.assessment_rating);
        key("background");
        w_.raw(f.background ? "true" : "false");
        number("class", f.class_);
        label("context", f.context);
        label("description", f.description);
        label("eye_icon", f.eye_icon);
        label("eye_icon_color", f.eye_icon_color);
        number("objness", f.objness);
        // A missing tracking id is written as null, so the attribute is present either way.
        key("tracking_id");
        if (f.tracking_id) {
            integer(*f.tracking_id);
        } else {
            w_.raw("null");
        }
        number("xmax", f.xmax);
        number("xmin", f.xmin);
        number("ymax", f.ymax);
        number("ymin", f.ymin);
        // Closes the attributes object and opens the relationships object. No attribute may be
        // written after this point.
        w_.raw("},\"relationships\":{");
        relationship("asset", f.asset_id, true);
        // Body and person are left out when absent, not written as null. The asset is always
        // written first, so these two can start with a comma whether one or both are present.
        if (f.body_id) relationship("body", *f.body_id, false);
        if (f.person_id) relationship("person", *f.person_id, false);
        w_.raw("}}");
    }
    void operator()(const data::EyeAssessment& e) {
        begin("eye_assessment", e.id);
        number("appears_closed_side_face", e.appears_closed_side_face);
        number("appears_open_side_face", e.appears_open_side_face);
        number("barely_open", e.barely_open);
        number("closed_eye", e.closed_eye);
        number("glasses", e.glasses);
        number("mid_blink", e.mid_blink);
        number("not_in_view", e.not_in_view);
        number("open_eye", e.open_eye);
        number("partially_open_eye", e.partially_open_eye);
        end_with_face(e.face_id);
    }
    void operator()(const data::FocusAssessment& f) {
        float score = 0;
        std::int32_t user_facing = 0;
        // Same pair rule as in focus_assessment_resource. The scores are settled before writing
        // starts because in sorted order the score lands in the middle of the class values.
        if (f.score && f.user_facing_score) {
            score = *f.score;
            user_facing = *f.user_facing_score;
        } else {
            score = f.score_from_classes();
            user_facing = data::FocusAssessment::user_facing_score_of(score);
        }
        begin("focus_assessment", f.id);
        number("bad", f.bad);
        number("good", f.good);
        number("ok", f.ok);
        number("perfect", f.perfect);
        number("score", score);
        number("soft", f.soft);
        number("terrible", f.terrible);
        key("user_facing_score");
        integer(user_facing);
        end_with_face(f.face_id);
    }
    void operator()(const data::MouthAssessment& m) {
        begin("mouth_assessment", m.id);
        number("closed_smile", m.closed_smile);
        // Merged as in mouth_assessment_resource. It sits here, and not last as in that builder,
        // because the name sorts between closed_smile and mouth_angled_down.
        number("kissing",
               nan_ignoring_max({m.almost_kissing, m.obscured_kissing, m.one_kissing, m.kissing}));
        number("mouth_angled_down", m.mouth_angled_down);
        number("neutral_closed", m.neutral_closed);
        number("neutral_open", m.neutral_open);
        number("obscured_by_something", m.obscured_by_something);
        number("open_not_smiling", m.open_not_smiling);
        number("open_smile", m.open_smile);
        number("open_smile_with_tongue", m.open_smile_with_tongue);
        number("open_wide_smile", m.open_wide_smile);
        number("open_wide_smile_with_tongue", m.open_wide_smile_with_tongue);
        number("pursed_lips", m.pursed_lips);
        number("tongue_out", m.tongue_out);
        end_with_face(m.face_id);
    }
    void operator()(const data::LookingDownAssessment& l) {
        begin("looking_down_assessment", l.id);
        key("looking_down");
        w_.raw(l.looking_down ? "1" : "0");
        end_with_face(l.face_id);
    }
    void operator()(const data::MainSubjectAssessment& m) {
        // The record has no separate id in use here; the face id stands in both places, as in the
        // resource form.
        begin("main_subject_assessment", m.face_id);
        number("main", m.main);
        number("not-important", m.not_important);
        number("secondary", m.secondary);
        end_with_face(m.face_id);
    }
    void operator()(const data::Resource& r) { w_.resource(r); }

  private:
    // Opens the object, its type and id, and the attributes. Type and id go out raw, so they must
    // not hold characters that JSON needs escaped. Resetting first_ lets one RecordWriter write
    // many records: without it the next record's first attribute would start with a comma.
    void begin(std::string_view type, const base::Uuid& id) {
        w_.raw("{\"type\":\"");
        w_.raw(type);
        w_.raw("\",\"id\":\"");
        w_.raw(id.to_simple());
        w_.raw("\",\"attributes\":{");
        first_ = true;
    }
    // Puts the comma before each name except the first, so no attribute needs to know whether
    // another follows. A value must be written right after this call, and the name is not escaped.
    void key(std::string_view name) {
        w_.raw(first_ ? "\"" : ",\"");
        first_ = false;
        w_.raw(name);
        w_.raw("\":");
    }
    // Widened as the resources widen it, written by the serialiser's own number formatting.
    void number(std::string_view name, float v) {
        key(name);
        // Widening shows in the digits: 0.1 held as a float becomes 0.10000000149011612 as a
        // double. Formatting the float directly would give other bytes than the resource form.
        w_.number(static_cast<double>(v));
    }
    void integer(std::int64_t v) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has
        // room for whatever is passed and its error code needs no check. No terminator is written,
        // hence the explicit length.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        w_.raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    // Writes an optional enum-like value as its text, or null when absent; the name appears in
    // both cases.
    template <typename E>
    void label(std::string_view name, const std::optional<E>& v) {
        key(name);
        if (v) {
            w_.string(data::to_text(*v));
        } else {
            w_.raw("null");
        }
    }
    // The name is used both as the key and as the type of the target, so this fits only
    // relationships where the two are the same word, such as "face" to a "face".
    void relationship(std::string_view name, const base::Uuid& id, bool first) {
        if (!first) w_.raw(",");
        w_.raw("\"");
        w_.raw(name);
        w_.raw("\":{\"data\":{\"type\":\"");
        w_.raw(name);
        w_.raw("\",\"id\":\"");
        w_.raw(id.to_simple());
        w_.raw("\"}}");
    }
    // Ends an assessment record: the face is its single relationship, so no comma handling is
    // needed. The last braces close the relationships and the resource.
    void end_with_face(const base::Uuid& face_id) {
        w_.raw("},\"relationships\":{");
        relationship("face", face_id, true);
        w_.raw("}}");
    }

    ResourceWriter& w_;
    // True until the current record has its first attribute; begin and key are the two places that
    // change it.
    bool first_ = true;
};

}  // namespace

// Reads just the faces of the listed photos. It suits a list that is a small part of the project,
// since nothing outside the list is fetched.
base::Result<std::vector<data::Resource>> faces_with_includes_of_assets(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names) {
    return faces_with_includes(assets, faces, project_id, asset_ids, names, false);
}

// Walks the faces of the whole project once and keeps those of the listed photos. The result has
// the same form as the per-asset variant; only the way of reading differs.
base::Result<std::vector<data::Resource>> faces_with_includes_of_project(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names) {
    return faces_with_includes(assets, faces, project_id, asset_ids, names, true);
}

base::Result<IncludedFaces> read_faces_with_includes_of_project(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names) {
    return read_included_faces(assets, faces, project_id, asset_ids, names, true);
}

base::Result<IncludedFaces> read_faces_with_includes_of_assets(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names) {
    return read_included_faces(assets, faces, project_id, asset_ids, names, false);
}

// Like faces_with_includes, but a successful batch is kept as records and not turned into
// resources, so the serialising happens later in write or write_photo. The returned object has
// batch_ set after a good batch, and otherwise carries the fallback's resources_ with batch_ null.
base::Result<IncludedFaces> read_included_faces(const operators::AssetsOperator& assets,
                                                const operators::FacesOperator& faces,
                                                const base::Uuid& project_id,
                                                std::span<const base::Uuid> asset_ids,
                                                std::span<const std::string> names,
                                                bool whole_project) {
    base::log::Span span(
        base::log::Level::Info, kTarget,
        whole_project ? "faces_with_includes_of_project" : "faces_with_includes_of_assets",
        {{"count", std::to_string(asset_ids.size())}});
    IncludedFaces out;
    auto batched = read_batched(assets, faces, project_id, asset_ids, names, whole_project);
    if (batched.ok()) {
        out.batch_ = std::make_shared<Batched>(std::move(*batched));
        return out;
    }
    TAVO_DEBUG(kTarget, "Reading the faces of project {} photo by photo: {}",
               project_id.to_hyphenated(), batched.error().root_cause().message());
    // Reached only when the batch failed. An error from here, a faces read that failed for one
    // photo, is the one the caller gets.
    TAVO_TRY(out.resources_, read_photo_by_photo(assets, faces, asset_ids, names));
    return out;
}

// Writes all records in document order from whichever form is held. before_each runs once ahead of
// each record, before its first byte; no separator is written between records here, so a caller
// that needs one has to write it in before_each.
void IncludedFaces::write(ResourceWriter& writer, const std::function<void()>& before_each) const {
    if (batch_) {
        RecordWriter records(writer);
        for_each_in_order(*batch_, [&](const auto& record) {
            before_each();
            records(record);
        });
        return;
    }
    for (const auto& resource : resources_) {
        before_each();
        writer.resource(resource);
    }
}

void IncludedFaces::write_photo(ResourceWriter& writer, std::size_t photo,
                                const std::function<void()>& before_each) const {
    // photo is the position in the asset ids given to the read. Nothing is written, and
    // before_each is not called, for a position past the end or after a fallback, since resources_
    // is one flat list with no photo boundaries.
    if (!batch_ || photo >= batch_->faces.size()) return;
    RecordWriter records(writer);
    for_each_of_photo(*batch_, photo, [&](const auto& record) {
        before_each();
        records(record);
    });
}

// Equals the number of times write calls before_each. With a batch it is counted by the same walk
// that writing uses, so records dropped during placing are not included.
std::size_t IncludedFaces::count() const {
    if (!batch_) return resources_.size();
    std::size_t n = 0;
    for_each_in_order(*batch_, [&](const auto&) { ++n; });
    return n;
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
    // Keeps the order of the people and gives the type and id that person_resource uses, so
    // identifier i refers to resource i of person_resources for the same input.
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
    // Counts what the list already holds: with 10 resources present and 5 faces to add, room for
    // 15 is reserved. Existing entries stay in front, which read_photo_by_photo relies on to keep
    // its photos in order.
    out.reserve(out.size() + faces.size());
    for (const auto& face : faces) out.push_back(face.serialize());
}

}  // namespace tavo::engine::handlers
