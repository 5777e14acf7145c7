#pragma once
// Assets (photos), staged photos of an ingestion, their files, and the scan-status sets,
// file types and rotations they carry.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/pre_edit_style.hpp"
#include "data/resource_error.hpp"

namespace tavo::data {

struct Resource;
struct AssetGroup;

// Debug text of an identifier: "Uuid { wrapped: 67e55044-10b1-426f-9247-bb680e5fe0c8 }".
std::string uuid_debug(const base::Uuid& id);

// The scan stages completed for an asset, as a set of bits held in a signed 32-bit integer
// (the top bit marks a completion with errors).
class AssetStatus {
  public:
    static const AssetStatus UNDEFINED;
    static const AssetStatus METADATAREAD;
    static const AssetStatus FACES_FOUND_AND_SCENE_ASSESSED;
    static const AssetStatus FACES_ASSESSED;
    static const AssetStatus ML_UPLOADED;
    static const AssetStatus CLOUD_UPLOADED;
    static const AssetStatus METADATA_AND_FACES_FOUND;
    static const AssetStatus ASSESSED;
    static const AssetStatus COMPLETE;
    static const AssetStatus COMPLETED_WITH_ERROR;

    // Bits 0 to 4 and bit 31; any other bit makes a stored value invalid.
    static constexpr std::uint32_t kValidBits = 0x8000001Fu;

    constexpr AssetStatus() = default;
    // A stored integer; fails with "Unknown (Asset) ScanStatus value {}" when a bit outside
    // the valid ones is set or the value does not fit 32 bits.
    static base::Result<AssetStatus> try_from(std::int64_t value);

    [[nodiscard]] constexpr std::uint32_t bits() const { return bits_; }
    // The stored integer (COMPLETED_WITH_ERROR is -2147483641).
    [[nodiscard]] constexpr std::int32_t to_i32() const { return static_cast<std::int32_t>(bits_); }
    [[nodiscard]] constexpr bool is_empty() const { return bits_ == 0; }
    [[nodiscard]] constexpr bool contains(AssetStatus other) const {
        return (bits_ & other.bits_) == other.bits_;
    }
    // "AssetStatus(METADATAREAD | FACES_FOUND_AND_SCENE_ASSESSED)".
    [[nodiscard]] std::string debug() const;

    constexpr AssetStatus operator|(AssetStatus o) const { return AssetStatus(bits_ | o.bits_); }
    constexpr AssetStatus operator&(AssetStatus o) const { return AssetStatus(bits_ & o.bits_); }
    constexpr AssetStatus& operator|=(AssetStatus o) {
        bits_ |= o.bits_;
        return *this;
    }
    // The set without the bits of `o`.
    [[nodiscard]] constexpr AssetStatus without(AssetStatus o) const {
        return AssetStatus(bits_ & ~o.bits_);
    }
    friend constexpr bool operator==(AssetStatus, AssetStatus) = default;

  private:
    explicit constexpr AssetStatus(std::uint32_t bits) : bits_(bits) {}
    std::uint32_t bits_ = 0;
};

inline constexpr AssetStatus AssetStatus::UNDEFINED{0x0};
inline constexpr AssetStatus AssetStatus::METADATAREAD{0x1};
inline constexpr AssetStatus AssetStatus::FACES_FOUND_AND_SCENE_ASSESSED{0x2};
inline constexpr AssetStatus AssetStatus::FACES_ASSESSED{0x4};
inline constexpr AssetStatus AssetStatus::ML_UPLOADED{0x8};
inline constexpr AssetStatus AssetStatus::CLOUD_UPLOADED{0x10};
inline constexpr AssetStatus AssetStatus::METADATA_AND_FACES_FOUND{0x3};
inline constexpr AssetStatus AssetStatus::ASSESSED{0x6};
inline constexpr AssetStatus AssetStatus::COMPLETE{0x7};
inline constexpr AssetStatus AssetStatus::COMPLETED_WITH_ERROR{0x80000007u};

// The scan stages completed for a project.
class ProjectStatus {
  public:
    static const ProjectStatus UNDEFINED;
    static const ProjectStatus DISCOVERED;
    static const ProjectStatus METADATAREAD;
    static const ProjectStatus ASSESSED;
    static const ProjectStatus SCENES;
    static const ProjectStatus PRE_EDIT;
    static const ProjectStatus DUPLICATES;
    static const ProjectStatus PEOPLE;
    static const ProjectStatus SCANNED;
    static const ProjectStatus COMPLETE;
    static const ProjectStatus ARCHIVED;
    static const ProjectStatus FAILED;

    constexpr ProjectStatus() = default;
    // A stored integer; fails with "Unknown (Project) ScanStatus value {}" unless it is
    // below 512 as an unsigned 32-bit number.
    static base::Result<ProjectStatus> try_from(std::int64_t value);

    [[nodiscard]] constexpr std::uint32_t bits() const { return bits_; }
    [[nodiscard]] constexpr std::int32_t to_i32() const { return static_cast<std::int32_t>(bits_); }
    [[nodiscard]] constexpr bool is_empty() const { return bits_ == 0; }
    [[nodiscard]] constexpr bool contains(ProjectStatus other) const {
        return (bits_ & other.bits_) == other.bits_;
    }
    [[nodiscard]] std::string debug() const;

    constexpr ProjectStatus operator|(ProjectStatus o) const {
        return ProjectStatus(bits_ | o.bits_);
    }
    constexpr ProjectStatus operator&(ProjectStatus o) const {
        return ProjectStatus(bits_ & o.bits_);
    }
    constexpr ProjectStatus& operator|=(ProjectStatus o) {
        bits_ |= o.bits_;
        return *this;
    }
    [[nodiscard]] constexpr ProjectStatus without(ProjectStatus o) const {
        return ProjectStatus(bits_ & ~o.bits_);
    }
    friend constexpr bool operator==(ProjectStatus, ProjectStatus) = default;

  private:
    explicit constexpr ProjectStatus(std::uint32_t bits) : bits_(bits) {}
    std::uint32_t bits_ = 0;
};

inline constexpr ProjectStatus ProjectStatus::UNDEFINED{0x0};
inline constexpr ProjectStatus ProjectStatus::DISCOVERED{0x1};
inline constexpr ProjectStatus ProjectStatus::METADATAREAD{0x2};
inline constexpr ProjectStatus ProjectStatus::ASSESSED{0x4};
inline constexpr ProjectStatus ProjectStatus::SCENES{0x8};
inline constexpr ProjectStatus ProjectStatus::PRE_EDIT{0x20};
inline constexpr ProjectStatus ProjectStatus::DUPLICATES{0x40};
inline constexpr ProjectStatus ProjectStatus::PEOPLE{0x100};
inline constexpr ProjectStatus ProjectStatus::SCANNED{0x6f};
inline constexpr ProjectStatus ProjectStatus::COMPLETE{0x16f};
inline constexpr ProjectStatus ProjectStatus::ARCHIVED{0x10};
inline constexpr ProjectStatus ProjectStatus::FAILED{0x80};

// The kind of one file of an asset, stored as an integer code.
class FileType {
  public:
    enum Value : std::int32_t { Unknown = 0, RAW = 1, JPEG = 2, Sidecar = 3, HEIF = 4 };

    constexpr FileType() = default;
    constexpr FileType(Value value) : value_(value) {}   // NOLINT(google-explicit-constructor)
    constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

    // A stored code 0 to 4; any other fails with "Unknown FileType value {}".
    static base::Result<FileType> try_from(std::int64_t code);
    // Exactly one of the names "Unknown", "RAW", "JPEG", "Sidecar", "HEIF", with their case;
    // any other text fails with "Unknown FileType value {}" showing the text.
    static base::Result<FileType> from_name(std::string_view name);

    [[nodiscard]] std::string_view name() const;
    [[nodiscard]] constexpr std::int32_t code() const { return value_; }

  private:
    Value value_ = Unknown;
};

// The image orientation: the EXIF orientation code 1 to 8. There is no code 0: a photo
// without orientation has no Rotation at all.
class Rotation {
  public:
    enum Value : std::int32_t {
        None = 1,
        MirrorH = 2,
        CW180 = 3,
        MirrorV = 4,
        CW270MirrorV = 5,
        CW90 = 6,
        CW90MirrorV = 7,
        CW270 = 8,
    };

    constexpr Rotation(Value value) : value_(value) {}   // NOLINT(google-explicit-constructor)
    constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

    // Codes 1 to 8; any other fails with "Unknown Rotation value {}".
    static base::Result<Rotation> try_from(std::int64_t code);

    // The value named exactly `name` ("None" ... "CW270"), or none.
    static std::optional<Rotation> from_name(std::string_view name);
    // The eight names in code order.
    static std::span<const std::string_view> names();

    // "None", "MirrorH", ... "CW270".
    [[nodiscard]] std::string_view name() const;
    [[nodiscard]] constexpr std::int32_t code() const { return value_; }

  private:
    Value value_;
};

// One photo of a project (a row of `assets`).
struct Asset {
    base::Uuid id;
    base::Uuid project_id;
    AssetStatus status;
    std::string path;
    std::optional<base::Timestamp> capture_time;  // date and time without zone
    std::optional<std::string> color;
    std::optional<std::int32_t> rating;
    std::optional<Rotation> rotation;
    std::optional<bool> tagged;
    std::optional<bool> hide;
    std::optional<std::string> model;
    std::optional<std::string> serial;
    std::optional<std::string> lens;
    std::optional<std::int32_t> pseudo_index;
    std::optional<float> crop_left;
    std::optional<float> crop_top;
    std::optional<float> crop_right;
    std::optional<float> crop_bottom;
    std::optional<float> crop_angle;
    std::optional<float> hot_point_x;
    std::optional<float> hot_point_y;
    std::optional<float> hot_point_heat;
    std::optional<float> iso;
    std::optional<float> sobel_score;
    std::optional<float> laplacian_global;
    std::optional<float> gradient_coherence;
    std::optional<PreEditStyle> style;

    // The served JSON:API resource of type "asset" with its `project` relationship.
    [[nodiscard]] Resource serialize() const;
    // A photo the ingest browser sent back, not in the database: the "asset" resource read
    // as parse_asset_attributes reads it (no project), with the resources of `included`
    // that read as files naming this asset, in their order; the others are skipped, and no
    // `included` gives no files. Fails only as parse_asset_attributes fails.
    static ResourceResult<AssetGroup> from_document(const Resource& resource,
                                                    const std::vector<Resource>* included);
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const Asset&, const Asset&) = default;
};

// One file of an asset (a row of `files` or `files_to_ingest`).
struct File {
    base::Uuid id;
    base::Uuid asset_id;
    std::string path;
    FileType file_type;
    std::optional<std::vector<std::uint8_t>> hash;
    std::optional<base::Timestamp> modified;  // date and time without zone
    std::optional<base::Uuid> style_id;       // none for an unstyled file

    // "File { id: …, asset_id: …, path: "…", type: RAW, hash: aff1…, modified: …,
    // style_id: None }"; the hash shows at most its first six bytes.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const File&, const File&) = default;
};

// One photo with its file rows in stored order: the unit the scan's lists and channels
// carry, always by value.
struct AssetGroup {
    Asset asset;
    std::vector<File> files{};
    [[nodiscard]] std::string debug() const;  // "AssetGroup(Asset { ... })"
};

struct UnstyledFiles {
    std::reference_wrapper<const AssetGroup> group;
    [[nodiscard]] std::string debug() const;  // "UnstyledFiles(AssetGroup(...))"
};

// A photo found on a memory card, waiting to be imported (a row of `assets_to_ingest`).
struct IngestAsset {
    base::Uuid id;
    AssetStatus status;
    std::string path;
    std::optional<base::Timestamp> capture_time;  // date and time without zone
    std::optional<std::string> color;
    std::optional<std::int32_t> rating;
    std::optional<Rotation> rotation;
    std::optional<bool> tagged;
    std::optional<bool> hide;
    std::optional<std::string> model;
    std::optional<std::string> serial;
    std::optional<std::string> lens;

    friend bool operator==(const IngestAsset&, const IngestAsset&) = default;
};

// The served JSON:API resource of type "asset" of a staged photo, without relationships.
Resource ingest_asset_json(const IngestAsset& asset);

}  // namespace tavo::data
