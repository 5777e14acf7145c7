#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "config/app_support.hpp"
#include "config/yaml_support.hpp"

namespace tavo::config {
namespace {

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// Reads the whole file; an absent file gives no text.
base::Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return config_io_error(os_error_text(errno));
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return config_io_error(os_error_text(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

base::Error config_io_error(const std::string& detail) {
    return base::Error("config I/O error: " + detail);
}

base::Error config_yaml_error(const std::string& detail) {
    return base::Error("config YAML error: " + detail);
}

base::Result<YAML::Node> load_config_file(const std::filesystem::path& path) {
    TAVO_TRY(auto text, read_file(path));
    if (!text) return YAML::Node(YAML::NodeType::Map);
    if (!is_valid_utf8(*text)) return config_io_error("stream did not contain valid UTF-8");

    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(*text);
    } catch (const YAML::Exception& e) {
        return config_yaml_error(e.what());
    }
    if (documents.empty())
        return config_yaml_error("EOF while parsing a value: the file holds no YAML document");
    if (documents.size() > 1)
        return config_yaml_error(
            "deserializing from YAML containing more than one document is not supported");
    YAML::Node root = documents.front();
    if (!root.IsMap()) return YAML::Node(YAML::NodeType::Map);

    std::set<std::string> seen;
    for (const auto& entry : root) {
        const YAML::Node& key = entry.first;
        if (!key.IsScalar()) continue;
        if (!seen.insert(key.Scalar()).second)
            return config_yaml_error(
                fmt::format("duplicate entry with key \"{}\"{}", key.Scalar(), position_text(key)));
    }
    return root;
}

base::Result<void> write_config_file(const std::filesystem::path& path, const YAML::Node& root) {
    std::string text;
    try {
        YAML::Emitter out;
        out << root;
        if (!out.good()) return config_yaml_error(out.GetLastError());
        text = out.c_str();
    } catch (const YAML::Exception& e) {
        return config_yaml_error(e.what());
    }
    if (text.empty() || text.back() != '\n') text += '\n';

    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return config_io_error(ec.message());

    std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return config_io_error(os_error_text(errno));
    // Keep the mode of the file being replaced; a new file gets the usual 0644.
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    int err = 0;
    if (::fchmod(fd, mode) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return config_io_error(os_error_text(err));
    }
    // Make the rename itself durable.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

base::Result<void> update_config_file(
    const std::filesystem::path& path,
    const std::function<base::Result<void>(YAML::Node&)>& change) {
    std::lock_guard guard(lock_for_path(path));
    TAVO_TRY(YAML::Node root, load_config_file(path));
    TAVO_TRY_VOID(change(root));
    return write_config_file(path, root);
}

void set_section(YAML::Node& root, const std::string& name, const YAML::Node& value) {
    YAML::Node rebuilt(YAML::NodeType::Map);
    bool replaced = false;
    if (root.IsMap()) {
        for (const auto& entry : root) {
            if (entry.first.IsScalar() && entry.first.Scalar() == name) {
                if (!replaced) rebuilt.force_insert(entry.first, value);
                replaced = true;
            } else {
                rebuilt.force_insert(entry.first, entry.second);
            }
        }
    }
    if (!replaced) rebuilt.force_insert(name, value);
    root = rebuilt;
}

}  // namespace tavo::config
