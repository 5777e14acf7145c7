// The built-in shoot-type taxonomy.
//
// The sidecar below is the calibrated one: its labels, groups, group thresholds and aliases
// are what the classifier ships with.
//
// The prompt matrix is the text-tower output of the semantic embedding model for each
// label's and group's prompts, produced together with the group thresholds by the
// shoot-type calibration pipeline. That artifact is not part of this build, and no stand-in
// takes its place: scores against any other matrix would name shoot types that nothing
// measured. Without it the classifier does not load and projects get no shoot type. To
// ship it, let `embedded_prompt_matrix` return the packed file's bytes; the loader's checks
// stay the same.

#include <cstdint>

#include "ml/shoot_type/taxonomy.hpp"

namespace tavo::ml::shoot_type {
namespace {

constexpr std::string_view kSidecar = R"json({
  "embedding_dim": 768,
  "labels": ["couples", "event", "family", "maternity", "newborn", "pet", "portrait",
             "school", "senior", "sports", "wedding"],
  "per_label_thresholds": null,
  "groups": ["eventish", "person", "pet", "unknown"],
  "group_thresholds": {
    "eventish": 0.44550982117652893,
    "person": 0.15229374170303345,
    "pet": 0.39924356341362
  },
  "label_group": {
    "couples": "person",
    "event": "eventish",
    "family": "person",
    "maternity": "person",
    "newborn": "person",
    "pet": "pet",
    "portrait": "person",
    "school": "person",
    "senior": "person",
    "sports": "eventish",
    "wedding": "eventish"
  },
  "unknown_group": "unknown",
  "aliases": {"senior": "portrait", "school": "portrait"}
}
)json";

}  // namespace

std::string_view embedded_prompt_sidecar() { return kSidecar; }

std::span<const std::uint8_t> embedded_prompt_matrix() { return {}; }

}  // namespace tavo::ml::shoot_type
