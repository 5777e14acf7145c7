#pragma once
// A view of an n-dimensional array in memory: a pointer, an extent per axis and a step
// per axis counted in elements (negative steps walk backwards). Model inputs and outputs
// are handed around as such views so that a slice, a transposition or a reversed axis
// needs no copy until a contiguous array is required.

#include <array>
#include <cstddef>
#include <type_traits>

namespace tavo::ml {

template <typename T, std::size_t N>
struct StridedView {
    T* data = nullptr;
    std::array<std::size_t, N> shape{};
    std::array<std::ptrdiff_t, N> strides{};

    // A row-major contiguous view of `shape` at `data`.
    static StridedView contiguous(T* data, std::array<std::size_t, N> shape) {
        StridedView v{data, shape, {}};
        std::ptrdiff_t step = 1;
        for (std::size_t axis = N; axis-- > 0;) {
            v.strides[axis] = step;
            step *= static_cast<std::ptrdiff_t>(shape[axis]);
        }
        return v;
    }

    [[nodiscard]] std::size_t size() const {
        std::size_t n = 1;
        for (auto extent : shape) n *= extent;
        return n;
    }

    // Row-major and without gaps, so that the elements can be visited as one block.
    [[nodiscard]] bool is_contiguous() const {
        std::ptrdiff_t step = 1;
        for (std::size_t axis = N; axis-- > 0;) {
            if (shape[axis] != 1 && strides[axis] != step) return false;
            step *= static_cast<std::ptrdiff_t>(shape[axis]);
        }
        return true;
    }

    [[nodiscard]] T& operator[](const std::array<std::size_t, N>& index) const {
        std::ptrdiff_t offset = 0;
        for (std::size_t axis = 0; axis < N; ++axis) {
            offset += static_cast<std::ptrdiff_t>(index[axis]) * strides[axis];
        }
        return data[offset];
    }

    // The same view with read-only elements.
    [[nodiscard]] StridedView<const T, N> as_const() const { return {data, shape, strides}; }
};

// Calls f(element, index) for every element in row-major order of the view's index.
template <typename T, std::size_t N, typename F>
void for_each_indexed(const StridedView<T, N>& view, F&& f) {
    if (view.size() == 0) return;
    std::array<std::size_t, N> index{};
    for (;;) {
        f(view[index], index);
        std::size_t axis = N;
        while (axis-- > 0) {
            if (++index[axis] < view.shape[axis]) break;
            index[axis] = 0;
            if (axis == 0) return;
        }
    }
}

}  // namespace tavo::ml
