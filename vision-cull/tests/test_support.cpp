#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <exiv2/exiv2.hpp>

#include "vision-cull/platform/image_encode.hpp"
#include "vision-cull/platform/image_properties.hpp"

extern char** environ;

namespace tavo::vision_cull::testing {

cv::Mat gradient_rgb(int width, int height) {
    cv::Mat m(height, width, CV_8UC3);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            m.at<cv::Vec3b>(r, c) =
                cv::Vec3b(static_cast<uchar>(c * 255 / std::max(1, width - 1)),
                          static_cast<uchar>(r * 255 / std::max(1, height - 1)), 128);
        }
    }
    return m;
}

cv::Mat checkerboard_rgb(int width, int height, int square) {
    cv::Mat m(height, width, CV_8UC3);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const uchar v = ((r / square + c / square) % 2) != 0 ? 255 : 0;
            m.at<cv::Vec3b>(r, c) = cv::Vec3b(v, v, v);
        }
    }
    return m;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_jpeg(const std::filesystem::path& path, const cv::Mat& rgb, int quality) {
    auto bytes = encode_jpeg(rgb, {}, quality);
    ASSERT_TRUE(bytes.has_value());
    write_bytes(path, std::string(bytes->begin(), bytes->end()));
}

void set_exif(const std::filesystem::path& path, const std::map<std::string, std::string>& tags) {
    init_image_libraries();
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    for (const auto& [key, value] : tags) exif[key] = value;
    image->writeMetadata();
}

std::map<std::string, std::string> read_metadata(const std::filesystem::path& path) {
    init_image_libraries();
    std::map<std::string, std::string> out;
    try {
        auto image = Exiv2::ImageFactory::open(path.string());
        image->readMetadata();
        for (const auto& d : image->exifData()) out[d.key()] = d.toString();
        for (const auto& d : image->iptcData()) {
            auto [it, fresh] = out.emplace(d.key(), d.toString());
            if (!fresh) it->second += "|" + d.toString();
        }
        for (const auto& d : image->xmpData()) out[d.key()] = d.toString();
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

ProcessResult run_tool(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv_s{TAVO_VISION_CULL_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : merged) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProcessResult result;
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::filesystem::path example_face(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(TAVO_DLIB_EXAMPLE_FACES) / name;
    // The example faces come with Debian's libdlib19.1 documentation; without them the face
    // tests cannot show anything, so they fail rather than skip.
    EXPECT_TRUE(std::filesystem::exists(path))
        << path << " is missing: install libdlib19.1 with its documentation";
    return path;
}

void CaptureIo::write_out(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    out.append(bytes);
}

void CaptureIo::write_err(std::string_view text) {
    std::lock_guard lock(mutex_);
    err.append(text);
}

}  // namespace tavo::vision_cull::testing
