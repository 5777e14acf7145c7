#pragma once
// The people identification of one project: the project's faces that carry a usable
// embedding are followed from photo to photo inside each scene, the tracks are matched
// across the project into identities, and the project's automatically formed people are
// replaced by one person per identity. Synchronous: its callers run it on a blocking
// worker.

#include <atomic>
#include <cstddef>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "people/identity_prototypes.hpp"
#include "people/local_tracking.hpp"
#include "people/progress.hpp"

namespace tavo::people {

using base::Result;
using base::Uuid;

inline constexpr const char* kPeopleTarget = "tavo_revera_engin::scan::people";

// The settings of one run; every run uses the defaults.
struct PeoplePipelineConfig {
    GlobalMatchingConfig matching;
    LocalTrackingConfig tracking;
};

struct IdentificationOutcome {
    // Identities found (whether or not each became a person).
    std::size_t identity_count = 0;
    // The display faces of the persons created, in identity order.
    std::vector<Uuid> display_faces;

    friend bool operator==(const IdentificationOutcome&, const IdentificationOutcome&) = default;
};

// Identifies the people of a project:
//   1. loads the project's non-background faces that have a stored embedding, in one
//      statement, and skips each whose embedding does not decode or is not 512 long (with
//      a warning); without any left it logs "no embeddings found — skipping people
//      identification" and ends, starting no progress phase;
//   2. loads the scene assignments and gives the connection back: nothing below holds one;
//   3. starts a progress phase of S + 5 (S scenes holding a photo with a usable face),
//      tracks the faces of each such scene in ascending scene order (one step each) and
//      matches the tracks, in scene and track order, into identities (five steps);
//   4. when `interrupted` is set by then, logs "scan pre-empted; discarding this people
//      identification" and ends without another step;
//   5. when no identity was found, the people the project has stay as they are (nothing
//      would take their place); otherwise they are replaced in one transaction, keeping the
//      persons the user named. The last step of the phase follows either way.
// A run that stores nothing reports 0 identities and no display faces. Errors, each over
// its cause and with nothing stored: "Failed to get DB connection", "Failed to load face
// embeddings for project", "Failed to load scene assignments for project", "Failed to get
// DB connection to persist the identification result", "Failed to persist identification
// result".
Result<IdentificationOutcome> run_people_pipeline(db::ConnectionPool pool, const Uuid& project_id,
                                                  const std::atomic<bool>& interrupted,
                                                  ProgressReporter& progress);

}  // namespace tavo::people
