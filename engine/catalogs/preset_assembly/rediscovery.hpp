#pragma once
// Rediscovery of moved catalog images: a catalog image whose file is missing is paired with
// a photo file found on a drive when both have the same file name and were captured in the
// same second. The two sides arrive in any order; whichever comes second makes the match.
// Capture times are read only when a file name matches, and each at most once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "xmp/date_time.hpp"

namespace tavo::base {
class BlockingPool;
}

namespace tavo::engine::catalogs::preset_assembly {

inline constexpr const char* kRediscoveryLogTarget =
    "tavo_revera_engin::edit::preset_assembly::rediscovery";

using CaptureTime = xmp::LocalDateTime;
using LrcatIdLocal = std::int64_t;

// A catalog image whose file is not where the catalog says.
struct MissingImageId {
    std::filesystem::path lrcat_path;
    LrcatIdLocal lrcat_id = 0;
    std::filesystem::path original_path;

    friend bool operator==(const MissingImageId&, const MissingImageId&) = default;
};
// `MissingImageId { lrcat_path: "…", lrcat_id: LrcatIdLocal(7), original_path: "…" }`
std::string debug_text(const MissingImageId& missing);

// "2019-05-04 13:45:12", with ".340" style fractions (3, 6 or 9 digits) only when not zero.
std::string capture_time_text(CaptureTime time);
// Same date, hour, minute and second; the fraction is ignored.
bool same_capture_second(CaptureTime a, CaptureTime b);
// The final component of a path, trailing separators and "." ignored; none for the root,
// a path ending in "..", or an empty path.
std::optional<std::string> file_name_of(const std::filesystem::path& path);
// The catalog's capture time text, "%Y-%m-%dT%H:%M:%S" with an optional fraction and nothing
// after it.
base::Result<CaptureTime> parse_catalog_capture_time(std::string_view text);

// Where capture times come from.
struct CaptureTimeSources {
    // The capture time of a photo file on a drive.
    std::function<boost::asio::awaitable<base::Result<CaptureTime>>(const std::filesystem::path&)>
        known;
    // The capture time that the catalog records for a missing image, as text.
    std::function<boost::asio::awaitable<base::Result<std::string>>(const MissingImageId&)>
        catalog_text;

    // The engine's readers: RAW files through the photo file cache, JPEG and HEIF files from
    // their EXIF or sidecar, catalogs opened read-only for each look-up, blocking work on
    // `blocking`.
    static CaptureTimeSources engine(std::shared_ptr<base::BlockingPool> blocking);
};

// The known photo files and missing catalog images that wait for their match. Not locked:
// the session holds it behind its own mutex for the whole of every add.
class RediscoveryIndex {
  public:
    explicit RediscoveryIndex(CaptureTimeSources sources);
    RediscoveryIndex(const RediscoveryIndex&) = delete;
    RediscoveryIndex& operator=(const RediscoveryIndex&) = delete;
    // Logs how many waiting entries had their capture time read.
    ~RediscoveryIndex();

    // Records a photo file; the missing image it matched, if any (both then leave the index).
    boost::asio::awaitable<std::optional<MissingImageId>> add_known_asset(
        std::filesystem::path known);
    // Records a missing image (replacing one with the same original path); the photo file it
    // matched, if any.
    boost::asio::awaitable<std::optional<std::filesystem::path>> add_missing_asset(
        MissingImageId missing);

    // Cached, else read; a time that cannot be read drops the entry and is none.
    boost::asio::awaitable<std::optional<CaptureTime>> get_known_capture_time(
        const std::filesystem::path& known);
    boost::asio::awaitable<std::optional<CaptureTime>> get_missing_capture_time(
        const MissingImageId& missing);

    [[nodiscard]] std::size_t known_count() const { return known_paths_.size(); }
    [[nodiscard]] std::size_t missing_count() const { return missing_by_path_.size(); }
    [[nodiscard]] std::size_t known_times_cached() const { return known_capture_times_.size(); }
    [[nodiscard]] std::size_t missing_times_cached() const { return missing_capture_times_.size(); }

  private:
    // Paths compare by their components: "a//b/./c/" and "a/b/c" are one key.
    using Key = std::string;
    static Key key_of(const std::filesystem::path& path);

    void forget_known(const Key& key);
    void forget_missing(const Key& key);

    CaptureTimeSources sources_;
    std::map<Key, MissingImageId> missing_by_path_;
    std::map<Key, CaptureTime> missing_capture_times_;
    std::map<Key, std::filesystem::path> known_paths_;
    std::map<Key, CaptureTime> known_capture_times_;
    // Candidates by file name, so an add looks only at the entries that can match.
    std::unordered_map<std::string, std::set<Key>> missing_by_name_;
    std::unordered_map<std::string, std::set<Key>> known_by_name_;
};

}  // namespace tavo::engine::catalogs::preset_assembly
