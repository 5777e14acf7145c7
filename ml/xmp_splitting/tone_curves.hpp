#pragma once
// Tone curves of develop settings compared by their shape: each curve is sampled at
// x = 0 … 255 through the interpolating spline of its control points, and curves of one
// kind whose samples are close are given one group id.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "xmp/clustering.hpp"
#include "xmp/tone_curve.hpp"

namespace tavo::ml {

using ToneCurve = std::vector<xmp::ToneCurvePoint>;
using ToneCurveSamples = std::array<double, 256>;

// The 256 values at x = 0 … 255 of the B-spline through the points: degree min(points - 1,
// 4), knots at the end points and, from six points on, midway between the third and fourth
// points on (x2 + x3) / 2 and so on; outside the points the end pieces are extended. One
// point gives its y everywhere; no points, or x values that do not increase, give NaN.
ToneCurveSamples sample_tone_curve(const ToneCurve& points);

// Content order of curves, so that identical curves of different photos share an entry.
struct ToneCurveLess {
    bool operator()(const ToneCurve& a, const ToneCurve& b) const;
};

// Per curve kind (0 to 7, in the order of xmp::kClusteringCurvePaths) the group id of each
// curve content that is similar to another curve of its kind; kinds without any group are
// left out. Similar: a mean squared difference of the samples below 1 % of 255², and
// ranges less than 10 apart. Pairs are grouped closest first; a group is never merged.
using ToneCurveGroups = std::map<std::size_t, std::map<ToneCurve, std::int32_t, ToneCurveLess>>;
ToneCurveGroups group_similar_tone_curves(std::span<const xmp::ClusteringRecord> records);

}  // namespace tavo::ml
