#include "people/embedding_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tavo::people {

namespace {

// Independent partial sums let the compiler keep them in one vector register; a single
// running sum would have to be added in order.
constexpr std::size_t kLanes = 8;

}  // namespace

float dot_product(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    const float* x = a.data();
    const float* y = b.data();
    float lanes[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) lanes[k] += x[i + k] * y[i + k];
    }
    float sum = 0.0f;
    for (; i < n; ++i) sum += x[i] * y[i];
    for (std::size_t k = 0; k < kLanes; ++k) sum += lanes[k];
    return sum;
}

void add_into(std::span<float> sum, std::span<const float> value) {
    const std::size_t n = std::min(sum.size(), value.size());
    float* s = sum.data();
    const float* v = value.data();
    for (std::size_t i = 0; i < n; ++i) s[i] += v[i];
}

void unit_vector(std::span<const float> v, std::vector<float>& out) {
    out.assign(v.begin(), v.end());
    const float length = std::sqrt(dot_product(v, v));
    if (!(length > 0.0f)) return;
    for (float& x : out) x /= length;
}

}  // namespace tavo::people
