#pragma once
// Global identity matching: decides which local tracks of a project show the same person.
// Local tracking has joined one person's faces inside each scene; matching joins the tracks
// of all scenes into identities, each of which becomes an automatically assigned person.

#include <vector>

#include "people/face_catalog.hpp"
#include "people/identity_prototypes.hpp"
#include "people/progress.hpp"
#include "query/people.hpp"

namespace tavo::people {

// The number of progress steps `match_identities` takes, whatever its input.
inline constexpr int kMatchingProgressSteps = 5;

// Matches the tracks (in the order given, which decides every tie) into identities, in four
// stages on identity slots and their prototypes:
//   1. each track with a usable face becomes a slot (a track without one belongs to no
//      identity), and the slots holding a frontal face and those holding only profile faces
//      are merged separately over their falling threshold schedules;
//   2. profile slots are joined to frontal ones pairwise, most similar first; photos shared
//      by the two block the join, unless tolerated as a tiny share of many photos;
//   3. faces unlike most of their identity's other faces are removed from it;
//   4. identities short of the configured faces or photos are left out.
// The result lists the identities that hold a frontal face first, numbered 0, 1, 2, ...
// without gaps, each with its tracks' faces, track by track. Advances `progress` by exactly
// kMatchingProgressSteps on every path: after seeding, after each pose's merging, after the
// cross-pose joins and after outlier removal. A pure computation on the caller's thread;
// the catalog is only read.
std::vector<query::people::MatchedIdentity> match_identities(const GlobalMatchingConfig& config,
                                                             std::vector<MatchTrack> tracks,
                                                             const FaceCatalog& catalog,
                                                             ProgressReporter& progress);

}  // namespace tavo::people
