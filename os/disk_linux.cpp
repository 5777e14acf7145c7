/*
 * Turns the Linux mount table into mount entries and, for one entry at a time, into a key-value
 * description of the volume and the drive under it. mounts() reads and parses the table;
 * describe() takes an entry, writes what the mount point alone tells, then follows the source
 * device into sysfs and the /dev/disk link folders for the rest. It returns early with the keys
 * gathered so far when the source is no device node or sysfs doesn't know it, so a consumer must
 * expect keys to be absent. Nothing is cached between calls: the describer's only state is its set
 * of paths.
 */
#include "os/disk_linux.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/uuid.hpp"

namespace tavo::os {
namespace fs = std::filesystem;
namespace {

// Plain constants with nothing to destroy: the mount watcher's thread may still parse the
// mount table while the process exits and static objects are being torn down.
constexpr std::array<std::string_view, 27> kPseudoFsTypes = {
    "proc",       "sysfs",           "devtmpfs",   "devpts",  "cgroup",      "cgroup2",
    "securityfs", "pstore",          "bpf",        "debugfs", "tracefs",     "configfs",
    "fusectl",    "mqueue",          "hugetlbfs",  "autofs",  "binfmt_misc", "nsfs",
    "efivarfs",   "ramfs",           "rpc_pipefs", "nfsd",    "selinuxfs",   "squashfs",
    "tmpfs",      "fuse.gvfsd-fuse", "fuse.portal"};

// The type must match a list entry in full, so "fuse.portal" is caught while another "fuse." type
// is not.
bool is_pseudo_fs(std::string_view type) {
    return std::find(kPseudoFsTypes.begin(), kPseudoFsTypes.end(), type) != kPseudoFsTypes.end();
}

// The character after the prefix must be a slash: "/media/usb" is under "/media", but
// "/mediaplayer" is not. The length test comes first so that path[dir.size()] stays in range.
// `dir` is given without a trailing slash.
bool under(std::string_view path, std::string_view dir) {
    return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir &&
                           path[dir.size()] == '/');
}

bool hidden_mount_point(std::string_view mp) {
    // This exception has to run before the list below, because "/run/media/disk" is also under
    // "/run" and would be hidden.
    if (under(mp, "/run/media") || under(mp, "/media") || under(mp, "/mnt")) return false;
    return under(mp, "/proc") || under(mp, "/sys") || under(mp, "/dev") || under(mp, "/run") ||
           under(mp, "/boot") || under(mp, "/snap") || under(mp, "/var/lib/docker");
}

// Each escape is a backslash and three octal digits: \040 gives 0*64 + 4*8 + 0 = 32, a space. The
// result is never scanned again, so a backslash decoded from \134 can't start a new escape.
std::string unescape_octal(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() + 1 &&
            std::all_of(s.begin() + static_cast<long>(i) + 1, s.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// udev escapes unusual characters of labels as \xHH.
std::string unescape_udev(std::string_view s) {
    std::string out;
    auto hexv = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A sequence that is cut short or has a non-hex digit is copied as it stands. A valid one
        // such as \x20 gives 2*16 + 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hexv(s[i + 2]) >= 0 &&
            hexv(s[i + 3]) >= 0) {
            out += static_cast<char>(hexv(s[i + 2]) * 16 + hexv(s[i + 3]));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A file that can't be opened gives nullopt, while a blank one gives an empty string; describe()
// tests for both before it stores a vendor or model. Trimming matters because sysfs values end in
// a newline.
std::optional<std::string> read_trimmed(const fs::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A path that can't be resolved comes back unchanged, so the caller can go on and test whether it
// exists.
fs::path canonical_or_self(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

// The entry of a /dev/disk/by-* folder whose link resolves to `device`.
std::optional<std::string> link_name_for(const fs::path& dir, const fs::path& device) {
    // A missing folder leaves the iterator at its end, so the answer is nullopt. `device` must
    // already be canonical, since it is compared with fully resolved link targets; dangling links
    // are passed over.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::error_code ec2;
        const auto target = fs::canonical(entry.path(), ec2);
        if (!ec2 && target == device) return unescape_udev(entry.path().filename().string());
    }
    return std::nullopt;
}

// A name that Uuid::parse rejects counts as no id, so describe() leaves the key out instead of
// storing the raw text.
std::optional<UuidBytes> as_uuid(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto id = base::Uuid::parse(*text);
    if (!id) return std::nullopt;
    return id->bytes();
}

// The order of the tests decides the answer. USB and SATA disks usually have a "/host" component
// too, as in ".../ata1/host0/...", so the SCSI test must come last. An empty result means the bus
// is unknown.
std::string protocol_for(std::string_view device_path, std::string_view name) {
    if (device_path.find("/usb") != std::string_view::npos) return "USB";
    if (name.rfind("nvme", 0) == 0 || device_path.find("/nvme") != std::string_view::npos) {
        return "PCI-Express";
    }
    if (name.rfind("mmcblk", 0) == 0) return "Secure Digital";
    if (device_path.find("/ata") != std::string_view::npos) return "SATA";
    if (device_path.find("/virtio") != std::string_view::npos) return "Virtual Interface";
    if (device_path.find("/scsi") != std::string_view::npos ||
        device_path.find("/host") != std::string_view::npos) {
        return "SCSI";
    }
    return {};
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(start, end - start));
        // For a last line without a newline, `end` is the text size, so this step goes past it and
        // ends the loop.
        start = end + 1;
        std::istringstream in(line);
        std::vector<std::string> fields;
        std::string f;
        while (in >> f) fields.push_back(f);
        // id parent major:minor root mount-point options [optional...] - type source super
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // The number of optional fields varies, so type and source are found from the "-" and not
        // by a fixed index. The distance counts the dash itself, hence 3 for dash, type and
        // source. Lines that don't fit are skipped.
        if (fields.size() < 6 || dash == fields.end() || std::distance(dash, fields.end()) < 3) {
            continue;
        }
        MountEntry m;
        m.major_minor = fields[2];
        // Decoding has to wait until the line is split: "/mnt/my\040disk" is one field, but its
        // decoded space would have made it two.
        m.root = unescape_octal(fields[3]);
        m.mount_point = unescape_octal(fields[4]);
        m.options = fields[5];
        m.fs_type = *(dash + 1);
        m.source = unescape_octal(*(dash + 2));
        m.browsable = !is_pseudo_fs(m.fs_type) && !hidden_mount_point(m.mount_point);
        out.push_back(std::move(m));
    }
    return out;
}

std::string volume_url(std::string_view mount_point) {
    std::string out = "file://";
    for (unsigned char c : mount_point) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    if (out.back() != '/') out += '/';
    return out;
}

// nullopt means the table couldn't be opened, as distinct from an empty list.
std::optional<std::vector<MountEntry>> LinuxDiskDescriber::mounts() {
    std::ifstream in(paths_.mountinfo);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_mountinfo(ss.str());
}

std::optional<RawDisk> LinuxDiskDescriber::describe(const MountEntry& mount) {
    RawDisk raw;
    raw.values["DAVolumePath"] = volume_url(mount.mount_point);
    // "/" has no last component to use as a name, so the root volume is named only if a label is
    // found further down.
    if (mount.mount_point != "/") {
        raw.values["DAVolumeName"] = fs::path(mount.mount_point).filename().string();
    }
    if (mount.source.rfind(paths_.dev_prefix, 0) != 0) return raw;  // network, overlay and the like

    // The source may be a link, such as a /dev/mapper name that leads to /dev/dm-0. sysfs lists
    // devices by kernel name, so the link is resolved first.
    const fs::path device = canonical_or_self(mount.source);
    const std::string name = device.filename().string();
    // Class entries are links. Resolved, a partition ends in ".../block/sda/sda1", and only then
    // does parent_path() lead to its disk.
    const fs::path block = canonical_or_self(paths_.sys_class_block / name);
    std::error_code ec;
    if (!fs::exists(block, ec)) return raw;
    const bool partition = fs::exists(block / "partition", ec);
    const fs::path disk = partition ? block.parent_path() : block;

    // Vendor, model and the removable flag belong to the whole disk, so they are read from `disk`;
    // size and partition name are read from `block`.
    if (auto v = read_trimmed(disk / "device" / "vendor"); v && !v->empty()) {
        raw.values["DADeviceVendor"] = *v;
    }
    if (auto m = read_trimmed(disk / "device" / "model"); m && !m->empty()) {
        raw.values["DADeviceModel"] = *m;
    } else if (auto n = read_trimmed(disk / "device" / "name"); n && !n->empty()) {
        raw.values["DADeviceModel"] = *n;  // SD and MMC cards name themselves here
    }
    const std::string device_path = canonical_or_self(disk / "device").string();
    raw.values["DADevicePath"] = device_path;
    const std::string protocol = protocol_for(device_path, disk.filename().string());
    if (!protocol.empty()) raw.values["DADeviceProtocol"] = protocol;
    const bool removable = read_trimmed(disk / "removable").value_or("0") == "1";
    // An unknown bus counts as internal unless the disk is flagged removable.
    raw.values["DADeviceInternal"] = !removable && protocol != "USB";
    if (auto size = read_trimmed(block / "size")) {
        try {
            // sysfs gives the size in units of 512 bytes whatever the drive's own sector size:
            // "2048" becomes 1048576 bytes. Text that stoll can't convert leaves the key out.
            raw.values["DAMediaSize"] = static_cast<std::int64_t>(std::stoll(*size) * 512);
        } catch (const std::exception&) {
        }
    }
    // The kernel name, such as "sda1", stands unless uevent has a non-empty PARTNAME; 9 is the
    // length of "PARTNAME=".
    std::string media_name = name;
    if (auto uevent = read_trimmed(block / "uevent")) {
        std::istringstream lines(*uevent);
        std::string l;
        while (std::getline(lines, l)) {
            if (l.rfind("PARTNAME=", 0) == 0 && l.size() > 9) media_name = l.substr(9);
        }
    }
    raw.values["DAMediaName"] = media_name;
    if (auto label = link_name_for(paths_.dev_disk / "by-label", device)) {
        // This replaces the name taken from the mount folder, so it has to come after it.
        raw.values["DAVolumeName"] = *label;
    }
    // by-partuuid identifies the partition and by-uuid the file system on it, which is why they
    // fill separate keys.
    if (auto id = as_uuid(link_name_for(paths_.dev_disk / "by-partuuid", device))) {
        raw.values["DAMediaUUID"] = *id;
    }
    if (auto id = as_uuid(link_name_for(paths_.dev_disk / "by-uuid", device))) {
        raw.values["DAVolumeUUID"] = *id;
    }
    return raw;
}

std::shared_ptr<DiskDescriber> default_disk_describer() {
    // Built once, on first use; every caller shares this instance.
    static const auto describer = std::make_shared<LinuxDiskDescriber>();
    return describer;
}

}  // namespace tavo::os
