/*
 * Builds drive records from the platform's disk descriptions and tells which kind of drive holds a
 * path. A DiskDescriber supplies the mounts and a RawDisk for each; list_drives turns these into
 * DriveInfo records through from_raw_disk, which decides whether the device is a memory card.
 * drive_type_for_path then keeps the drives whose mount path contains the given path and takes the
 * deepest one. The card pattern and the reader table are built once, on first use, and shared by
 * later calls. volume_space stands apart and asks the file system directly.
 */
#include "os/disk.hpp"
#include "base/utf8.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace tavo::os {
namespace {

constexpr const char* kTarget = "tavo_ai_os::disk::macos";

// Card readers whose model names carry no card word: vendor, model (lower case).
constexpr std::string_view kCardReaderTable = R"TABLE(,multi-reader
,sd card reader
abt,cfx card reader
abt,sd card reader
alogic,sd  ulcsdmn
apple,built in sdxc reader
apple,sd card reader
caldigit,card reader
caldigit,sd card reader
dynex,sdxdusb reader
fnk tech,usb card reader
generic,2.0 reader
generic,compact flash
generic,microsd/m2
generic,sdxc/mmc
generic,usb  cf reader
generic,usb cf reader
generic,usb sd reader
generic,usb2.0-crw
generic-,compact flash
generic-,micro sd/m2
generic-,microsd/m2
generic-,multi-card
generic-,multiple reader
generic-,sd card
generic-,sd card
generic-,sd/microsd
generic-,sd/mmc
generic-,usb3.0 crw
genesys,sdmsusb3 reader
kingston,uhs-ii sd reader
lexar,cf  usb_3_0 read
lexar,lrwcfx2
lexar,lrwm04u
lexar,microsd rdr
lexar,pro lrw400    -1
lexar,rw470
lexar,sd  multi-card r
lexar,sd  usb_3_0 read
lexar,sd  workflowsr1
lexar,workflowcfr1
lexar,workflowsr2
multi,flash reader
multiple,card  reader
multiple,flash reader
nki kine,tic plus cfe
norelsys,1081cs1
owc tb3,sd card reader
prograde,cf pg06
prograde,cfexpress a pg09
prograde,cfexpress pg05
prograde,cfexpress pg05.5
prograde,sd pg02
prograde,sd pg05.5
prograde,sd pg06
prograde,sd pg08
prograde,sd pg09
sabrent,sd
sandisk,pro-reader
sandisk,sd  sddr-189
sandisk,sd sddr-289
sandisk,sddr-113
sandisk,sddr-389
sandisk,sddr-399
sandisk,sddr-409
sandisk,sddr-489
sandisk,sddr-a631
sandisk,sddr-c531
sandisk,sddr-f451
scm,cf  usb3.0 cf sd
scm,sd  usb3.0 cf sd
sony,card_reader
sony,dsc
sony,mrw-e90
sony,mrw-g1
sony,mrw-g2
sony,qd-g120f
sony,qd-g64e
sony,qd-g64f
sp,sdxc usb 3.0
ts-rdf5,sd  transcend
ts-rdf8,cf  transcend
ts-rdf8,sd  transcend
usb2.0,cardreader sd
wdc sand,isk cfexpres
wise cfx,/ sd reader_1
wise cfx,/ sd reader_2
)TABLE";

// A card word counts only when no letter touches it on either side; digits, spaces and the ends of
// the text serve as borders. In "usb sd reader" the part " sd reader" matches, while "postcard"
// does not, because its "card" follows a "t".
constexpr const char* kCardPattern =
    R"((?:^|[^a-z])(?:(micro)?sd(?:dr|xc|xd)?(?:usb)?|mmc|xc|c(?:f(?:express?)?|rw)|(?:compact )?flash|(?:multi-)?card|multi(?:ple)?)(?:(?: |-)?(?:reader|card))?(?:$|[^a-z]))";

// Parses the table text on the first call into a map from vendor to models; later calls return the
// same map. Fields are not trimmed, so spacing counts: "generic,usb  cf reader" gives the vendor
// "generic" and a model with two spaces after "usb". A line that starts with a comma is filed
// under the empty vendor.
const std::unordered_map<std::string, std::vector<std::string>>& card_reader_table() {
    static const auto table = [] {
        std::unordered_map<std::string, std::vector<std::string>> t;
        std::size_t start = 0;
        while (start < kCardReaderTable.size()) {
            std::size_t end = kCardReaderTable.find('\n', start);
            // A last line without a newline runs to the end of the text; start then passes the
            // size and the loop stops.
            if (end == std::string_view::npos) end = kCardReaderTable.size();
            const std::string_view line = kCardReaderTable.substr(start, end - start);
            const std::size_t comma = line.find(',');
            if (comma != std::string_view::npos) {
                const std::string_view model_field = line.substr(comma + 1);
                t[std::string(line.substr(0, comma))].emplace_back(
                    model_field.substr(0, model_field.find(',')));
            }
            start = end + 1;
        }
        return t;
    }();
    return table;
}

// Compiled once, on the first call, and never freed. A failed compile is remembered as null, so
// later calls return null too and callers must check for it. The icase flag matters for the device
// path, which is searched as it stands, while the model is lowered first.
const std::regex* card_pattern() {
    static const std::regex* compiled = []() -> const std::regex* {
        try {
            return new std::regex(
                kCardPattern, std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
        } catch (const std::regex_error&) {
            return nullptr;
        }
    }();
    return compiled;
}

// Lowers ASCII letters only and leaves bytes from 0x80 up alone, so UTF-8 sequences stay whole.
// Taking unsigned char keeps such bytes from reaching std::tolower as negative numbers, which
// would be undefined.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    });
    return out;
}

// Gives -1 for a character that is no hex digit; decode_mount_path tests for that before it
// combines two digits.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A value of another type counts as absent, just like a missing key. Nothing is converted: an
// integer stored under a key that is read as bool gives nothing.
template <typename T>
std::optional<T> get(const RawDisk& raw, const char* key) {
    auto it = raw.values.find(key);
    if (it == raw.values.end()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
}

// The 16 bytes become 32 lower-case hex digits without dashes. The 02 width keeps leading zeros,
// so the byte 0x0a gives "0a".
std::optional<std::string> get_uuid_text(const RawDisk& raw, const char* key) {
    auto bytes = get<UuidBytes>(raw, key);
    if (!bytes) return std::nullopt;
    std::string out;
    for (auto b : *bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Wraps each value in the name of its type, so that a log line tells the integer 1, Int(1), from
// the text "1", String("1").
std::string value_debug(const DescriptionValue& v) {
    struct Visitor {
        std::string operator()(bool b) const { return fmt::format("Bool({})", b); }
        std::string operator()(std::int64_t i) const { return fmt::format("Int({})", i); }
        std::string operator()(double d) const { return fmt::format("Float({})", d); }
        std::string operator()(const UnknownNumber&) const { return "UnknownNumber"; }
        std::string operator()(const UuidBytes& u) const {
            std::string s;
            for (auto b : u) s += fmt::format("{:02x}", b);
            return fmt::format("Uuid({})", s);
        }
        std::string operator()(const std::string& s) const {
            return fmt::format("String({:?})", s);
        }
        std::string operator()(const UnknownValue& u) const {
            return fmt::format("Unknown({:?})", u.description);
        }
    };
    return std::visit(Visitor{}, v);
}

// Stops at one character so that the root survives: "/media/card//" becomes "/media/card", and
// "///" becomes "/". The result is a view into the caller's text.
std::string_view strip_trailing_separators(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

}  // namespace

// The map is sorted by key, so equal descriptions give equal text.
std::string RawDisk::debug() const {
    std::string out = "RawDisk({";
    bool first = true;
    for (const auto& [k, v] : values) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{:?}: {}", k, value_debug(v));
    }
    return out + "})";
}

std::string_view drive_type_name(DriveType t) {
    switch (t) {
        case DriveType::SolidState:
            return "SolidState";
        case DriveType::DigitalCard:
            return "DigitalCard";
        case DriveType::HardDisk:
            return "HardDisk";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "";
}

std::string_view disk_error_text(DiskError e) {
    return e == DiskError::NotFound ? "disk was not found" : "unknown error occurred";
}

base::Error to_error(DiskError e) { return base::Error(std::string(disk_error_text(e))); }

std::string decode_mount_path(std::string_view url) {
    std::string bytes;
    bytes.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        // i + 2 is the index of the second digit, so an escape that ends the text still counts:
        // for "%41", 0 + 2 < 3.
        if (url[i] == '%' && i + 2 < url.size() && hex(url[i + 1]) >= 0 && hex(url[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(url[i + 1]) * 16 + hex(url[i + 2]));
            i += 2;
        } else {
            bytes += url[i];
        }
    }
    if (!base::is_valid_utf8(bytes)) return {};
    if (bytes.rfind("file://", 0) == 0) return bytes.substr(7);
    return bytes;
}

// The type is looked for only when both vendor and model are present, and DigitalCard is the only
// one set here. An empty type_ therefore means "not recognised as a card", not a failure.
std::variant<DriveInfo, DiskError> DriveInfo::from_raw_disk(RawDisk raw) {
    DriveInfo info;
    const std::regex* pattern = card_pattern();
    // An empty description gives a blank record instead of an error, unless the pattern did not
    // compile.
    if (raw.empty()) {
        if (pattern == nullptr) return DiskError::Unknown;
        return info;
    }
    info.vendor = get<std::string>(raw, "DADeviceVendor");
    info.model = get<std::string>(raw, "DADeviceModel");
    if (auto url = get<std::string>(raw, "DAVolumePath")) info.mount_path = decode_mount_path(*url);
    if (pattern == nullptr) return DiskError::Unknown;

    if (info.vendor && info.model) {
        const std::string v = lower(*info.vendor);
        const std::string m = lower(*info.model);
        TAVO_DEBUG(kTarget, "Vendor: `{}`, Model: `{}`", v, m);
        auto device_path_it = raw.values.find("DADevicePath");
        if (device_path_it != raw.values.end()) {
            TAVO_DEBUG(kTarget, "DevicePath: `{}`", value_debug(device_path_it->second));
        }
        bool card = false;
        // A model containing "ssd" skips both pattern searches, so "ssd card" is not taken for a
        // memory card by its wording. The table lookup below still applies to it.
        if (m.find("ssd") == std::string::npos) {
            // match holds iterators into the searched text, so that text must outlive each use of
            // match; m and dp do.
            std::smatch match;
            if (std::regex_search(m, match, *pattern)) {
                TAVO_DEBUG(kTarget, "Model `{}` matched `{}`", m, match.str());
                card = true;
            } else if (auto dp = get<std::string>(raw, "DADevicePath")) {
                if (std::regex_search(*dp, match, *pattern)) {
                    TAVO_DEBUG(kTarget, "Device path `{}` matched `{}`", *dp, match.str());
                    card = true;
                }
            }
        }
        // The last resort, and the one place where the vendor's text counts: the lowered vendor
        // and the whole lowered model must equal a table entry, spaces included.
        if (!card) {
            const auto& table = card_reader_table();
            auto it = table.find(v);
            if (it != table.end() &&
                std::find(it->second.begin(), it->second.end(), m) != it->second.end()) {
                card = true;
            }
        }
        if (card) info.type_ = DriveType::DigitalCard;
    }

    info.internal = get<bool>(raw, "DADeviceInternal");
    info.protocol = get<std::string>(raw, "DADeviceProtocol");
    info.capacity = get<std::int64_t>(raw, "DAMediaSize");
    info.device_path = get<std::string>(raw, "DADevicePath");
    info.media_uuid = get_uuid_text(raw, "DAMediaUUID");
    info.volume_uuid = get_uuid_text(raw, "DAVolumeUUID");
    info.mount_name = get<std::string>(raw, "DAMediaName");
    info.volume_name = get<std::string>(raw, "DAVolumeName");
    return info;
}

// ordered_json keeps insertion order, so moving one of the put calls changes the order of the
// output.
std::string DriveInfo::to_json() const {
    nlohmann::ordered_json j;
    auto put = [&](const char* key, const auto& opt) {
        if (opt) {
            j[key] = *opt;
        } else {
            j[key] = nullptr;
        }
    };
    put("vendor", vendor);
    put("model", model);
    put("mount_path", mount_path);
    put("mount_name", mount_name);
    // The enum is written as its name, which is why it does not go through put.
    if (type_) {
        j["type_"] = std::string(drive_type_name(*type_));
    } else {
        j["type_"] = nullptr;
    }
    put("internal", internal);
    put("protocol", protocol);
    put("capacity", capacity);
    put("device_path", device_path);
    put("volume_name", volume_name);
    put("media_uuid", media_uuid);
    put("volume_uuid", volume_uuid);
    return j.dump();
}

// With the mount "/media/card" (11 characters), "/media/card/a" is inside because its character at
// index 11 is a slash. "/media/card2" shares the prefix but has "2" there, so it is outside.
bool drive_contains_path(std::string_view path, const DriveInfo& drive) {
    if (!drive.mount_path) {
        TAVO_WARN(kTarget, "no volume path");
        return false;
    }
    TAVO_DEBUG(kTarget, "Path `{}`.starts_with(`{}`)", path, *drive.mount_path);
    const std::string_view mount = strip_trailing_separators(*drive.mount_path);
    const std::string_view p = strip_trailing_separators(path);
    // decode_mount_path gives the empty text when the decoded bytes are not UTF-8; such a drive
    // contains no path.
    if (mount.empty()) return false;
    // The root needs its own case: in "/media" the character after the mount is "m", so the
    // component test below would fail.
    if (mount == "/") return !p.empty() && p.front() == '/';
    if (p.size() < mount.size() || p.substr(0, mount.size()) != mount) return false;
    return p.size() == mount.size() || p[mount.size()] == '/';
}

// When the mounts cannot be had, the answer is an empty list, not an error. Mounts that are not
// browsable or have no description are skipped, but one record that cannot be built ends the whole
// listing with its error.
std::variant<std::vector<DriveInfo>, DiskError> list_drives(DiskDescriber& describer) {
    auto mounts = describer.mounts();
    if (!mounts) {
        TAVO_WARN(kTarget, "couldn't create a DiskArbitration session, reporting no drives");
        return std::vector<DriveInfo>{};
    }
    std::vector<DriveInfo> drives;
    for (const auto& m : *mounts) {
        if (!m.browsable) continue;
        auto raw = describer.describe(m);
        if (!raw) continue;
        auto built = DriveInfo::from_raw_disk(std::move(*raw));
        if (auto* err = std::get_if<DiskError>(&built)) return *err;
        drives.push_back(std::move(std::get<DriveInfo>(built)));
    }
    return drives;
}

std::variant<std::vector<DriveInfo>, DiskError> list_drives() {
    // The temporary shared_ptr lives until the end of the full expression, so the describer stays
    // valid throughout the call.
    return list_drives(*default_disk_describer());
}

// NotFound means that no listed drive contains the path; an empty optional means that a drive
// does, but its type was not recognised.
std::variant<std::optional<DriveType>, DiskError> drive_type_for_path(std::string_view path,
                                                                      DiskDescriber& describer) {
    auto listed = list_drives(describer);
    if (auto* err = std::get_if<DiskError>(&listed)) return *err;
    const auto& drives = std::get<std::vector<DriveInfo>>(listed);
    TAVO_DEBUG(kTarget, "Found {} possible drive matches", drives.size());
    // These point into listed, which must stay alive and unchanged until the type is read.
    std::vector<const DriveInfo*> kept;
    for (const auto& d : drives) {
        if (drive_contains_path(path, d)) kept.push_back(&d);
    }
    if (kept.empty()) return DiskError::NotFound;
    // The longest mount path is the deepest mount. For "/media/card/a.mov" both "/" (1 character)
    // and "/media/card" (11) are kept, and the second wins. The stable sort leaves mounts of equal
    // length in listing order, so the earlier one is taken.
    std::stable_sort(kept.begin(), kept.end(), [](const DriveInfo* a, const DriveInfo* b) {
        return a->mount_path->size() > b->mount_path->size();
    });
    return kept.front()->type_;
}

std::variant<std::optional<DriveType>, DiskError> drive_type_for_path(std::string_view path) {
    return drive_type_for_path(path, *default_disk_describer());
}

std::optional<VolumeSpace> volume_space(const std::string& mount_point) {
    struct statvfs st{};
    if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
    // Both counts are in units of f_frsize. Widening before the multiplication keeps large volumes
    // from overflowing a narrower type. f_bavail leaves out blocks reserved for privileged users,
    // so available can be less than all the free space.
    return VolumeSpace{static_cast<std::uint64_t>(st.f_frsize) * st.f_bavail,
                       static_cast<std::uint64_t>(st.f_frsize) * st.f_blocks};
}

}  // namespace tavo::os
