/*
 * Fits the whole curve in the constructor and afterwards only evaluates cubics. The constructor
 * solves one linear system for the curvature at the inner points, derives the smoothed values from
 * it, and stores four coefficients per interval. Evaluation finds the interval and applies its
 * cubic.
 */
#include "image/smoothing_spline.hpp"

#include <algorithm>
#include <stdexcept>

#include <Eigen/Dense>

namespace tavo::image {

SmoothingSpline::SmoothingSpline(const std::vector<double>& x, const std::vector<double>& y,
                                 std::optional<double> smooth)
    : m_breaks(x) {
    const std::size_t n = x.size();
    // Must precede the vectors below: with no points, n - 1 would wrap to a huge size.
    if (n < 2 || y.size() != n) throw std::invalid_argument("smoothing spline needs 2+ points");
    std::vector<double> dx(n - 1), dydx(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        dx[i] = x[i + 1] - x[i];
        dydx[i] = (y[i + 1] - y[i]) / dx[i];
    }
    // Two points have no inner point to solve for, so the result is the straight line through
    // them, m_p stays 1 and `smooth` is not used.
    if (n == 2) {
        m_coeffs.push_back({0.0, 0.0, dydx[0], y[0]});
        return;
    }
    const std::size_t m = n - 2;
    // R: tridiagonal with 2(dx[i] + dx[i+1]) on the diagonal and dx[i+1] beside it.
    Eigen::MatrixXd r = Eigen::MatrixXd::Zero(m, m);
    for (std::size_t i = 0; i < m; ++i) {
        r(i, i) = 2.0 * (dx[i] + dx[i + 1]);
        if (i + 1 < m) r(i, i + 1) = r(i + 1, i) = dx[i + 1];
    }
    // Q^T (weights 1): second divided differences.
    Eigen::MatrixXd qt = Eigen::MatrixXd::Zero(m, n);
    for (std::size_t i = 0; i < m; ++i) {
        qt(i, i) = 1.0 / dx[i];
        qt(i, i + 1) = -(1.0 / dx[i + 1] + 1.0 / dx[i]);
        qt(i, i + 2) = 1.0 / dx[i + 1];
    }
    const Eigen::MatrixXd qtwq = qt * qt.transpose();
    // For x = 0, 1, 2 the traces are 4 and 6, so p = 1 / (1 + 4 / 36) = 0.9.
    m_p = smooth ? *smooth : 1.0 / (1.0 + r.trace() / (6.0 * qtwq.trace()));
    const double pp = 6.0 * (1.0 - m_p);

    Eigen::VectorXd b(m);
    for (std::size_t i = 0; i < m; ++i) b(i) = dydx[i + 1] - dydx[i];
    const Eigen::MatrixXd a = pp * qtwq + m_p * r;
    const Eigen::VectorXd u = a.ldlt().solve(b);

    // Padded with zeros at both ends.
    std::vector<double> upad(n, 0.0);
    for (std::size_t i = 0; i < m; ++i) upad[i + 1] = u(i);
    std::vector<double> d1(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) d1[i] = (upad[i + 1] - upad[i]) / dx[i];
    std::vector<double> d1pad(n + 1, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) d1pad[i + 1] = d1[i];
    std::vector<double> yi(n);
    // With p = 1, pp is 0 and the curve passes through the data. With p = 0.9 and y = 0, 1, 0 the
    // values become about 0.167, 0.667, 0.167.
    for (std::size_t i = 0; i < n; ++i) yi[i] = y[i] - pp * (d1pad[i + 1] - d1pad[i]);

    std::vector<double> pu(n);
    for (std::size_t i = 0; i < n; ++i) pu[i] = m_p * upad[i];
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double c1 = (pu[i + 1] - pu[i]) / dx[i];
        const double c2 = 3.0 * pu[i];
        // Chosen so that the piece reaches yi[i + 1] at its right end, which keeps the curve
        // continuous.
        const double c3 = (yi[i + 1] - yi[i]) / dx[i] - dx[i] * (2.0 * pu[i] + pu[i + 1]);
        m_coeffs.push_back({c1, c2, c3, yi[i]});
    }
}

double SmoothingSpline::operator()(double t) const {
    // The end pieces extend beyond the breaks.
    std::size_t piece = 0;
    if (m_breaks.size() > 2) {
        // Only inner breaks are searched. With breaks 0, 1, 2, 3, t = 1 selects piece 1, t = -5
        // piece 0 and t = 10 piece 2.
        const auto it = std::upper_bound(m_breaks.begin() + 1, m_breaks.end() - 1, t);
        piece = static_cast<std::size_t>(it - (m_breaks.begin() + 1));
    }
    const double d = t - m_breaks[piece];
    const auto& c = m_coeffs[piece];
    return ((c[0] * d + c[1]) * d + c[2]) * d + c[3];
}

}  // namespace tavo::image
