#pragma once
// The end of a successful project scan: one analytics event, "project_scan_completed",
// that sums the scan up (why it ran, how long it took, when each stage was first reached,
// what the project holds, how the BGU reference probes went, which feature flags were on).
// Also the two per-scan recorders the event reads: the stage timings and the BGU reference
// statistics, both shared by every task of one scan.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "db/sqlite.hpp"
#include "engine/scan/requests.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::engine::analytics {
class AnalyticsSink;
}

namespace tavo::engine::scan {

struct ScanContext;

inline constexpr const char* kCompletionTarget = "tavo_revera_engin::scan::completion";
inline constexpr const char* kScanCompletedTopic = "project_scan_completed";

// When each stage of one scan was first reached, in whole milliseconds after its start.
class ScanTimings {
  public:
    using Clock = std::chrono::steady_clock;

    struct Stamps {
        std::optional<std::uint64_t> discovered;
        std::optional<std::uint64_t> assessed;
        std::optional<std::uint64_t> scenes;
        std::optional<std::uint64_t> duplicates;
        std::optional<std::uint64_t> pre_edit;
        std::optional<std::uint64_t> people;
        friend bool operator==(const Stamps&, const Stamps&) = default;
    };

    explicit ScanTimings(Clock::time_point start) : start(start) {}
    // A copy with the same start and the stamps as they stand now.
    ScanTimings(const ScanTimings& other);
    ScanTimings& operator=(const ScanTimings&) = delete;

    // Stamps every stage among `reached` (DISCOVERED, ASSESSED, SCENES, DUPLICATES,
    // PRE_EDIT, PEOPLE) that has no stamp yet with the time since the start; a stage keeps
    // its first stamp for the whole scan.
    void mark_stages(data::ProjectStatus reached) { mark_stages(reached, Clock::now()); }
    void mark_stages(data::ProjectStatus reached, Clock::time_point now);
    [[nodiscard]] Stamps stamps() const;

    const Clock::time_point start;

  private:
    mutable std::mutex mu_;
    Stamps stamps_;  // guarded by mu_
};

// Whole milliseconds from `start` to `now`; 0 when the clock reads earlier.
std::uint64_t elapsed_ms(ScanTimings::Clock::time_point start, ScanTimings::Clock::time_point now);

// The outcome of one BGU reference probe of the automatic pre-edit; values above 2 count
// as indeterminate.
enum class BguProbeOutcome : std::uint8_t { Matched = 0, Mismatched = 1, Indeterminate = 2 };

// How the BGU reference probes of one scan went.
class BguReferenceStats {
  public:
    struct Snapshot {
        std::uint64_t probed = 0;
        std::uint64_t mismatched = 0;
        std::uint64_t indeterminate = 0;
        std::uint64_t max_edge_offset_px = 0;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    // Counts one probe. A matched or mismatched probe also keeps the larger of its edge
    // offset (rounded to whole pixels, halves away from zero; negative or undefined as 0)
    // and the largest so far.
    void record(BguProbeOutcome outcome, float edge_offset_px);
    [[nodiscard]] Snapshot snapshot() const;

  private:
    mutable std::mutex mu_;
    Snapshot stats_;  // guarded by mu_
};

// Histogram of the summary: bucket value -> count, in increasing bucket order. A value v
// falls in bucket v when it is 0, 1 or 2, else in 2^k + 1 for the largest 2^k not above
// v - 1 (3..4 in 3, 5..8 in 5, 9..16 in 9, ...).
using Histogram = std::map<std::uint64_t, std::uint64_t>;
std::uint64_t histogram_bucket(std::uint64_t value);
// Negative values count as 0.
Histogram histogram_of(std::span<const std::int64_t> values);

struct CameraModelCount {
    std::string model;
    std::uint64_t count = 0;
    friend bool operator==(const CameraModelCount&, const CameraModelCount&) = default;
};

// The eight models with most photos (most first, equal counts by model text), the photos
// of every other model, and those without a model (none or empty).
struct CameraModelSummary {
    std::vector<CameraModelCount> top;
    std::uint64_t other = 0;
    std::uint64_t unknown = 0;
};
// From (model, photos) rows, one per distinct model.
CameraModelSummary summarize_camera_models(
    std::span<const std::pair<std::optional<std::string>, std::int64_t>> rows);

// Which optional sections a summary carries.
struct SummarySections {
    bool duplicates = false;
    bool people = false;
    bool pre_edit = false;
};

// The sections that apply to a project: for a local one, duplicates with the
// `DuplicateDetection` flag, people with `FaceEmbeddingV2`, the BGU reference when the
// automatic pre-edit is on for the project; for cloud and package projects, all three.
SummarySections summary_sections(const data::Project& project, const feature_flags::FlagSet& flags);

// What the database says about a scanned project.
struct ProjectContents {
    std::uint64_t total_assets = 0;
    std::uint64_t errored_assets = 0;  // completed with an error
    // Each photo counts once, by its files: RAW when it has a RAW file, else HEIF, else
    // JPEG, else other.
    std::uint64_t raw_assets = 0;
    std::uint64_t jpeg_assets = 0;
    std::uint64_t heif_assets = 0;
    std::uint64_t other_assets = 0;
    std::uint64_t faces = 0;
    Histogram faces_per_asset;  // photos without faces in bucket 0
    std::uint64_t scenes = 0;
    Histogram assets_per_scene;
    struct Duplicates {
        std::uint64_t groups = 0;
        Histogram group_sizes;
    };
    std::optional<Duplicates> duplicates;
    struct People {
        std::uint64_t people = 0;
        Histogram faces_per_person;
    };
    std::optional<People> people;
    CameraModelSummary camera_models;
};

// Reads the contents on one connection; the duplicate and people sections only when
// asked for. The first failing query fails the whole gathering.
base::Result<ProjectContents> gather_project_contents(::tavo::db::Connection& conn,
                                                      const base::Uuid& project_id,
                                                      const SummarySections& sections);

// The payload of "project_scan_completed".
struct ScanSummary {
    base::Uuid project_id;
    ScanReason::Kind scan_type = ScanReason::Kind::Update;
    data::ProjectType project_type = data::ProjectType::Local;
    std::uint64_t duration_ms = 0;
    ScanTimings::Stamps timings;
    ProjectContents contents;
    // Absent when the automatic pre-edit does not apply; a held none is written as null.
    std::optional<std::optional<BguReferenceStats::Snapshot>> bgu_reference;
    nlohmann::json feature_flags = nlohmann::json::array();
};

// "update", "resume", "force", "rederive", "assetMl", "ingest".
std::string_view scan_type_name(ScanReason::Kind kind);

// The event's fields in their order: projectId, scanType, outcome, projectType, durationMs,
// timings, totalAssets, erroredAssets, rawAssets, jpegAssets, heifAssets, otherAssets,
// faces, facesPerAsset, scenes, assetsPerScene, [duplicateGroups, duplicateGroupSizes],
// [people, facesPerPerson], cameraModels, cameraModelOther, cameraModelUnknown,
// [bguReference], featureFlags.
nlohmann::ordered_json serialize_scan_summary(const ScanSummary& summary);

// Gathers the summary of the project's completed scan and sends it on the context's
// analytics channel; nothing when the context has none. Blocking work (it holds one
// pooled connection for every query): run it on a blocking worker. Failures are logged
// ("Failed to gather scan summary for {}: {}") and nothing is sent.
void report_scan_completion(const ScanContext& context, const data::Project& project,
                            const ScanReason& reason);
// The same, sending on `sink`.
void report_scan_completion(const ScanContext& context, const data::Project& project,
                            const ScanReason& reason, analytics::AnalyticsSink& sink);

}  // namespace tavo::engine::scan
