/*
 * Turns a finished project scan into its analytics event. The reporting function takes one
 * snapshot of the feature flags, picks the optional sections from it, reads the project's contents
 * from the database, adds what the two recorders hold and hands the serialized result to the sink.
 * The recorders are shared state of the scan: each guards its values with its own mutex and gives
 * out copies, so reading them does not hold up the tasks that write them for longer than a copy. A
 * failure while gathering, serializing or sending ends in a logged warning and is not returned to
 * the caller.
 */
#include "engine/scan/completion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_map>

#include "base/log.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/scan/context.hpp"
#include "feature-flags/feature_flag_json.hpp"
#include "query/assets.hpp"
#include "query/duplicates.hpp"
#include "query/files.hpp"
#include "query/people.hpp"
#include "query/scenes.hpp"

namespace tavo::engine::scan {
namespace {

constexpr std::size_t kTopCameraModels = 8;
// The bit of a photo's status that marks a scan ended with an error.
constexpr std::uint32_t kErrorBit = 0x80000000u;

// Query counts are signed. A plain cast would turn -1 into 18446744073709551615, so negative
// values become 0 before they reach the unsigned totals.
std::uint64_t count_of(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// An edge offset in whole pixels: rounded half away from zero; negative, undefined and
// values too large to hold are clamped.
std::uint64_t whole_pixels(float offset) {
    const double rounded = std::round(static_cast<double>(offset));
    // Written as a negated comparison so that NaN, for which every ordered comparison is false, is
    // caught here together with zero and negative values.
    if (!(rounded > 0)) return 0;
    // The largest 64-bit integer has no exact double, but 2^64 has. Casting a double of that size
    // or more to the integer type is undefined, so the test has to come before the cast.
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    if (rounded >= kLimit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// The automatic pre-edit runs its pass for a project that has a primary style while the
// `autoPreEdit` flag is on with its final pass; streaming alone never runs without it.
bool pre_edit_applies(const data::Project& project, const feature_flags::FlagSet& flags) {
    if (!project.primary_style) return false;
    const auto* settings = flags.first_config<feature_flags::AutoPreEditConfig>();
    return settings != nullptr && settings->final_pass;
}

// Writes a histogram as an array of {"value", "count"} objects, in increasing bucket order because
// the map iterates by key. An empty histogram gives an empty array, not null.
template <typename Json>
Json histogram_json(const Histogram& histogram) {
    Json out = Json::array();
    for (const auto& [value, count] : histogram) {
        Json entry = Json::object();
        entry["value"] = value;
        entry["count"] = count;
        out.push_back(std::move(entry));
    }
    return out;
}

// Shared by the gathering, serializing and sending failures, so all of them log under the same
// text and only the error chain tells them apart.
void warn_gather_failed(const base::Uuid& project_id, const base::Error& error) {
    TAVO_WARN(kCompletionTarget, "Failed to gather scan summary for {}: {}",
              project_id.to_hyphenated(), error.chain());
}

}  // namespace

// Needed because a mutex cannot be copied: the new object gets its own. The source's lock is held
// only for the stamps; `start` is const and can be read without it.
ScanTimings::ScanTimings(const ScanTimings& other) : start(other.start) {
    std::lock_guard lock(other.mu_);
    stamps_ = other.stamps_;
}

void ScanTimings::mark_stages(data::ProjectStatus reached, Clock::time_point now) {
    // Taken once, so stages first seen in the same call get equal stamps: reaching DISCOVERED and
    // ASSESSED together after 1200 ms stamps both with 1200.
    const std::uint64_t elapsed = elapsed_ms(start, now);
    using S = data::ProjectStatus;
    std::lock_guard lock(mu_);
    const std::pair<S, std::optional<std::uint64_t>*> stages[] = {
        {S::DISCOVERED, &stamps_.discovered}, {S::ASSESSED, &stamps_.assessed},
        {S::SCENES, &stamps_.scenes},         {S::DUPLICATES, &stamps_.duplicates},
        {S::PRE_EDIT, &stamps_.pre_edit},     {S::PEOPLE, &stamps_.people},
    };
    // A stage that already has a stamp is skipped, so callers may pass a cumulative status again
    // and again. With DISCOVERED stamped at 300, a call at 900 with DISCOVERED and SCENES writes
    // only SCENES.
    for (const auto& [bit, stamp] : stages) {
        if (reached.contains(bit) && !stamp->has_value()) *stamp = elapsed;
    }
}

ScanTimings::Stamps ScanTimings::stamps() const {
    std::lock_guard lock(mu_);
    return stamps_;
}

std::uint64_t elapsed_ms(ScanTimings::Clock::time_point start, ScanTimings::Clock::time_point now) {
    // Keeps a negative difference from wrapping to a huge unsigned value. The cast below
    // truncates, so 1999 microseconds give 1.
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void BguReferenceStats::record(BguProbeOutcome outcome, float edge_offset_px) {
    // One lock covers the counters and the maximum, so a snapshot never shows a probe counted in
    // `probed` but not yet in its outcome.
    std::lock_guard lock(mu_);
    ++stats_.probed;
    if (outcome == BguProbeOutcome::Mismatched) {
        ++stats_.mismatched;
    } else if (outcome != BguProbeOutcome::Matched) {
        ++stats_.indeterminate;
        // Leaves before the maximum is updated: the offset of an indeterminate probe is ignored,
        // however large it is.
        return;
    }
    stats_.max_edge_offset_px = std::max(stats_.max_edge_offset_px, whole_pixels(edge_offset_px));
}

BguReferenceStats::Snapshot BguReferenceStats::snapshot() const {
    std::lock_guard lock(mu_);
    return stats_;
}

std::uint64_t histogram_bucket(std::uint64_t value) {
    // Zero must not reach the formula, since value - 1 would wrap around. Above 2, subtracting
    // first keeps a power of two in the lower bucket: 8 gives bit_floor(7) + 1 = 5, while 9 gives
    // bit_floor(8) + 1 = 9.
    if (value <= 2) return value;
    return std::bit_floor(value - 1) + 1;
}

Histogram histogram_of(std::span<const std::int64_t> values) {
    Histogram out;
    // A bucket comes into being with its first value, so empty buckets are absent rather than
    // zero. The values 0, 3, 4 and 5 give {0: 1, 3: 2, 5: 1}.
    for (const std::int64_t v : values) ++out[histogram_bucket(count_of(v))];
    return out;
}

CameraModelSummary summarize_camera_models(
    std::span<const std::pair<std::optional<std::string>, std::int64_t>> rows) {
    CameraModelSummary out;
    std::vector<CameraModelCount> known;
    for (const auto& [model, photos] : rows) {
        if (!model || model->empty()) {
            out.unknown += count_of(photos);
        } else {
            known.push_back(CameraModelCount{*model, count_of(photos)});
        }
    }
    // Sorting has to come before the split below, which goes by position. The tie-break on the
    // model text makes the result independent of the row order when counts are equal.
    std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) {
        return a.count != b.count ? a.count > b.count : a.model < b.model;
    });
    // With ten known models the first eight are moved into `top` and the photos of the last two
    // are added up in `other`.
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (i < kTopCameraModels) {
            out.top.push_back(std::move(known[i]));
        } else {
            out.other += known[i].count;
        }
    }
    return out;
}

SummarySections summary_sections(const data::Project& project,
                                 const feature_flags::FlagSet& flags) {
    if (project.project_type != data::ProjectType::Local) return {true, true, true};
    using feature_flags::FeatureFlagKind;
    // The values are matched to the fields of SummarySections by position, and all are bool, so a
    // reordering of the struct would swap sections without a compile error.
    return {flags.has_kind(FeatureFlagKind::DuplicateDetection),
            flags.has_kind(FeatureFlagKind::FaceEmbeddingV2), pre_edit_applies(project, flags)};
}

base::Result<ProjectContents> gather_project_contents(::tavo::db::Connection& conn,
                                                      const base::Uuid& project_id,
                                                      const SummarySections& sections) {
    // Each TAVO_TRY below returns from this function on an error, so a partly filled result never
    // reaches the caller.
    ProjectContents out;
    TAVO_TRY(const std::int64_t total, query::assets::count_assets_of_project(conn, project_id));
    out.total_assets = count_of(total);

    TAVO_TRY(const auto statuses,
             query::assets::select_asset_statuses_for_project(conn, project_id));
    // Failed for good (the error bit), or failed in this scan: a photo whose trip failed
    // goes back to no stage at all, and so does one whose metadata could not be read.
    out.errored_assets = static_cast<std::uint64_t>(
        std::count_if(statuses.begin(), statuses.end(),
                      [](const auto& s) { return (s.bits() & kErrorBit) != 0 || s.bits() == 0; }));

    // The kinds of each photo's files, as bits: 1 RAW, 2 HEIF, 4 JPEG.
    TAVO_TRY(const auto file_types, query::files::select_file_types_for_project(conn, project_id));
    // One entry per photo that has at least one file row; several files of the same photo merge
    // into one bit set, which keeps a photo from being counted twice.
    std::unordered_map<base::Uuid, unsigned> kinds;
    for (const auto& [asset_id, type] : file_types) {
        // operator[] starts a new entry at 0. A photo whose files are of none of the three types
        // keeps 0 and is picked up by the remainder below.
        unsigned& bits = kinds[asset_id];
        if (type == data::FileType::RAW) bits |= 1u;
        if (type == data::FileType::HEIF) bits |= 2u;
        if (type == data::FileType::JPEG) bits |= 4u;
    }
    for (const auto& [asset_id, bits] : kinds) {
        // The order of the tests is the precedence: a photo with a RAW and a JPEG file has bits 5
        // and counts as RAW only.
        if ((bits & 1u) != 0) {
            ++out.raw_assets;
        } else if ((bits & 2u) != 0) {
            ++out.heif_assets;
        } else if ((bits & 4u) != 0) {
            ++out.jpeg_assets;
        }
    }
    const std::uint64_t by_kind = out.raw_assets + out.heif_assets + out.jpeg_assets;
    // Everything not counted above, including photos without any file row: 10 photos with 6 RAW, 1
    // HEIF and 2 JPEG leave 1. The comparison keeps the unsigned subtraction from wrapping if the
    // separate queries disagree.
    out.other_assets = out.total_assets > by_kind ? out.total_assets - by_kind : 0;

    TAVO_TRY(const std::int64_t faces, query::people::face_count(conn, project_id));
    out.faces = count_of(faces);
    TAVO_TRY(const auto per_asset, query::people::faces_per_asset(conn, project_id));
    out.faces_per_asset = histogram_of(per_asset);
    const auto with_faces = static_cast<std::uint64_t>(per_asset.size());
    // Photos for which the query gave no row are added to bucket 0: 100 photos and 30 rows add 70.
    // The condition also avoids creating an empty bucket 0 when no photo is missing.
    if (out.total_assets > with_faces) out.faces_per_asset[0] += out.total_assets - with_faces;

    TAVO_TRY(const std::int64_t scenes, query::scenes::scene_count_for_project(conn, project_id));
    out.scenes = count_of(scenes);
    TAVO_TRY(const auto scene_sizes, query::scenes::scene_sizes_for_project(conn, project_id));
    out.assets_per_scene = histogram_of(scene_sizes);

    // The optional stays empty when the section is not asked for, and the serializer then leaves
    // its keys out. A section that was asked for but found nothing is still written, with a count
    // of 0.
    if (sections.duplicates) {
        TAVO_TRY(const std::int64_t groups,
                 query::duplicates::duplicate_group_count(conn, project_id));
        TAVO_TRY(const auto sizes, query::duplicates::duplicate_group_sizes(conn, project_id));
        out.duplicates = ProjectContents::Duplicates{count_of(groups), histogram_of(sizes)};
    }
    if (sections.people) {
        TAVO_TRY(const std::int64_t people, query::people::person_count(conn, project_id));
        TAVO_TRY(const auto per_person, query::people::faces_per_person(conn, project_id));
        out.people = ProjectContents::People{count_of(people), histogram_of(per_person)};
    }

    TAVO_TRY(const auto models, query::assets::select_camera_models_for_project(conn, project_id));
    out.camera_models = summarize_camera_models(models);
    return out;
}

std::string_view scan_type_name(ScanReason::Kind kind) {
    switch (kind) {
        case ScanReason::Kind::Update:
            return "update";
        case ScanReason::Kind::Resume:
            return "resume";
        case ScanReason::Kind::Force:
            return "force";
        case ScanReason::Kind::Rederive:
            return "rederive";
        case ScanReason::Kind::AssetML:
            return "assetMl";
        case ScanReason::Kind::Ingest:
            return "ingest";
    }
    // Reached only by a value outside the named kinds. The switch has no default, so a compiler
    // that checks enum switches can point out a newly added kind.
    return "update";
}

nlohmann::ordered_json serialize_scan_summary(const ScanSummary& summary) {
    using Json = nlohmann::ordered_json;
    const ProjectContents& c = summary.contents;
    Json out = Json::object();
    out["projectId"] = summary.project_id.to_hyphenated();
    out["scanType"] = std::string(scan_type_name(summary.scan_type));
    out["outcome"] = "completed";
    out["projectType"] = std::string(data::to_text(summary.project_type));
    out["durationMs"] = summary.duration_ms;

    Json timings = Json::object();
    const auto& t = summary.timings;
    const std::pair<const char*, const std::optional<std::uint64_t>*> stamps[] = {
        {"discoveredMs", &t.discovered}, {"assessedMs", &t.assessed}, {"scenesMs", &t.scenes},
        {"duplicatesMs", &t.duplicates}, {"preEditMs", &t.pre_edit},  {"peopleMs", &t.people},
    };
    for (const auto& [key, stamp] : stamps) {
        // A stage that was never reached has no key at all, so a reader can tell it from one
        // reached at 0 ms. The `timings` object itself is written even when empty.
        if (*stamp) timings[key] = **stamp;
    }
    out["timings"] = std::move(timings);

    out["totalAssets"] = c.total_assets;
    out["erroredAssets"] = c.errored_assets;
    out["rawAssets"] = c.raw_assets;
    out["jpegAssets"] = c.jpeg_assets;
    out["heifAssets"] = c.heif_assets;
    out["otherAssets"] = c.other_assets;
    out["faces"] = c.faces;
    out["facesPerAsset"] = histogram_json<Json>(c.faces_per_asset);
    out["scenes"] = c.scenes;
    out["assetsPerScene"] = histogram_json<Json>(c.assets_per_scene);
    if (c.duplicates) {
        out["duplicateGroups"] = c.duplicates->groups;
        out["duplicateGroupSizes"] = histogram_json<Json>(c.duplicates->group_sizes);
    }
    if (c.people) {
        out["people"] = c.people->people;
        out["facesPerPerson"] = histogram_json<Json>(c.people->faces_per_person);
    }

    Json models = Json::array();
    for (const auto& m : c.camera_models.top) {
        Json entry = Json::object();
        entry["model"] = m.model;
        entry["count"] = m.count;
        models.push_back(std::move(entry));
    }
    out["cameraModels"] = std::move(models);
    out["cameraModelOther"] = c.camera_models.other;
    out["cameraModelUnknown"] = c.camera_models.unknown;

    // Two nested optionals give three cases: outer empty, no key; outer set but inner empty, null;
    // both set, the object. The inner `if` tests the inner optional, not the reference.
    if (summary.bgu_reference) {
        if (const auto& stats = *summary.bgu_reference) {
            Json bgu = Json::object();
            bgu["probed"] = stats->probed;
            bgu["mismatched"] = stats->mismatched;
            bgu["indeterminate"] = stats->indeterminate;
            bgu["maxEdgeOffsetPx"] = stats->max_edge_offset_px;
            out["bguReference"] = std::move(bgu);
        } else {
            out["bguReference"] = nullptr;
        }
    }
    out["featureFlags"] = Json(summary.feature_flags);
    return out;
}

void report_scan_completion(const ScanContext& context, const data::Project& project,
                            const ScanReason& reason) {
    // Without a channel this returns before the database is touched, so such a scan pays for none
    // of the queries.
    if (!context.analytics) return;
    report_scan_completion(context, project, reason, *context.analytics);
}

void report_scan_completion(const ScanContext& context, const data::Project& project,
                            const ScanReason& reason, analytics::AnalyticsSink& sink) {
    // Taken once and used both for the choice of sections and for the `featureFlags` field, so the
    // event cannot list flags that contradict its own sections.
    const feature_flags::FlagSet flags = context.flags.snapshot();
    const SummarySections sections = summary_sections(project, flags);

    // One connection for every query, given back before the event is built.
    auto contents = [&]() -> base::Result<ProjectContents> {
        auto pool = context.pool;
        TAVO_TRY_CTX(auto conn, pool.get(), "Failed to get a DB connection");
        return gather_project_contents(*conn, project.id, sections);
    }();
    if (!contents.ok()) {
        warn_gather_failed(project.id, contents.error());
        return;
    }

    ScanSummary summary;
    summary.project_id = project.id;
    summary.scan_type = reason.kind();
    summary.project_type = project.project_type;
    if (context.timings) {
        // Measured after the queries have run, so the duration includes the gathering itself.
        // Without a recorder it stays 0 and no stage is stamped.
        summary.duration_ms = elapsed_ms(context.timings->start, ScanTimings::Clock::now());
        summary.timings = context.timings->stamps();
    }
    summary.contents = std::move(contents).value();
    if (sections.pre_edit) {
        // Sets the outer optional with an empty inner one, which the dereference below relies on.
        // Assigning std::nullopt instead would leave the outer one empty and drop the key from the
        // event.
        summary.bgu_reference = std::optional<BguReferenceStats::Snapshot>();
        if (context.bgu_reference_stats)
            *summary.bgu_reference = context.bgu_reference_stats->snapshot();
    }
    summary.feature_flags = feature_flags::to_json(flags);

    nlohmann::json data;
    // An exception from building the JSON is turned into the same warning as a failed query, so it
    // does not leave this function and nothing is sent.
    try {
        data = serialize_scan_summary(summary);
    } catch (const std::exception& e) {
        warn_gather_failed(project.id,
                           base::Error(e.what()).context("could not serialize analytics data"));
        return;
    }
    if (auto sent = sink.send_event(kScanCompletedTopic, std::move(data)); !sent.ok()) {
        warn_gather_failed(project.id, sent.error());
    }
}

}  // namespace tavo::engine::scan
