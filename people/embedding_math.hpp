#pragma once
// The vector arithmetic of people matching on 32-bit face embeddings, written so that the
// compiler vectorises it: embeddings are read in place, never copied.

#include <optional>
#include <span>
#include <vector>

namespace tavo::people {

// A unit-length mean embedding, or nothing for a slot without a usable face. A slot
// without a prototype takes no part in merging.
using Prototype = std::optional<std::vector<float>>;

// The dot product of `a` and `b` over the length of the shorter one; 0 when either is empty.
float dot_product(std::span<const float> a, std::span<const float> b);

// Adds `value` element-wise into `sum`, over the length of the shorter one.
void add_into(std::span<float> sum, std::span<const float> value);

// `v` divided by its Euclidean length, into `out` (resized to `v`); a vector of length 0 is
// copied unchanged.
void unit_vector(std::span<const float> v, std::vector<float>& out);

}  // namespace tavo::people
