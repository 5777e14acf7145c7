#pragma once
// Hand-built Dodid++26 runs: photos on the unit circle, so that two photos `a` degrees
// apart have similarity cos(a), one second apart from a common camera.

#include <cmath>
#include <string>
#include <vector>

#include "ml/scene/scene_plus_plus_26_passes.hpp"
#include "ml/scene/tests/scene_fixtures.hpp"

namespace tavo::ml::scene::testing {

// The angle in degrees between two photos of similarity `s`.
inline double degrees_for(double s) { return std::acos(s) * 180.0 / M_PI; }

// Angles whose neighbours have the given similarities, starting at 0.
inline std::vector<double> chain(const std::vector<double>& similarities) {
    std::vector<double> angles{0.0};
    for (double s : similarities) angles.push_back(angles.back() + degrees_for(s));
    return angles;
}

// A run of photos "p0", "p1", ... at the given angles, one second apart, all labelled
// `label` (also their base label).
inline scene_plus_plus_26::Run run_at(const std::vector<double>& angles,
                                      const std::string& label = "L") {
    scene_plus_plus_26::Run run;
    for (std::size_t i = 0; i < angles.size(); ++i) {
        scene_plus_plus_26::MemberState m;
        m.asset_id = "p" + std::to_string(i);
        m.capture_time_us = static_cast<std::int64_t>(i) * 1'000'000;
        m.embedding = at(angles[i]);
        m.label = label;
        m.base_label = label;
        run.members.push_back(std::move(m));
    }
    return run;
}

inline std::vector<std::size_t> all_of(const scene_plus_plus_26::Run& run) {
    std::vector<std::size_t> out(run.members.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
    return out;
}

inline std::vector<std::string> labels_of(const scene_plus_plus_26::Run& run) {
    std::vector<std::string> out;
    for (const auto& m : run.members) out.push_back(m.label);
    return out;
}

}  // namespace tavo::ml::scene::testing
