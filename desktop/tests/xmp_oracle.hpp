#pragma once
// The shared XMP readers (the toolkit and exiftool) under the names the desktop's tests use.

#include "xmp/tests/xmp_oracle.hpp"

namespace tavo::desktop::testing {

using ::tavo::xmp::testing::exiftool_read;
using ::tavo::xmp::testing::xmp_toolkit_property;
using ::tavo::xmp::testing::xmp_toolkit_refusal;

}  // namespace tavo::desktop::testing
