#pragma once
// The photos of one project scan that still wait for a trip through the per-photo scan,
// kept by the first stage each one lacks: metadata, subjects and scene, or the face
// assessments. A photo is in at most one queue; taking it removes it until its trip ends.

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"

namespace tavo::engine::scan::project {

// Bits 0x1, 0x2 and 0x4 all set, whatever else is set (COMPLETED_WITH_ERROR included).
[[nodiscard]] bool has_all_stage_bits(data::AssetStatus status);
// The status without the upload bits is exactly COMPLETE: the trip succeeded.
[[nodiscard]] bool is_exactly_complete(data::AssetStatus status);
// The photo as the scan's messages show it: "{path} ({32 hex digits})".
[[nodiscard]] std::string asset_display(const data::Asset& asset);

class StageQueues {
  public:
    enum class Stage : std::size_t { Metadata = 0, Subjects = 1, Faces = 2 };

    // Every photo of `groups` lacking a stage, in the queue of its first missing stage;
    // photos with every stage bit are left out.
    static StageQueues build(std::span<const data::AssetGroup> groups);

    // Queues the photo by its own status, replacing a queued one with the same id. A photo
    // with every stage bit is refused: "asset {} is in an unexpected state 'status:{}'"
    // (the status as an unsigned decimal number).
    base::Result<void> insert(data::AssetGroup group);
    // Removes the photo from the first queue holding it (metadata, subjects, faces).
    std::optional<data::AssetGroup> take(const base::Uuid& id);

    [[nodiscard]] bool needs_metadata(const base::Uuid& id) const;
    [[nodiscard]] bool needs_subjects(const base::Uuid& id) const;
    [[nodiscard]] bool needs_face_assessment(const base::Uuid& id) const;
    // In any queue.
    [[nodiscard]] bool holds(const base::Uuid& id) const;
    [[nodiscard]] bool empty() const;
    [[nodiscard]] std::size_t size() const;

    // Gives the photos of `order` their positions in it (what was ranked before is
    // forgotten); `rank_last` puts one more photo after the others. Only ranked photos are
    // found by `nearest`, so that choosing a photo costs the same however many photos the
    // scan has, rather than a walk over all of them.
    void rank_by(std::span<const data::Asset> order);
    void rank_last(const base::Uuid& id);
    [[nodiscard]] std::optional<std::size_t> rank_of(const base::Uuid& id) const;
    [[nodiscard]] std::size_t ranked() const { return ids_.size(); }
    // The photo of the stage's queue met first on the walk c, c+1, c-1, c+2, c-2, ... over
    // the ranks, from c = min(cursor, ranked()).
    [[nodiscard]] std::optional<base::Uuid> nearest(Stage stage, std::size_t cursor) const;

  private:
    using Queue = std::unordered_map<base::Uuid, data::AssetGroup>;
    Queue& queue(Stage stage);
    void place(Stage stage, const base::Uuid& id, bool queued);

    Queue metadata_;
    Queue subjects_;
    Queue faces_;
    // Ranks of the queued, ranked photos, by stage; the ids by rank and the ranks by id.
    std::array<std::set<std::size_t>, 3> ranks_;
    std::vector<base::Uuid> ids_;
    std::unordered_map<base::Uuid, std::size_t> rank_;
};

}  // namespace tavo::engine::scan::project
