#pragma once
// The cubic smoothing spline in de Boor's formulation (as MATLAB's csaps): unit weights
// and, by default, the smoothing parameter chosen from the data by that formulation's rule.

#include <array>
#include <optional>
#include <vector>

namespace tavo::image {

class SmoothingSpline {
  public:
    // `x` strictly increasing, at least two points. `smooth` in [0, 1]; absent: automatic.
    SmoothingSpline(const std::vector<double>& x, const std::vector<double>& y,
                    std::optional<double> smooth = std::nullopt);

    [[nodiscard]] double operator()(double t) const;
    [[nodiscard]] double smooth() const { return m_p; }

  private:
    std::vector<double> m_breaks;
    // Per piece: coefficients of (t - x_i)^3, ^2, ^1, ^0.
    std::vector<std::array<double, 4>> m_coeffs;
    double m_p = 1.0;
};

}  // namespace tavo::image
