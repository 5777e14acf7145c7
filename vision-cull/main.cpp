#include <string>
#include <vector>

#include "vision-cull/cli.hpp"
#include "vision-cull/io.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    tavo::vision_cull::ProcessIo io;
    return tavo::vision_cull::run_cli(args, io);
}
