#pragma once
// Photos, faces and stages for driving the duplicate cascade without a database or models.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/duplicates/cascade.hpp"

namespace tavo::engine::duplicates::testing {

// Ids whose order follows `n`: aid(1) < aid(2) < ...
base::Uuid aid(int n);

// A photo with id aid(n), taken `seconds` after a fixed moment, unrotated.
data::Asset photo(int n, double seconds = 0.0);

// A qualifying face (main-subject score 1) with its box centred at (x, y), its head facing
// the camera, open eyes, a neutral closed mouth, no gaze and no pose yet.
DuplicateFace face(int id, float x = 0.5F, float y = 0.5F);

// Sets the lookups of photo n: an embedding along axis `axis` of `length` values, and
// focus, grey and ISO values.
void add_embedding(CascadeLookups& lookups, int n, std::size_t length = 8, std::size_t axis = 0);

// Stages that hand out prepared data and record what they were asked for.
class FakeStages : public CascadeStages {
  public:
    // Faces that load_faces hands out, per photo; photos not listed get no entry.
    FaceTable stored_faces;
    // What the gaze and pose stages set, per face id.
    std::map<base::Uuid, GazeAngles> gaze;
    std::map<base::Uuid, PoseAngles> pose;
    // Whether a segmentation model is available, and the masks it hands out (photos not
    // listed get none).
    bool segmentation_available = false;
    ForegroundTable stored_masks;

    std::vector<std::vector<base::Uuid>> load_calls;
    std::vector<AssetIdSet> gaze_calls;
    std::vector<AssetIdSet> pose_calls;
    std::vector<AssetIdSet> mask_calls;

    void load_faces(std::span<const data::Asset> assets, FaceTable& faces) override;
    void populate_gaze(const AssetIdSet& ids, FaceTable& faces) override;
    void populate_pose(const AssetIdSet& ids, FaceTable& faces) override;
    bool ensure_foreground_masks(const AssetIdSet& ids, ForegroundTable& masks) override;

  private:
    std::vector<DuplicateFace> none_;
};

}  // namespace tavo::engine::duplicates::testing
