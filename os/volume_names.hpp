#pragma once
// How a volume compares file names, and the claims this process takes on final names, so
// two copies never end under names the volume takes as one: "IMG_0001.JPG" and
// "img_0001.jpg" are one file on exFAT and FAT, two on ext4. Every copy that gives a file
// its final name claims that name here first, checks the disk while it holds the claim,
// and renames under it. The name is taken by the volume itself (RENAME_NOREPLACE, else a hard
// link), so another engine, mount or machine never loses a file to this one; only on a
// volume with neither (exFAT, FAT) is the check and the rename one step under a lock, which
// every process of the user takes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::os {

struct VolumeNaming {
    // Names that differ only in letter case name one file.
    bool folds_case = false;
    // renameat2 with RENAME_NOREPLACE works there.
    bool renames_noreplace = true;
    // link(2) works there; learned at the first rename that needs it.
    bool hard_links = true;
};

// How the volume holding `path` (a folder, or a path below an existing folder) compares
// names, probed once per volume with a file of this process's own in the nearest existing
// folder, looked up there by the other case of its name. A volume that cannot be probed (read-only,
// gone) is taken at its worst: folding case and refusing the flag.
VolumeNaming volume_naming(const std::filesystem::path& path);

// The name as a volume of that naming compares names: letter case folded where it folds.
std::string compared_name(const VolumeNaming& naming, std::string_view name);

// The file or folder on disk that `path` names as its volume compares names (on a folding
// volume, "a.jpg" can name "A.JPG"), or nothing.
std::optional<std::filesystem::path> entry_named(const std::filesystem::path& path);

// A final name held by one copy of this process until the claim ends (destroyed or reset).
class NameClaim {
  public:
    NameClaim() = default;
    NameClaim(NameClaim&& other) noexcept;
    NameClaim& operator=(NameClaim&& other) noexcept;
    NameClaim(const NameClaim&) = delete;
    NameClaim& operator=(const NameClaim&) = delete;
    ~NameClaim();
    void reset();
    bool held() const { return !key_.empty(); }

  private:
    friend std::optional<NameClaim> claim_name(const std::filesystem::path& path);
    explicit NameClaim(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

// Claims the name `path` in its folder, keyed the way its volume compares names; nothing
// when another copy of this process holds a name the volume takes as this one. The claim
// says nothing of the disk: the holder checks there while it holds it.
std::optional<NameClaim> claim_name(const std::filesystem::path& path);

// The key a claim on `path` takes: its folder's identity (the volume's device, the folder of
// the volume its mount shows and the path below the mount point, links resolved and, where
// the volume folds case, each component as the volume stores it) and its name as the volume
// compares names. Two paths of one key are one file there, however the folder was spelled or
// reached: by a link, a bind mount or another spelling.
std::string claim_key(const std::filesystem::path& path);

// Renames `from` onto `to` (one folder, one volume) without ever replacing a file, whoever
// else writes there. Where the volume refuses RENAME_NOREPLACE the name is taken by a hard
// link of `from` (which the volume refuses when the name is taken, in any spelling it folds,
// by any process, mount or machine), then `from` is removed; where it has no hard links
// either (exFAT, FAT), the look for a file of that name, as the volume compares names, and
// the rename happen under a lock of the folder (by its identity, as claims take it) that
// every thread of this process and every process of the user takes: an flock on a file in
// the user's runtime folder. 0 or an errno value (EEXIST: taken).
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavo::os
