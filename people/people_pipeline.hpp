#pragma once
// The people identification of one project: the project's faces that carry a usable
// embedding and lie on a photo of a scene are grouped into identities, and the project's
// automatically formed people are replaced by one person per identity. Synchronous: its
// callers run it on a blocking worker.

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "query/people.hpp"

namespace tavo::people {

using base::Result;
using base::Uuid;

inline constexpr const char* kPeopleTarget = "tavo_revera_engin::scan::people";

// Two faces are taken for one person from this cosine similarity of their embeddings on.
inline constexpr float kSameIdentitySimilarity = 0.5f;

struct IdentificationOutcome {
    // Identities found (whether or not each became a person).
    std::size_t identity_count = 0;
    // The display faces of the persons created, in identity order.
    std::vector<Uuid> display_faces;

    friend bool operator==(const IdentificationOutcome&, const IdentificationOutcome&) = default;
};

// One face taking part in the grouping.
struct FaceToGroup {
    Uuid face_id;
    Uuid asset_id;
    std::span<const float> embedding;
};

// Groups the faces, in their order, into identities: a face joins the identity whose mean
// direction is most similar to its own (at least kSameIdentitySimilarity) among those that
// hold no face of its photo yet, else it starts a new identity. Identities are numbered in
// the order they start; faces keep their order within each.
std::vector<query::people::MatchedIdentity> group_faces(std::span<const FaceToGroup> faces);

// Loads the project's faces with their embeddings and its scene assignments, groups the
// faces of photos that belong to a scene (scenes in ascending order, photos in scene order)
// and stores the result. When `interrupted` is set by the time the grouping is done, it logs
// "scan pre-empted; discarding this people identification" and stores nothing. A project
// without usable embeddings stores nothing either. Each returns 0 identities and no display
// faces. Errors: "Failed to get DB connection", "Failed to load face embeddings for
// project", "Failed to load scene assignments for project", "Failed to get DB connection to
// persist the identification result", "Failed to persist identification result", each over
// its cause; nothing is stored then.
Result<IdentificationOutcome> run_people_pipeline(db::ConnectionPool pool, const Uuid& project_id,
                                                  const std::atomic<bool>& interrupted);

}  // namespace tavo::people
