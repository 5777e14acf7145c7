#include "people/people_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "query/face_embeddings.hpp"
#include "query/scenes.hpp"

namespace tavo::people {

namespace {

using base::log::Level;
namespace fe = query::face_embeddings;

void log_info(std::string message, base::log::Fields fields) {
    if (base::log::enabled(Level::Info, kPeopleTarget))
        base::log::write(Level::Info, kPeopleTarget, std::move(message), std::move(fields));
}

// `v` scaled to unit length; a zero vector stays zero.
std::vector<float> unit(std::span<const float> v) {
    double norm = 0;
    for (float x : v) norm += double{x} * x;
    std::vector<float> out(v.begin(), v.end());
    if (norm > 0) {
        const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
        for (float& x : out) x *= scale;
    }
    return out;
}

float dot(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double{a[i]} * b[i];
    return static_cast<float>(sum);
}

struct Identity {
    std::vector<float> sum;  // of its faces' unit embeddings
    std::vector<float> direction;
    std::unordered_set<Uuid> photos;
    std::vector<Uuid> faces;
};

}  // namespace

std::vector<query::people::MatchedIdentity> group_faces(std::span<const FaceToGroup> faces) {
    std::vector<Identity> identities;
    for (const auto& face : faces) {
        const auto direction = unit(face.embedding);
        std::optional<std::size_t> best;
        float best_similarity = kSameIdentitySimilarity;
        for (std::size_t i = 0; i < identities.size(); ++i) {
            // One person appears at most once on a photo.
            if (identities[i].photos.contains(face.asset_id)) continue;
            const float similarity = dot(identities[i].direction, direction);
            if (similarity >= best_similarity && (!best || similarity > best_similarity)) {
                best = i;
                best_similarity = similarity;
            }
        }
        if (!best) {
            identities.push_back({direction, direction, {face.asset_id}, {face.face_id}});
            continue;
        }
        auto& identity = identities[*best];
        identity.sum.resize(std::max(identity.sum.size(), direction.size()), 0.0f);
        for (std::size_t k = 0; k < direction.size(); ++k) identity.sum[k] += direction[k];
        identity.direction = unit(identity.sum);
        identity.photos.insert(face.asset_id);
        identity.faces.push_back(face.face_id);
    }
    std::vector<query::people::MatchedIdentity> out;
    out.reserve(identities.size());
    for (std::size_t i = 0; i < identities.size(); ++i)
        out.push_back({static_cast<std::uint32_t>(i), std::move(identities[i].faces)});
    return out;
}

Result<IdentificationOutcome> run_people_pipeline(db::ConnectionPool pool, const Uuid& project_id,
                                                  const std::atomic<bool>& interrupted) {
    const std::string project = project_id.to_hyphenated();

    // 1-5. The faces with a usable embedding, and the scenes, on one connection.
    struct Usable {
        fe::FaceEmbeddingRecord record;
        fe::FaceEmbeddingData data;
    };
    std::vector<Usable> usable;
    query::scenes::SceneAssignments scenes;
    {
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context("Failed to get DB connection");
        auto records = fe::load_for_project(**conn, project_id);
        if (!records.ok())
            return std::move(records).error().context("Failed to load face embeddings for project");
        for (auto& record : *records) {
            auto data = fe::usable_embedding(record);
            if (data) usable.push_back({std::move(record), std::move(*data)});
        }
        if (usable.empty()) {
            log_info("no embeddings found — skipping people identification",
                     {{"project_id", project}});
            return IdentificationOutcome{};
        }
        TAVO_TRY(scenes, query::scenes::scene_assignments_for_project(**conn, project_id));
    }

    // 6. Every usable face's alignment, for the choice of display faces.
    std::unordered_map<Uuid, fe::AlignmentClass> alignments;
    std::unordered_map<Uuid, std::vector<const Usable*>> faces_of_photo;
    for (const auto& face : usable) {
        alignments.emplace(face.record.face_id, face.data.alignment_class);
        faces_of_photo[face.record.asset_id].push_back(&face);
    }

    // 7-10. The faces of the scenes' photos, scene by scene in ascending order, grouped.
    std::vector<std::int32_t> scene_ids;
    scene_ids.reserve(scenes.size());
    for (const auto& [scene_id, photos] : scenes) scene_ids.push_back(scene_id);
    std::sort(scene_ids.begin(), scene_ids.end());
    std::vector<FaceToGroup> to_group;
    for (const auto scene_id : scene_ids) {
        for (const auto& photo : scenes[scene_id]) {
            auto it = faces_of_photo.find(photo);
            if (it == faces_of_photo.end()) continue;
            for (const Usable* face : it->second)
                to_group.push_back({face->record.face_id, photo, face->data.embedding});
        }
    }
    const auto identities = group_faces(to_group);
    // Storing replaces the project's automatically formed people: with nothing to put in
    // their place (no scene holds a photo with a usable face) they stay as they are.
    if (identities.empty()) {
        log_info("no faces in any scene — keeping the people as they are",
                 {{"project_id", project}});
        return IdentificationOutcome{};
    }

    // 11. A pre-empted scan keeps the people it had.
    if (interrupted.load(std::memory_order_acquire)) {
        log_info("scan pre-empted; discarding this people identification",
                 {{"project_id", project}});
        return IdentificationOutcome{};
    }

    // 12-13. Stored in one transaction.
    auto conn = pool.get();
    if (!conn.ok())
        return std::move(conn).error().context(
            "Failed to get DB connection to persist the identification result");
    auto display =
        query::people::apply_identification_result(**conn, project_id, identities, alignments);
    if (!display.ok())
        return std::move(display).error().context("Failed to persist identification result");
    log_info("people identification complete",
             {{"project_id", project},
              {"num_faces", std::to_string(usable.size())},
              {"num_scenes", std::to_string(scenes.size())},
              {"identity_count", std::to_string(identities.size())},
              {"display_faces", std::to_string(display->size())}});
    return IdentificationOutcome{identities.size(), std::move(*display)};
}

}  // namespace tavo::people
