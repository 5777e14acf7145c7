// The engine program. Start-up grows here as its parts land: for now it resolves its
// application-support folder, announces itself and serves until interrupted.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log.hpp"

namespace {

constexpr const char* kVersion = "7.228.0";

std::filesystem::path app_support_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "com.tavo_core.select";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    return std::filesystem::path(home) / ".local/share/com.tavo_core.select";
}

}  // namespace

int main() {
    const auto dir = app_support_dir();
    if (dir.empty()) {
        std::fputs("Couldn't get user home directory to create database\n", stderr);
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "Failed to create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    std::printf("Tavo Revera Model version %s starting...\n", kVersion);
    std::fflush(stdout);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    TAVO_INFO("tavo_revera_engin", "Shutting down on signal {}", sig);
    return 0;
}
