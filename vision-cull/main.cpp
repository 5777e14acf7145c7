#include <malloc.h>

#include <string>
#include <vector>

#include "vision-cull/cli.hpp"
#include "vision-cull/io.hpp"

int main(int argc, char** argv) {
    // The pictures' large buffers are made and let go on whichever helper thread works on
    // them. With an arena a thread, each arena keeps what its thread once let go and the
    // process grows by the sum of them; with one, the next photo reuses the same blocks.
    mallopt(M_ARENA_MAX, 1);
    std::vector<std::string> args(argv, argv + argc);
    tavo::vision_cull::ProcessIo io;
    return tavo::vision_cull::run_cli(args, io);
}
