// Opens a database the way the engine starts (migrating, backing up, restoring as needed)
// and stops with SIGKILL, as `kill -9` would, the moment it passes the named step.
//
//     db_crash_child <database path> [<step>]
//
// Exit status: 0 when the database opened, 1 with the error on stderr otherwise; killed by
// SIGKILL when the step was reached.

#include <csignal>
#include <cstdio>
#include <string>

#include "db/pool.hpp"
#include "db/steps.hpp"

namespace {

std::string g_stop_at;

void stop_here(std::string_view step) {
    if (step == g_stop_at) std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <database> [<step>]\n", argv[0]);
        return 2;
    }
    if (argc > 2) {
        g_stop_at = argv[2];
        tavo::db::set_step_observer(stop_here);
    }
    auto pool = tavo::db::build_db_pool(argv[1]);
    if (!pool.ok()) {
        std::fprintf(stderr, "%s\n", pool.error().chain().c_str());
        return 1;
    }
    return 0;
}
