#pragma once
// Changing the duplicate-detection overrides of `config.yml` from a JSON patch: a JSON
// object of groups, each a JSON object of thresholds, where a number sets an override and
// null removes it. The patch is merged into the overrides the file holds now, the result
// is checked as a whole, and the file is rewritten under the path's lock, so two changes
// of the thresholds (or of any other section) never lose each other's values.

#include <filesystem>
#include <string>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "config/overlays.hpp"

namespace tavo::config {

// The overrides as a JSON object: one member per group that sets a threshold, holding one
// number per set threshold (a single-precision value widened exactly). A value that is not
// finite stays a JSON number holding that value, so a merge carries it over unchanged.
nlohmann::json duplicate_thresholds_to_json(const DuplicateThresholdsOverlay& overlay);

// Merges the patch into `current`, group by group in ascending byte order of their names:
// a null threshold removes the override, any other value replaces it; groups left empty are
// dropped. A group whose value is not a JSON object fails with 400 "config group `{}` must
// be an object" (the first such group in that order), and nothing is merged.
base::Result<nlohmann::json> merge_duplicate_thresholds_patch(nlohmann::json current,
                                                              const nlohmann::json& patch);

// Reads merged overrides. Only the five group names and each group's own thresholds are
// accepted; null leaves a threshold unset; any number is taken (integers too) and
// narrowed to the threshold's type, so a value beyond the single-precision range becomes
// infinity. The error text says what was wrong: "unknown field `{}`, expected one of
// `a`, `b`, ..." (with two names "expected `a` or `b`"), or "invalid type: {}, expected
// f32" (f64 for the double thresholds) naming the value met (string "x", boolean `true`,
// sequence, map).
base::Result<DuplicateThresholdsOverlay> duplicate_thresholds_from_json(
    const nlohmann::json& value);

// The "duplicateDetection" section for the overrides: the groups that set a threshold, in
// the order metadata, faces, gaze, pose, segmentation, each with its set thresholds in
// declared order, every value written as a double ("800.0", ".inf", ".nan"). No override
// at all gives an empty mapping.
YAML::Node duplicate_thresholds_section(const DuplicateThresholdsOverlay& overlay);

// A double as a YAML number that reads back as the same double: the shortest decimal
// form, with ".0" on whole numbers, and ".inf", "-.inf", ".nan".
std::string yaml_double_text(double value);

// Applies a patch to the file at `path` while holding the path's lock: reads the current
// overrides (an unusable file or section counts as none), merges and checks the patch,
// loads the whole file, replaces the section (keeping every other key and its place) and
// replaces the file atomically. Errors: the merge's 400; 400 "invalid config: {}" over
// the reader's text; 500 "persisting duplicate-detection config" over the file's
// "config I/O error: ..." or "config YAML error: ..." (the file is then unchanged and no
// temporary file is left).
base::Result<void> persist_duplicate_thresholds_patch(const std::filesystem::path& path,
                                                      const nlohmann::json& patch);

}  // namespace tavo::config
