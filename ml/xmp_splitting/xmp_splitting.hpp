#pragma once
// XMP splitting: the develop settings of a set of edited photos cut into groups whose
// settings are the same apart from the photo's id, and whose tone curves are alike.

#include <cstddef>
#include <span>
#include <vector>

#include "xmp/clustering.hpp"

namespace tavo::ml {

struct XmpGroup {
    std::vector<std::size_t> members;  // positions in the input, ascending
    std::size_t representative = 0;    // the first member
    friend bool operator==(const XmpGroup&, const XmpGroup&) = default;
};

// Every position in exactly one group, the largest groups first (ties: the group with the
// smaller first member first). Two records share a group when their camera profiles (an
// absent one and "unknown" both counting as "unknown" for the curves, yet kept apart as
// settings) and all 59 numbers agree, NaN matching NaN and -0 matching +0, and each kind
// of tone curve is in the same similarity group or has none.
std::vector<XmpGroup> cluster_xmps(std::span<const xmp::ClusteringRecord> records);

}  // namespace tavo::ml
