/*
 * Runs people identification for one project, from stored embeddings to stored identities. The
 * first connection loads the usable faces and the scene assignments; the faces go into a catalog,
 * each scene's photos are tracked on their own, and the tracks of all scenes are matched together
 * into identities, which a second connection stores. The catalog has to outlive tracking and
 * matching, as both are handed a reference to it. Having no faces, being interrupted and finding
 * no identities all end in an empty successful outcome, while database failures come back as
 * errors.
 */
#include "people/people_pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "people/face_catalog.hpp"
#include "people/global_matching.hpp"
#include "query/face_embeddings.hpp"
#include "query/people.hpp"
#include "query/scenes.hpp"

namespace tavo::people {

namespace {

using base::log::Level;
namespace fe = query::face_embeddings;

void log_info(std::string message, base::log::Fields fields) {
    if (base::log::enabled(Level::Info, kPeopleTarget))
        base::log::write(Level::Info, kPeopleTarget, std::move(message), std::move(fields));
}

// The photos of one scene that hold usable faces, in the scene's order.
std::vector<PhotoFaces> photos_with_faces(const std::vector<Uuid>& photos,
                                          const FaceCatalog& catalog) {
    std::vector<PhotoFaces> out;
    for (const auto& photo : photos) {
        const auto positions = catalog.positions_of_photo(photo);
        // Tracking compares each photo with the one kept before it, so dropping photos without
        // faces lets it link faces across the gap.
        if (positions.empty()) continue;
        out.push_back({photo, {positions.begin(), positions.end()}});
    }
    return out;
}

}  // namespace

Result<IdentificationOutcome> run_people_pipeline(db::ConnectionPool pool, const Uuid& project_id,
                                                  const std::atomic<bool>& interrupted,
                                                  ProgressReporter& progress) {
    const std::string project = project_id.to_hyphenated();
    const PeoplePipelineConfig config;

    // The faces with a usable embedding and the scenes, on one connection that goes back
    // before the computation.
    std::vector<FaceObservation> observations;
    query::scenes::SceneAssignments scenes;
    {
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context("Failed to get DB connection");
        auto records = fe::load_for_project(**conn, project_id);
        if (!records.ok())
            return std::move(records).error().context("Failed to load face embeddings for project");
        observations.reserve(records->size());
        for (const auto& record : *records) {
            // A record without a usable embedding is dropped here, so it counts neither in
            // `num_faces` nor in any track.
            if (auto data = fe::usable_embedding(record))
                observations.push_back(observe_face(record, std::move(*data)));
        }
        records->clear();
        // Returns before the scenes are queried and before the progress phase starts.
        if (observations.empty()) {
            log_info("no embeddings found — skipping people identification",
                     {{"project_id", project}});
            return IdentificationOutcome{};
        }
        // The query names its own failure ("Failed to load scene assignments for project").
        TAVO_TRY(scenes, query::scenes::scene_assignments_for_project(**conn, project_id));
    }

    const FaceCatalog catalog(std::move(observations));
    std::unordered_map<Uuid, fe::AlignmentClass> alignments;
    alignments.reserve(catalog.size());
    // Collected for the storing step, which gets the identities and this map but not the catalog.
    for (const auto& face : catalog.faces()) alignments.emplace(face.face_id, face.alignment_class);

    // Scenes in ascending order, so that the work never follows the map's order.
    std::vector<std::int32_t> scene_ids;
    scene_ids.reserve(scenes.size());
    for (const auto& [scene_id, photos] : scenes) scene_ids.push_back(scene_id);
    std::sort(scene_ids.begin(), scene_ids.end());
    // Counts with the same test that lets a scene through in the loop below, so the planned steps
    // match the calls to `advance`. Three scenes of which one has no usable face plan two steps
    // here.
    const auto scenes_with_faces =
        std::count_if(scene_ids.begin(), scene_ids.end(), [&](std::int32_t scene_id) {
            const auto& photos = scenes.at(scene_id);
            return std::any_of(photos.begin(), photos.end(), [&](const Uuid& photo) {
                return !catalog.positions_of_photo(photo).empty();
            });
        });
    // One step per scene with faces, the matching's own, and the storing.
    progress.start_phase(static_cast<std::uint64_t>(scenes_with_faces) + kMatchingProgressSteps,
                         kPeopleProgressStage);

    // Track numbers start at 0 again in each scene, so they cannot tell tracks of different scenes
    // apart and are left behind when the tracks are gathered here.
    std::vector<MatchTrack> tracks;
    for (const auto scene_id : scene_ids) {
        const auto photos = photos_with_faces(scenes.at(scene_id), catalog);
        if (photos.empty()) continue;
        if (auto local = track_faces_in_scene(config.tracking, scene_id, photos, catalog)) {
            // The map keeps the track numbers in ascending order.
            for (auto& [track, faces] : local->faces_of_track) {
                if (!faces.empty()) tracks.push_back(match_track(std::move(faces), catalog));
            }
        }
        // Also reached when the quality filter left the scene without a track, since that scene
        // was counted too.
        progress.advance();
    }

    auto identities = match_identities(config.matching, std::move(tracks), catalog, progress);

    // The flag is read only here, after the costly work and before the result is stored. Setting
    // it earlier does not shorten tracking, and setting it later does not stop the storing.
    if (interrupted.load(std::memory_order_acquire)) {
        log_info("scan pre-empted; discarding this people identification",
                 {{"project_id", project}});
        return IdentificationOutcome{};
    }

    // Storing an empty result would delete the project's people and create none: a project
    // whose scenes are not built yet, or whose faces all fail the quality limits, keeps the
    // people it has.
    if (identities.empty()) {
        // Takes the step that storing would have used, so progress advances equally on both paths.
        progress.advance();
        log_info("no identities found — keeping the people as they are",
                 {{"project_id", project},
                  {"num_faces", std::to_string(catalog.size())},
                  {"num_scenes", std::to_string(scenes.size())}});
        return IdentificationOutcome{};
    }

    // Held back instead of returned at once, so the connection is released and the last step is
    // reported on failure as well.
    std::optional<base::Error> failure;
    std::vector<Uuid> display_faces;
    {
        auto conn = pool.get();
        if (!conn.ok()) {
            failure = std::move(conn).error().context(
                "Failed to get DB connection to persist the identification result");
        } else {
            auto stored = query::people::apply_identification_result(**conn, project_id, identities,
                                                                     alignments);
            if (stored.ok())
                display_faces = std::move(*stored);
            else
                failure =
                    std::move(stored).error().context("Failed to persist identification result");
        }
    }
    progress.advance();
    // Past this point the store has succeeded, and `display_faces` holds what it returned.
    if (failure) return std::move(*failure);

    log_info("people identification complete",
             {{"project_id", project},
              {"num_faces", std::to_string(catalog.size())},
              {"num_scenes", std::to_string(scenes.size())},
              {"identity_count", std::to_string(identities.size())},
              {"display_faces", std::to_string(display_faces.size())}});
    return IdentificationOutcome{identities.size(), std::move(display_faces)};
}

}  // namespace tavo::people
