// Writes the analysis benchmark's thirty 24 MP photos of real faces into a folder of one's
// choosing, so that the tool itself can be timed on them:
//   vision_cull_face_set /tmp/faces30
//   taskset -c 0-7 /usr/bin/time -v tavo-vision-cull analyze /tmp/faces30 --fresh
#include <cstdio>

#include "vision-cull/bench/face_set.hpp"
#include "vision-cull/platform/image_properties.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    tavo::vision_cull::init_image_libraries();
    const std::string missing = tavo::vision_cull::bench::make_face_set(argv[1]);
    if (!missing.empty()) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        return 1;
    }
    return 0;
}
