#pragma once
// The JSON side of feature flags, for code that already holds parsed JSON (the
// feature-flags route, the crash-report context, the scan summary). Kept apart from
// feature_flag.hpp so that readers of flags do not pull in the JSON library.

#include <nlohmann/json.hpp>

#include "feature-flags/feature_flag.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::feature_flags {

// Decodes one flag from a parsed value; anything that is not a known flag is Unknown.
FeatureFlag deserialize(const nlohmann::json& value);
// The list-element rule: a string `s` is first tried as the entry {s: {}}.
FeatureFlag deserialize_list_element(const nlohmann::json& value);

// The JSON value of one flag: the wire name for a plain kind, {wire name: configuration}
// for a configured kind (present values only, keys in ascending byte order, 32-bit
// floats widened to double, values that are not finite as null), the held value for
// Unknown.
nlohmann::json to_json(const FeatureFlag& flag);
// A JSON array of every member of a snapshot, in the snapshot's order.
nlohmann::json to_json(const FlagSet& flags);

}  // namespace tavo::feature_flags
