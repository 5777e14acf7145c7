#pragma once
// OpenCV's calls in the engine (the saliency map and its foreground instances, the HEIF
// scale-down) run on the thread that makes them. A scan already runs one photo on every
// core, so splitting one call over OpenCV's own worker threads only adds their spinning
// and hand-offs. Kept apart from saliency.hpp so that the program's start-up can set it
// without the vision headers.

namespace tavo::engine::scan::asset {

// Sets OpenCV's process-wide thread count to none of its own. Call once at start-up,
// before any thread that may call OpenCV runs.
void run_opencv_on_calling_threads();

}  // namespace tavo::engine::scan::asset
