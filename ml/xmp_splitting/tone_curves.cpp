#include "ml/xmp_splitting/tone_curves.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"

namespace tavo::ml {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::xmp_splitting::tone_curves";
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr int kMaxDegree = 4;

// The k + 1 B-splines of degree k that are not zero at x on the knot interval
// t[l] <= x < t[l + 1] (de Boor's recurrence).
void bsplines(const std::vector<double>& t, int k, double x, int l, std::array<double, 6>& h) {
    std::array<double, 6> hh{};
    h[0] = 1.0;
    for (int j = 1; j <= k; ++j) {
        for (int i = 0; i < j; ++i) hh[i] = h[i];
        h[0] = 0.0;
        for (int i = 1; i <= j; ++i) {
            const int li = l + i;
            const int lj = li - j;
            const double f = hh[i - 1] / (t[li] - t[lj]);
            h[i - 1] += f * (t[li] - x);
            h[i] = f * (x - t[lj]);
        }
    }
}

// The knot interval of x: the first one, the last one for x at or past its start.
int interval_of(const std::vector<double>& t, int k, double x) {
    const int last = static_cast<int>(t.size()) - k - 2;
    int l = k;
    while (l < last && x >= t[l + 1]) ++l;
    return l;
}

// A plane rotation that zeroes `piv` against `ww` (which becomes their length).
void givens(double piv, double& ww, double& cos, double& sin) {
    const double dd = std::hypot(piv, ww);
    cos = ww / dd;
    sin = piv / dd;
    ww = dd;
}

void rotate(double cos, double sin, double& a, double& b) {
    const double a0 = a;
    const double b0 = b;
    b = cos * b0 + sin * a0;
    a = cos * a0 - sin * b0;
}

}  // namespace

ToneCurveSamples sample_tone_curve(const ToneCurve& points) {
    ToneCurveSamples out;
    const int m = static_cast<int>(points.size());
    if (m == 0) {
        out.fill(kNan);
        return out;
    }
    if (m == 1) {
        out.fill(points[0].y);
        return out;
    }
    for (int i = 1; i < m; ++i) {
        if (points[i].x <= points[i - 1].x) {
            out.fill(kNan);
            return out;
        }
    }
    const int k = std::min(m - 1, kMaxDegree);
    const int n = m + k + 1;
    std::vector<double> x(m);
    std::vector<double> y(m);
    for (int i = 0; i < m; ++i) {
        x[i] = points[i].x;
        y[i] = points[i].y;
    }
    std::vector<double> t;
    t.reserve(n);
    for (int i = 0; i <= k; ++i) t.push_back(x[0]);
    for (int l = 0; l < m - k - 1; ++l) t.push_back((x[l + 2] + x[l + 3]) / 2.0);
    for (int i = 0; i <= k; ++i) t.push_back(x[m - 1]);

    // Least squares with unit weights on the banded observation matrix, one row per point
    // rotated into the upper triangle; with as many coefficients as points it interpolates.
    const int band = k + 1;
    std::vector<double> a(static_cast<std::size_t>(m) * band, 0.0);
    std::vector<double> z(m, 0.0);
    std::array<double, 6> h{};
    for (int p = 0; p < m; ++p) {
        const int l = interval_of(t, k, x[p]);
        bsplines(t, k, x[p], l, h);
        double yi = y[p];
        for (int i = 0; i < band; ++i) {
            const int j = l - k + i;
            const double piv = h[i];
            if (piv == 0.0) continue;
            double cos = 0;
            double sin = 0;
            double* row = &a[static_cast<std::size_t>(j) * band];
            givens(piv, row[0], cos, sin);
            rotate(cos, sin, yi, z[j]);
            for (int i1 = i + 1, i2 = 1; i1 < band; ++i1, ++i2) rotate(cos, sin, h[i1], row[i2]);
        }
    }
    std::vector<double> c(m, 0.0);
    for (int i = m - 1; i >= 0; --i) {
        double store = z[i];
        const double* row = &a[static_cast<std::size_t>(i) * band];
        for (int l = 1; l < band && i + l < m; ++l) store -= c[i + l] * row[l];
        c[i] = store / row[0];
    }

    for (int s = 0; s < 256; ++s) {
        const double xs = s;
        const int l = interval_of(t, k, xs);
        bsplines(t, k, xs, l, h);
        double v = 0;
        for (int i = 0; i <= k; ++i) v += c[l - k + i] * h[i];
        out[s] = v;
    }
    return out;
}

bool ToneCurveLess::operator()(const ToneCurve& a, const ToneCurve& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const xmp::ToneCurvePoint& p, const xmp::ToneCurvePoint& q) {
            return std::tie(p.x, p.y) < std::tie(q.x, q.y);
        });
}

ToneCurveGroups group_similar_tone_curves(std::span<const xmp::ClusteringRecord> records) {
    base::log::Span span(base::log::Level::Info, kTarget, "group_similar_tone_curves");
    ToneCurveGroups groups;
    for (std::size_t kind = 0; kind < xmp::kClusteringCurvePaths.size(); ++kind) {
        // Each distinct content once, and the list of the records' curves as contents.
        std::map<ToneCurve, std::size_t, ToneCurveLess> ids;
        std::vector<const ToneCurve*> contents;
        std::vector<std::size_t> first_at;  // per content, its first position in `list`
        std::vector<std::size_t> list;
        for (const xmp::ClusteringRecord& r : records) {
            const auto& curve = r.curves[kind];
            if (!curve) continue;
            auto [it, added] = ids.try_emplace(*curve, contents.size());
            if (added) {
                contents.push_back(&it->first);
                first_at.push_back(list.size());
            }
            list.push_back(it->second);
        }
        if (list.empty()) continue;

        // Samples and comparisons are made once per pair of contents; a pair is recorded
        // in the orientation it was first met.
        std::vector<std::optional<ToneCurveSamples>> samples(contents.size());
        const auto sampled = [&](std::size_t id) -> const ToneCurveSamples& {
            if (!samples[id]) samples[id] = sample_tone_curve(*contents[id]);
            return *samples[id];
        };
        struct Pair {
            std::size_t a;
            std::size_t b;
            double distance;
        };
        std::vector<Pair> similar;
        std::unordered_map<std::uint64_t, bool> seen;  // unordered pair of ids -> similar
        const auto key = [](std::size_t a, std::size_t b) {
            return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
        };
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Every pair of a content was met at its first position already: a batch of
            // photos sharing a few curves costs a pass per curve, not one per photo.
            if (first_at[list[i]] != i) continue;
            for (std::size_t j = 0; j < list.size(); ++j) {
                if (i == j) continue;
                const std::size_t a = list[i];
                const std::size_t b = list[j];
                if (seen.contains(key(a, b))) continue;
                const ToneCurve& ca = *contents[a];
                const ToneCurve& cb = *contents[b];
                bool is_similar = false;
                double distance = 0;
                if (ca.empty() && cb.empty()) {
                    is_similar = true;
                } else if (ca.size() >= 2 && cb.size() >= 2) {
                    // A curve of one point has no shape to compare: similar to nothing.
                    const ToneCurveSamples& sa = sampled(a);
                    const ToneCurveSamples& sb = sampled(b);
                    double mean = 0;
                    for (std::size_t s = 0; s < sa.size(); ++s) {
                        const double d = sa[s] - sb[s];
                        mean += (d * d - mean) / static_cast<double>(s + 1);
                    }
                    const double e = mean / 65025.0;
                    const auto range = [](const ToneCurveSamples& v) {
                        double hi = -std::numeric_limits<double>::infinity();
                        double lo = std::numeric_limits<double>::infinity();
                        for (double x : v) {
                            if (std::isnan(x)) continue;
                            hi = std::max(hi, x);
                            lo = std::min(lo, x);
                        }
                        return hi - lo;
                    };
                    const double r = std::abs(range(sa) - range(sb));
                    is_similar = e < 0.01 && r < 10.0;
                    distance = (e / 0.01) * (r / 10.0);
                }
                seen.emplace(key(a, b), is_similar);
                if (is_similar) similar.push_back({a, b, distance});
            }
        }
        std::stable_sort(similar.begin(), similar.end(), [](const Pair& p, const Pair& q) {
            return std::strong_order(p.distance, q.distance) < 0;
        });
        std::vector<std::optional<std::int32_t>> group_of(contents.size());
        std::int32_t next = 0;
        for (const Pair& p : similar) {
            auto& ga = group_of[p.a];
            auto& gb = group_of[p.b];
            if (!ga && !gb) {
                ga = gb = next++;
            } else if (!ga) {
                ga = gb;
            } else if (!gb) {
                gb = ga;
            }
        }
        std::map<ToneCurve, std::int32_t, ToneCurveLess> assigned;
        for (std::size_t id = 0; id < contents.size(); ++id) {
            if (group_of[id]) assigned.emplace(*contents[id], *group_of[id]);
        }
        if (!assigned.empty()) groups.emplace(kind, std::move(assigned));
    }
    return groups;
}

}  // namespace tavo::ml
