#pragma once
// The building blocks of the documents the photo routes answer with: the resources that
// accompany a list of faces (their assessments and bodies), the people of one photo, the
// objects and animals found in a photo, and lists of asset resources.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "data/asset.hpp"
#include "data/face.hpp"
#include "data/jsonapi_resource.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "query/bodies.hpp"
#include "query/people.hpp"

namespace tavo::engine::handlers {

// The resources to include for a list of faces, for the names "eyes", "focus", "mouth",
// "looking_down", "main_subject" and "bodies" (compared exactly; others are ignored; a
// name given twice counts once). Kinds come in that fixed order. The five assessment
// kinds are read for the faces that are not background faces; the bodies are those of the
// first face's photo, and none are read for an empty list. A kind whose read fails is left
// out with a warning; the call itself never fails.
std::vector<data::Resource> get_face_includes(const operators::AssetsOperator& assets,
                                              const operators::FacesOperator& faces,
                                              std::span<const data::Face> face_list,
                                              std::span<const std::string> names);

// For each photo in turn, its face resources followed by the resources `get_face_includes`
// gives for those faces: the document a loop of `FacesOperator::faces` and
// `get_face_includes` over the photos would build, read with a few statements for the whole
// list instead of several per photo. The photos (distinct ids) belong to `project_id`. When
// a batched read fails, the photos are read again one by one, so that a failing faces read
// names its photo and fails the call, and a failing assessment read is left out with the
// warning of that photo, as the loop would.
base::Result<std::vector<data::Resource>> faces_with_includes_of_assets(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names);
// The same document for a listing of a whole project: `asset_ids` are the project's photos,
// and the faces and the kinds asked for are read for the whole project by one walk of its
// faces, a statement prepared once per connection; rows of photos not listed are left out.
base::Result<std::vector<data::Resource>> faces_with_includes_of_project(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names);

class ResourceWriter;
struct Batched;
class IncludedFaces;

// What faces_with_includes_of_project reads, kept as the records themselves so that a
// reply of thousands of them is written without first building each resource.
class IncludedFaces {
  public:
    // Writes each resource as ResourceWriter::resource writes the one
    // faces_with_includes_of_project gives, calling `before_each` ahead of each.
    void write(ResourceWriter& writer, const std::function<void()>& before_each) const;
    // Writes, as `write` does, the resources of one photo only: the `photo`th of the ids
    // read. Only for a read that is whole().
    void write_photo(ResourceWriter& writer, std::size_t photo,
                     const std::function<void()>& before_each) const;
    // How many resources `write` writes.
    [[nodiscard]] std::size_t count() const;
    // Whether every kind asked for was read: a read photo by photo may have left one out.
    [[nodiscard]] bool whole() const { return batch_ != nullptr; }

  private:
    friend base::Result<IncludedFaces> read_included_faces(const operators::AssetsOperator&,
                                                           const operators::FacesOperator&,
                                                           const base::Uuid&,
                                                           std::span<const base::Uuid>,
                                                           std::span<const std::string>, bool);
    std::shared_ptr<const Batched> batch_;
    std::vector<data::Resource> resources_;  // when the batch fell back to photo by photo
};

// What the included resources of a listing depend on in its `include` names: the set of
// face record kinds they name, one bit a kind. Order, repeats and unknown names change
// nothing.
std::uint32_t included_kinds(std::span<const std::string> names);

// The reads of faces_with_includes_of_project, with the same errors and fallback.
base::Result<IncludedFaces> read_faces_with_includes_of_project(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names);
// The reads of faces_with_includes_of_assets, with the same errors and fallback: the same
// document, written without building each resource first.
base::Result<IncludedFaces> read_faces_with_includes_of_assets(
    const operators::AssetsOperator& assets, const operators::FacesOperator& faces,
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids,
    std::span<const std::string> names);
// Of either: `whole_project` reads as faces_with_includes_of_project does.
base::Result<IncludedFaces> read_included_faces(const operators::AssetsOperator& assets,
                                                const operators::FacesOperator& faces,
                                                const base::Uuid& project_id,
                                                std::span<const base::Uuid> asset_ids,
                                                std::span<const std::string> names,
                                                bool whole_project);

// One resource per assessment record, in order.
data::Resource eye_assessment_resource(const data::EyeAssessment& eye);
// A record without its score or without its user-facing score has both worked out afresh
// from its six class scores.
data::Resource focus_assessment_resource(const data::FocusAssessment& focus);
// `kissing` is the largest of the four kissing scores, a NaN counting only when all are.
data::Resource mouth_assessment_resource(const data::MouthAssessment& mouth);
data::Resource looking_down_assessment_resource(const data::LookingDownAssessment& looking_down);
data::Resource main_subject_assessment_resource(const data::MainSubjectAssessment& main_subject);
data::Resource body_resource(const query::bodies::Body& body);
// `hot_point` only when all three of its values are stored.
data::Resource object_resource(const query::objects::DetectedObject& object);
data::Resource animal_resource(const query::animals::Animal& animal);

// Asset resources, one for one, in order.
std::vector<data::Resource> assets_to_resources(std::span<const data::Asset> assets);

// Type "person": `name` (or null), `display_face_id` (or null) and `face_count`.
data::Resource person_resource(const query::people::PersonWithCount& person);
// The identifiers (type "person") of the persons, in order.
std::vector<data::ResourceIdentifier> person_identifiers(
    std::span<const query::people::PersonWithCount> people);
// One person resource per entry, in order.
std::vector<data::Resource> person_resources(
    std::span<const query::people::PersonWithCount> people);

// The face resources (`Face::serialize`) of the faces, in order: as a new list, or appended
// to the end of an existing one.
std::vector<data::Resource> face_resources(std::span<const data::Face> faces);
void append_face_resources(std::vector<data::Resource>& out, std::span<const data::Face> faces);

}  // namespace tavo::engine::handlers
