/*
 * Computes a project's highlights in three steps: one transaction reads the inputs, the scene
 * model groups them once that transaction is over, and the model's groups are turned into the
 * reply. Both highlight_model_inputs and build_highlights_result work from the same loaded
 * HighlightInputs, so the groups and the counts describe the same read. A candidate left out on
 * the way to the model still counts through its scenes, which then show up as dropped unless
 * another group covers them. Group ids are computed from the primary photo alone, so nothing has
 * to be stored to keep them stable.
 */
#include "engine/operators/highlights.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/log.hpp"
#include "engine/db/project_store.hpp"
#include "engine/meta/metadata_read.hpp"
#include "engine/meta/orientation_label.hpp"
#include "query/assets.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::operators::highlights {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::highlights";

using base::Uuid;

// The URL namespace of name-based UUIDs, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
constexpr Uuid::Bytes kUrlNamespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The scan stages the highlights read, and why they are not there yet.
base::Result<void> check_scan_stages(const data::ProjectStatus status) {
    // Both stages have to be present; one without the other is refused as well. A status with
    // SCENES set, DUPLICATES missing and no FAILED gives "highlights are not available: duplicate
    // detection has not completed yet".
    const bool scenes = status.contains(data::ProjectStatus::SCENES);
    const bool duplicates = status.contains(data::ProjectStatus::DUPLICATES);
    if (scenes && duplicates) return {};
    const char* stage = !scenes && !duplicates ? "scene detection and duplicate detection"
                        : !scenes              ? "scene detection"
                                               : "duplicate detection";
    // FAILED changes only the wording, from waiting to rescanning; the error code is 409 in both
    // cases. A project with FAILED set still passes when both stages are there, because the check
    // above returns first.
    const std::string reason =
        status.contains(data::ProjectStatus::FAILED)
            ? fmt::format("{} did not complete — this project needs rescanning", stage)
            : fmt::format("{} has not completed yet", stage);
    return base::Error(fmt::format("highlights are not available: {}", reason), 409);
}

// Milliseconds since the epoch of a stored naive time read as UTC, the sub-millisecond
// part cut toward zero.
std::int64_t capture_time_ms(base::Timestamp t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The output can be shorter than the candidate list, so positions in the two must not be matched
// up; the asset id is the link back. The three cheap lookups come before the metadata read, so
// files are opened only for photos that do go to the model.
std::vector<ml::scene::HighlightCandidate> highlight_model_inputs(
    const HighlightInputs& inputs, const MetadataReader& read_metadata) {
    std::vector<ml::scene::HighlightCandidate> out;
    out.reserve(inputs.candidates.size());
    for (const auto& c : inputs.candidates) {
        const std::string id = c.asset_id.to_hyphenated();
        const auto asset = inputs.assets.find(c.asset_id);
        if (asset == inputs.assets.end()) {
            TAVO_DEBUG(kTarget, "highlights: dropping {} — no asset row", id);
            continue;
        }
        const auto identity = inputs.identities.find(c.asset_id);
        if (identity == inputs.identities.end()) {
            TAVO_DEBUG(kTarget, "highlights: dropping {} — no scene identity embedding", id);
            continue;
        }
        const data::Asset& row = asset->second.asset;
        if (!row.capture_time) {
            TAVO_DEBUG(kTarget, "highlights: dropping {} — no capture time", id);
            continue;
        }
        // The label of the scene row wins, and read_metadata runs only when there is none. If the
        // metadata gives no label either, the candidate still goes to the model with an empty
        // orientation.
        std::optional<std::string> orientation = c.orientation;
        if (!orientation) {
            const auto label = meta::orientation_label(read_metadata(row, asset->second.files));
            if (label) orientation = std::string(*label);
        }
        ml::scene::HighlightCandidate input;
        input.embedding = identity->second;
        input.camera_serial = row.serial;
        input.orientation = std::move(orientation);
        input.asset_id = c.asset_id;
        input.capture_time = capture_time_ms(*row.capture_time);
        input.score = c.ranking_score;
        input.standalone = c.group_or_kiss;
        out.push_back(std::move(input));
    }
    return out;
}

HighlightsResult build_highlights_result(
    const HighlightInputs& inputs, const std::vector<ml::scene::HighlightGroup>& model_groups) {
    // The map holds pointers into inputs.candidates, which stays unchanged for the whole call. The
    // lambda below returns null for a photo that is not a candidate.
    std::unordered_map<Uuid, const HighlightCandidate*> candidate_of;
    for (const auto& c : inputs.candidates) candidate_of.emplace(c.asset_id, &c);
    const auto scenes_of = [&](const Uuid& id) -> const std::vector<std::int32_t>* {
        const auto it = candidate_of.find(id);
        return it == candidate_of.end() ? nullptr : &it->second->scene_ids;
    };

    HighlightsResult result;
    result.total_scene_count = inputs.total_scene_count;
    result.scored_scene_count = inputs.scored_scene_count;
    // Adding up the lists counts no scene twice, since the read phase puts each eligible scene on
    // exactly one candidate. Candidates with the scenes {2, 7} and {4} give 3.
    for (const auto& c : inputs.candidates) result.eligible_scene_count += c.scene_ids.size();

    // Shared by all groups, unlike the listed set inside the loop: a scene covered by two groups
    // is still one covered scene, while a photo may appear in more than one group.
    std::unordered_set<std::int32_t> covered;
    result.groups.reserve(model_groups.size());
    for (const auto& g : model_groups) {
        HighlightGroup group;
        std::unordered_set<Uuid> listed;
        // Keeps the first place of a photo and ignores repeats. If scene 3 holds A and B, and
        // scene 5 holds B and C, a group standing for both lists A, B, C.
        const auto append = [&](const Uuid& id) {
            if (listed.insert(id).second) group.member_asset_ids.push_back(id);
        };
        for (const auto& member : g.member_asset_ids) {
            const auto* scene_ids = scenes_of(member);
            if (scene_ids == nullptr) continue;
            for (const std::int32_t scene : *scene_ids) {
                // Marked before the membership lookup, so a scene without listed photos still
                // counts as covered.
                covered.insert(scene);
                const auto photos = inputs.membership.find(scene);
                if (photos == inputs.membership.end()) continue;
                for (const auto& photo : photos->second) append(photo);
            }
        }
        // Has to run after the scenes. A member can be a duplicate group's primary that stands in
        // for the scene's top photo without being in that scene itself, and this pass makes sure
        // it is listed.
        for (const auto& member : g.member_asset_ids) append(member);
        group.id = highlight_group_id(g.primary_asset_id);
        group.primary_asset_id = g.primary_asset_id;
        result.groups.push_back(std::move(group));
    }
    // The counts are unsigned, so a plain subtraction could wrap to a huge number; the comparison
    // stops at zero. With 7 eligible scenes and 5 covered, 2 are dropped.
    result.dropped_scene_count = result.eligible_scene_count > covered.size()
                                     ? result.eligible_scene_count - covered.size()
                                     : 0;
    return result;
}

bool highlights_enabled(const feature_flags::FlagSet& flags) {
    return flags.first_config<feature_flags::ShootHighlightsClusteringConfig>() != nullptr;
}

feature_flags::ShootHighlightsSettings highlights_model_settings(
    const feature_flags::FlagSet& flags) {
    return feature_flags::shoot_highlights_settings(flags);
}

// The prefix, the hyphenated text form and the order of namespace before name all go into the
// hash. Changing one of them changes the ids of all groups.
Uuid highlight_group_id(const Uuid& primary_asset_id) {
    const std::string name = "highlight:" + primary_asset_id.to_hyphenated();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // SHA-1 over 52 bytes cannot fail short of memory exhaustion; a failure leaves the
    // digest zero, which still gives a well-formed (if shared) identifier.
    if (ctx != nullptr) {
        // The chain stops at the first step that fails, and the context is freed on each path
        // through this block.
        if (EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, kUrlNamespace.data(), kUrlNamespace.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1)
            EVP_DigestFinal_ex(ctx, digest.data(), &length);
        EVP_MD_CTX_free(ctx);
    }
    // SHA-1 yields 20 bytes and a UUID holds 16, so the last 4 are cut off.
    Uuid::Bytes bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // The high half of byte 6 becomes the version, 5 for a SHA-1 name, and the low half is kept:
    // 0xA7 becomes 0x57. The next line sets the top two bits of byte 8 to the variant 10, so 0xFF
    // becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

base::Result<std::optional<HighlightsResult>> compute_highlights(
    const engine::db::EngineDatabase& database, const Uuid& project_id, float undesirable_floor,
    bool enabled, const feature_flags::FlagSet& flags, const MetadataReader& read_metadata) {
    TAVO_TRY(auto conn, engine::db::db_conn_for_project(database, project_id));
    TAVO_TRY(auto inputs,
             query::with_transaction(*conn, [&]() -> base::Result<std::optional<HighlightInputs>> {
                 // Loaded before the enabled check, so an unknown project is a 404 even with the
                 // feature off.
                 auto project = engine::db::load_project_by_id(*conn, project_id);
                 if (!project.ok()) {
                     if (query::assets::is_not_found(project.error()))
                         return base::Error("Project not found", 404);
                     return std::move(project).error().context(
                         fmt::format("failed to load project {}", project_id.to_hyphenated()));
                 }
                 if (!enabled) return std::optional<HighlightInputs>{};
                 const auto status = data::ProjectStatus::try_from(project->project.status);
                 // A stored status that cannot be converted is not an error of its own; the stage
                 // check then runs on UNDEFINED.
                 TAVO_TRY_VOID(
                     check_scan_stages(status.ok() ? *status : data::ProjectStatus::UNDEFINED));
                 TAVO_TRY(auto loaded, load_highlight_inputs(*conn, project_id, undesirable_floor));
                 return std::optional<HighlightInputs>(std::move(loaded));
             }));
    // None means the feature is off. An enabled project without highlights gives a result whose
    // group list is empty.
    if (!inputs) return std::optional<HighlightsResult>{};

    // The connection's transaction is over: the model runs on what was read.
    auto candidates = highlight_model_inputs(*inputs, read_metadata);
    const auto groups =
        ml::scene::select_highlights(std::move(candidates), highlights_model_settings(flags));
    return std::optional<HighlightsResult>(build_highlights_result(*inputs, groups));
}

base::Result<std::optional<HighlightsResult>> compute_highlights(
    const engine::db::EngineDatabase& database, const Uuid& project_id, float undesirable_floor,
    bool enabled, const feature_flags::FlagSet& flags) {
    // Passes the reader that goes to the files; the overload above takes any reader, so the
    // metadata source can be swapped without touching the computation.
    return compute_highlights(database, project_id, undesirable_floor, enabled, flags,
                              [](const data::Asset& asset, std::span<const data::File> files) {
                                  return meta::read_metadata_raw(asset, files);
                              });
}

}  // namespace tavo::engine::operators::highlights
