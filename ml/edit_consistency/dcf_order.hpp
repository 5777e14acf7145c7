#pragma once
// Shooting order from camera file numbers: the photos of one folder, named by one camera
// (IMG_0042.CR3), sorted by file number, with the counter's wrap from 9999 to 0001 during
// the shoot taken into account.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tavo::ml {

// The positions of `paths` in file-number order, every position once. All paths must
// share their folder ("Project contains multiple subdirectories"), their extension, case
// included ("Project contains more than one image filetype") and their four-character
// prefix ("Project contains multiple prefixes"), and each must carry a file number (the
// errors of dcf_sequence_number); the first path that fails ends the ordering. Equal
// numbers keep their order. One break in the sorted numbers is a gap, or the counter's
// wrap when the numbers run from 1 to 9999 (the photos after the break were shot first);
// more breaks fail with "Multiple discontinuities detected in file sequence numbers".
base::Result<std::vector<std::size_t>> order_dcf_sequence(std::span<const std::string> paths);

}  // namespace tavo::ml
