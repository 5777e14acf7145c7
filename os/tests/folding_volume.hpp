#pragma once
// A real volume that refuses RENAME_NOREPLACE, for tests: an image made in the test's own
// folder and mounted through FUSE, exFAT by exfat-fuse (over a loop device when run as root,
// since exfat-fuse asks for a block device then) or FAT by fusefat (which also refuses a
// file's mode), both folding case without hard links, or NTFS by ntfs-3g, which has hard
// links and keeps case apart, or by lowntfs-3g with ignore_case, which folds case and lists
// every name in lower case. Where TAVO_TEST_EXFAT_DIR names a folder on an exFAT volume
// the exFAT one is a fresh folder there instead. Where neither can be had (no FUSE, the tools
// not installed) `root()` is empty and `why_not()` says why, for the test to skip.

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace tavo::os::testing {

class FoldingVolume {
  public:
    enum class Kind { ExFat, Fat, Ntfs, NtfsIgnoringCase };

    // The image and its mount point go below `scratch`, a folder of the test's own.
    explicit FoldingVolume(const std::filesystem::path& scratch, Kind kind = Kind::ExFat) {
        namespace fs = std::filesystem;
        if (const char* real = std::getenv("TAVO_TEST_EXFAT_DIR");
            kind == Kind::ExFat && real && *real) {
            std::mt19937_64 rng{std::random_device{}()};
            root_ = fs::path(real) / ("tavo-test-" + std::to_string(rng()));
            std::error_code ec;
            fs::create_directories(*root_, ec);
            if (ec) {
                why_not_ = "TAVO_TEST_EXFAT_DIR: " + ec.message();
                root_.reset();
            }
            made_below_real_ = root_.has_value();
            return;
        }
        const bool exfat = kind == Kind::ExFat;
        const bool ntfs = kind == Kind::Ntfs || kind == Kind::NtfsIgnoringCase;
        const char* mkfs = exfat ? "mkfs.exfat" : ntfs ? "mkntfs" : "mkfs.vfat";
        const char* mounter = exfat                            ? "mount.exfat-fuse"
                              : kind == Kind::Ntfs             ? "ntfs-3g"
                              : kind == Kind::NtfsIgnoringCase ? "lowntfs-3g"
                                                               : "fusefat";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_not_ = "no /dev/fuse here";
            return;
        }
        if (!on_path(mkfs) || !on_path(mounter)) {
            why_not_ = std::string(mkfs) + " or " + mounter + " is not installed";
            return;
        }
        image_ = scratch / (exfat ? "volume.exfat" : ntfs ? "volume.ntfs" : "volume.fat");
        mount_ = scratch / "volume";
        std::error_code ec;
        fs::create_directories(*mount_, ec);
        {
            FILE* f = ::fopen(image_->c_str(), "wb");
            if (f) ::fclose(f);
        }
        fs::resize_file(*image_, std::uintmax_t{512} << 20, ec);
        const std::string made = std::string(mkfs) + (ntfs ? " -F -Q " : " ") + quoted(*image_);
        if (ec || !run(made + " >/dev/null 2>&1")) {
            why_not_ = std::string(mkfs) + " failed";
            return;
        }
        std::string device = image_->string();
        if (exfat && ::geteuid() == 0) {
            const auto loop = output("losetup -f --show " + quoted(*image_) + " 2>/dev/null");
            if (!loop) {
                why_not_ = "no loop device for exfat-fuse";
                return;
            }
            loop_ = *loop;
            device = *loop;
        }
        const std::string options = kind == Kind::Fat                ? " -o rw+ "
                                    : kind == Kind::NtfsIgnoringCase ? " -o ignore_case "
                                                                     : " ";
        const std::string mounted =
            std::string(mounter) + options + quoted(device) + " " + quoted(*mount_);
        if (!run(mounted + " >/dev/null 2>&1")) {
            why_not_ = std::string(mounter) + " could not mount the image";
            detach();
            return;
        }
        mounted_ = true;
        root_ = *mount_;
    }

    ~FoldingVolume() {
        if (made_below_real_) {
            std::error_code ec;
            std::filesystem::remove_all(*root_, ec);
        }
        if (mounted_) {
            const std::string at = quoted(*mount_);
            if (!run("fusermount -u " + at + " >/dev/null 2>&1") &&
                !run("umount " + at + " >/dev/null 2>&1"))
                (void)run("umount -l " + at + " >/dev/null 2>&1");
        }
        detach();
    }
    FoldingVolume(const FoldingVolume&) = delete;
    FoldingVolume& operator=(const FoldingVolume&) = delete;

    const std::optional<std::filesystem::path>& root() const { return root_; }
    const std::string& why_not() const { return why_not_; }

  private:
    static std::string quoted(const std::filesystem::path& p) {
        std::string out = "'";
        for (const char c : p.string()) {
            if (c == '\'')
                out += "'\\''";
            else
                out.push_back(c);
        }
        return out + "'";
    }
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
    static std::optional<std::string> output(const std::string& command) {
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) return std::nullopt;
        std::string out;
        char buf[256];
        while (::fgets(buf, sizeof buf, p)) out += buf;
        const bool ok = ::pclose(p) == 0;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        if (!ok || out.empty()) return std::nullopt;
        return out;
    }
    static bool on_path(const std::string& program) {
        return run("command -v " + program + " >/dev/null 2>&1");
    }
    void detach() {
        if (loop_) (void)run("losetup -d " + quoted(*loop_) + " >/dev/null 2>&1");
        loop_.reset();
    }

    std::optional<std::filesystem::path> root_;
    std::optional<std::filesystem::path> image_;
    std::optional<std::filesystem::path> mount_;
    std::optional<std::string> loop_;
    bool mounted_ = false;
    bool made_below_real_ = false;
    std::string why_not_;
};

}  // namespace tavo::os::testing
