/*
 * Renders the flag payloads as text for logs and narrows doubles to floats. Most records share one
 * template that walks their field list and picks a value_text overload by member type, while
 * AutoPreEditConfig and CoreMlBrandList are formatted by hand.
 */
#include "feature-flags/configs.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tavo::feature_flags {
namespace {

// Float and double need separate overloads: 0.1f prints as 0.1, but widened to double it would
// print as 0.10000000149011612. New overloads must stand above optional_text, because its lookup
// for built-in types sees only earlier declarations.
std::string value_text(float v) { return fmt::format("{}", v); }
std::string value_text(double v) { return fmt::format("{}", v); }
std::string value_text(std::uint64_t v) { return fmt::format("{}", v); }
std::string value_text(bool v) { return v ? "true" : "false"; }
std::string value_text(const ThresholdMap& m) {
    std::string out = "{";
    bool first = true;
    // The map iterates in key order, so equal maps give the same text.
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("\"{}\": {}", k, v);
    }
    return out + "}";
}

template <typename T>
std::string optional_text(const std::optional<T>& v) {
    return v ? "Some(" + value_text(*v) + ")" : "None";
}

template <typename R>
std::string record_log_form(const R& record) {
    std::string out(R::kTypeName);
    out += " {";
    bool first = true;
    R::for_each_field(record, [&](FieldName name, const auto& value) {
        out += first ? " " : ", ";
        first = false;
        out += name.member;
        out += ": ";
        out += optional_text(value);
    });
    return out + " }";
}

}  // namespace

std::string log_form(const AppleVisionForegroundConfig& c) { return record_log_form(c); }
std::string log_form(const ScenesPlusPlusConfig& c) { return record_log_form(c); }
std::string log_form(const ScenePlusPlus26Config& c) { return record_log_form(c); }
std::string log_form(const ShootTypeDetectionConfig& c) { return record_log_form(c); }
std::string log_form(const DuplicateDetectionConfig& c) { return record_log_form(c); }
std::string log_form(const Learn2RankConfig& c) { return record_log_form(c); }
std::string log_form(const ShootHighlightsClusteringConfig& c) { return record_log_form(c); }
std::string log_form(const AutoPreEditConfig& c) {
    return fmt::format("AutoPreEditConfig {{ final_pass: {}, streaming: {} }}", c.final_pass,
                       c.streaming);
}
std::string log_form(const CoreMlBrandList& c) {
    std::string out = "[";
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
        if (i != 0) out += ", ";
        out += "\"" + c.fragments[i] + "\"";
    }
    return out + "]";
}

float to_f32(double value) {
    // Every NaN becomes the same quiet NaN, so its sign and payload are not kept.
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    const double magnitude = std::fabs(value);
    // FLT_MAX is 2^128 - 2^104, and the gap between floats there is 2^104, so the cut-off is 2^128
    // - 2^103. Magnitudes between FLT_MAX and the cut-off give FLT_MAX; the cut-off itself and
    // anything above, such as 1e39, give infinity with the sign restored.
    if (magnitude > static_cast<double>(FLT_MAX)) {
        // Half an ulp above the largest float rounds (to even) up to infinity.
        const double half_ulp = std::ldexp(1.0, 127 - 24);
        const float rounded = magnitude >= static_cast<double>(FLT_MAX) + half_ulp
                                  ? std::numeric_limits<float>::infinity()
                                  : FLT_MAX;
        return value < 0 ? -rounded : rounded;
    }
    return static_cast<float>(value);
}

}  // namespace tavo::feature_flags
