#include "zivivuzev/plugin_installer.hpp"

#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "zivivuzev/plugin_files.hpp"

namespace tavo::zivivuzev {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "zivivuzev";

// Two installs into one folder at once would interleave their files.
std::mutex& install_mutex() {
    static std::mutex mu;
    return mu;
}

base::Error fs_failure(const std::string& what, const fs::path& path, int err) {
    return base::Error(fmt::format("{} '{}': {}", what, path.string(), std::strerror(err)));
}

// The first failure of a removal walk; the walk runs under the install mutex.
int removal_errno = 0;
std::string removal_path;

int remove_entry(const char* path, const struct stat* /*st*/, int flag, struct FTW* /*ftw*/) {
    const int r = (flag == FTW_DP) ? ::rmdir(path) : ::unlink(path);
    if (r != 0 && removal_errno == 0) {
        removal_errno = errno;
        removal_path = path;
    }
    return 0;  // go on: remove what can be removed
}

// Deletes `dir` with everything inside: links are removed, never followed, and the walk
// stays on the folder's own file system.
base::Result<void> remove_tree(const fs::path& dir) {
    removal_errno = 0;
    removal_path.clear();
    if (::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
        return fs_failure("Failed to remove", dir, errno);
    if (removal_errno != 0) return fs_failure("Failed to remove", removal_path, removal_errno);
    return base::ok();
}

bool exists_no_follow(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

base::Result<void> clean_folder(const fs::path& dir) {
    if (!exists_no_follow(dir)) return base::ok();
    TAVO_INFO(kTarget, "Cleaning zivivuzev installation directory '{}'", dir.string());
    return remove_tree(dir);
}

base::Result<void> write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return fs_failure("Failed to create", path, errno ? errno : EIO);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) return fs_failure("Failed to write", path, errno ? errno : EIO);
    return base::ok();
}

std::uint16_t version_part(const std::string& text) {
    if (text.empty() || text.size() > 5) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 65535 ? 0 : static_cast<std::uint16_t>(value);
}

Json menu_item(const char* title, const char* file) {
    Json item = Json::object();
    item["file"] = file;
    item["title"] = title;
    return Json::array({item});
}

std::string indent(int n) { return std::string(static_cast<std::size_t>(n) * 2, ' '); }

}  // namespace

std::optional<std::string> build_type_suffix() {
    const char* value = std::getenv("BUILD_TYPE");
    const std::string text = value ? value : "";
    if (text.find("INTERNAL") != std::string::npos) return "Internal";
    if (text.find("PROD") != std::string::npos) return std::nullopt;
    return "Dev";
}

std::string plugin_name(const std::optional<std::string>& suffix) {
    return suffix ? "TavoCoree " + *suffix : std::string("TavoCoree");
}

base::Result<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 512;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    struct passwd entry{};
    struct passwd* found = nullptr;
    while (true) {
        const int r = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (r == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return base::Error("no home dir");
    return fs::path(found->pw_dir);
}

base::Result<fs::path> plugin_dir(const std::string& name) {
    TAVO_TRY(auto home, home_dir());
    // The editor's own layout, kept as it is on every platform.
    return home / "Library/Application Support/Adobe/Lightroom" / "Modules" / (name + ".lrplugin");
}

Json plugin_info(std::uint16_t port, const std::string& name, const std::string& hash) {
    std::vector<std::string> parts;
    {
        std::string version = kPluginVersion;
        std::size_t start = 0;
        while (true) {
            const auto dot = version.find('.', start);
            parts.push_back(version.substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        parts.resize(3);
    }
    Json version = Json::object();
    version["major"] = version_part(parts[0]);
    version["minor"] = version_part(parts[1]);
    version["revision"] = version_part(parts[2]);

    // The address and the hash first, then the other keys in ascending byte order.
    Json info = Json::object();
    info["BASE_URL"] = fmt::format("http://127.0.0.1:{}/zivivuzev", port);
    info["ZIVIVUZEV_HASH"] = hash;
    info["LrExportMenuItems"] = menu_item("Sync Snapshots", "SyncSnapshots.lua");
    info["LrForceInitPlugin"] = true;
    info["LrHelpMenuItems"] = menu_item("About", "About.lua");
    info["LrInitPlugin"] = "InitPlugin.lua";
    info["LrLibraryMenuItems"] = menu_item("Force Start", "InitPlugin.lua");
    info["LrPluginName"] = name;
    info["LrSdkMinimumVersion"] = 6.0;
    info["LrSdkVersion"] = 13.3;
    info["LrToolkitIdentifier"] = "com.tavo_core.sync";
    info["TEST_MODE"] = false;
    info["VERSION"] = version;
    return info;
}

std::string to_lua(const Json& value, int depth) {
    switch (value.type()) {
        case Json::value_t::null:
            return "nil";
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // The JSON writer's shortest form: 13.3, 6.0, 7; a non-finite number is null.
            return value.dump() == "null" ? "nil" : value.dump();
        case Json::value_t::string: {
            std::string out = "\"";
            for (char c : value.get_ref<const std::string&>()) {
                if (c == '"') out += '\\';
                out += c;
            }
            return out + "\"";
        }
        case Json::value_t::array:
        case Json::value_t::object: {
            if (value.empty()) return "{}";
            std::string out = "{\n";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ",\n";
                first = false;
                out += indent(depth + 1);
                if (value.is_object()) out += it.key() + " = ";
                out += to_lua(*it, depth + 1);
            }
            return out + "\n" + indent(depth) + "}";
        }
        default:
            return "nil";
    }
}

base::Result<void> install_plugin(std::uint16_t port, std::ostream& out) {
    std::lock_guard lock(install_mutex());
    const std::string name = plugin_name(build_type_suffix());
    const std::string& hash = plugin_hash();
    TAVO_TRY(const auto dir, plugin_dir(name));
    TAVO_INFO(kTarget, "installing into directory {}", dir.string());

    TAVO_TRY_VOID(clean_folder(dir));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fs_failure("Failed to create directory", dir, ec.value());
    out << "...plugin directory: '" << dir.string() << "'" << std::endl;

    for (const auto& file : plugin_files()) {
        out << "...copying " << file.name << " to plugin directory" << std::endl;
        TAVO_TRY_VOID(write_file(dir / std::string(file.name), file.bytes));
    }

    std::string manifest;
    try {
        manifest = "return " + to_lua(plugin_info(port, name, hash), 0);
    } catch (const std::exception& e) {
        return base::Error(fmt::format("Could not serialize plugin info: {}", e.what()));
    }
    TAVO_TRY_VOID(write_file(dir / "Info.lua", manifest));
    TAVO_INFO(kTarget, "Plugin installed.");
    return base::ok();
}

base::Result<void> install_plugin(std::uint16_t port) { return install_plugin(port, std::cout); }

base::Result<void> uninstall_plugin() {
    std::lock_guard lock(install_mutex());
    TAVO_INFO(kTarget, "Removing Zivivuzev LRC plugin");
    TAVO_TRY(const auto dir, plugin_dir(plugin_name(build_type_suffix())));
    TAVO_INFO(kTarget, "  from directory {}", dir.string());
    return clean_folder(dir);
}

}  // namespace tavo::zivivuzev
