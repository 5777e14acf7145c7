#pragma once
// Runs the Lua 5.1 interpreter as a child process of a test, by absolute path with an
// argument vector, and collects its output. The child is killed by its id on every way
// out: the time limit, an early return, a failed assertion.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tavo::zivivuzev::testing {

struct LuaRun {
    int exit_code = -1;  // -1: killed or not started
    std::string output;  // standard output and standard error together
};

class LuaProcess {
  public:
    // Starts `lua5.1 args...`.
    explicit LuaProcess(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> argv_text = {TAVO_LUA51};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd_, buf, sizeof buf)) > 0) output_.append(buf, std::size_t(n));
        });
    }
    ~LuaProcess() {
        kill();
        wait_exit(std::chrono::seconds(5));
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    LuaProcess(const LuaProcess&) = delete;
    LuaProcess& operator=(const LuaProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

    void kill() {
        if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
    }

    // Waits for the child to end within `limit`; kills it when it does not.
    LuaRun finish(std::chrono::milliseconds limit) {
        if (!wait_exit(limit)) {
            kill();
            wait_exit(std::chrono::seconds(5));
        }
        if (reader_.joinable()) reader_.join();
        return {exit_code_, output_};
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    bool wait_exit(std::chrono::milliseconds limit) {
        if (pid_ <= 0 || exited_) return true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    int exit_code_ = -1;
    std::string output_;
    std::thread reader_;
};

inline LuaRun run_lua(const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    LuaProcess p(args);
    return p.finish(limit);
}

}  // namespace tavo::zivivuzev::testing
