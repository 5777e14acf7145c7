#include "people/local_tracking.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "people/embedding_math.hpp"
#include "people/hungarian.hpp"

namespace tavo::people {

namespace {

constexpr std::uint32_t kNoTrack = std::numeric_limits<std::uint32_t>::max();

// The comparisons are made in 64 bits on the 32-bit scores; a NaN score passes.
bool passes_quality(const FaceObservation& face, const LocalTrackingConfig& config) {
    if (static_cast<double>(face.objness) < config.min_objness) return false;
    if (static_cast<double>(face.main_subject) < config.min_main_subject) return false;
    if (config.min_focus_score > 0.0 &&
        static_cast<double>(face.focus_score) < config.min_focus_score)
        return false;
    return true;
}

struct KeptPhoto {
    const Uuid* asset_id;
    std::vector<std::size_t> positions;
};

// The photos that keep at least one face, each with its first `max_faces_per_photo` faces
// that pass the filter. A position outside the catalog names no face and is passed over.
std::vector<KeptPhoto> filter_photos(const LocalTrackingConfig& config,
                                     std::span<const PhotoFaces> photos,
                                     const FaceCatalog& catalog) {
    std::vector<KeptPhoto> kept;
    for (const auto& photo : photos) {
        KeptPhoto out{&photo.asset_id, {}};
        for (const std::size_t position : photo.positions) {
            if (out.positions.size() >= config.max_faces_per_photo) break;
            if (position >= catalog.size()) continue;
            if (passes_quality(catalog[position], config)) out.positions.push_back(position);
        }
        if (!out.positions.empty()) kept.push_back(std::move(out));
    }
    return kept;
}

// The running sum of a track's embeddings. The prototype (the sum at unit length) is kept
// between photos and made again only after the sum changed: most tracks of a scene are
// candidates for every photo but gain a face only now and then.
struct TrackState {
    std::vector<float> sum;
    std::uint32_t count = 0;
    std::vector<float> prototype;
    bool prototype_current = false;

    void add(std::span<const float> embedding) {
        if (embedding.size() != sum.size()) {
            sum.assign(embedding.size(), 0.0f);
            count = 0;
        }
        add_into(sum, embedding);
        ++count;
        prototype_current = false;
    }

    std::span<const float> current_prototype() {
        if (!prototype_current) {
            unit_vector(sum, prototype);
            prototype_current = true;
        }
        return prototype;
    }
};

// The similarity of a face of the current photo to a face of the previous one.
float link_similarity(const FaceObservation& current, const FaceObservation& previous,
                      const LocalTrackingConfig& config) {
    float similarity = dot_product(current.embedding, previous.embedding);
    if (!config.use_proximity) return similarity;
    const float dx = current.center_x - previous.center_x;
    const float dy = current.center_y - previous.center_y;
    const float distance = std::sqrt(dx * dx + dy * dy);
    // fmin passes over a NaN side.
    const float radius =
        config.proximity_radius_factor * std::fmin(previous.width, previous.height);
    if (distance <= radius && radius > 0.0f)
        similarity = std::min(similarity + config.proximity_bonus, 1.0f);
    return similarity;
}

class SceneTracker {
  public:
    SceneTracker(const LocalTrackingConfig& config, const FaceCatalog& catalog)
        : config_(config), catalog_(catalog) {}

    void process(const KeptPhoto& photo) {
        const std::size_t faces = photo.positions.size();
        assigned_.assign(faces, kNoTrack);
        ++photo_number_;
        link_to_previous(photo);
        reidentify(photo);

        std::vector<std::pair<std::size_t, std::uint32_t>> now;
        now.reserve(faces);
        for (std::size_t i = 0; i < faces; ++i) {
            const std::size_t position = photo.positions[i];
            const FaceObservation& face = catalog_[position];
            std::uint32_t track = assigned_[i];
            if (track == kNoTrack) {
                track = static_cast<std::uint32_t>(tracks_.size());
                tracks_.push_back({std::vector<float>(face.embedding.size(), 0.0f), 0, {}, false});
                tracks_.back().add(face.embedding);
                faces_of_track_.emplace_back();
                photos_of_track_.emplace_back();
                linked_in_photo_.push_back(photo_number_);
            }
            faces_of_track_[track].push_back(face.face_id);
            photos_of_track_[track].push_back(photo.asset_id);
            now.emplace_back(position, track);
        }
        previous_ = std::move(now);
    }

    LocalTracks finish(std::int32_t scene_id) && {
        LocalTracks out;
        out.scene_id = scene_id;
        for (std::size_t t = 0; t < faces_of_track_.size(); ++t) {
            if (config_.min_photos_per_track >= 2 &&
                distinct_count(photos_of_track_[t]) < config_.min_photos_per_track)
                continue;
            out.faces_of_track.emplace(static_cast<std::uint32_t>(t),
                                       std::move(faces_of_track_[t]));
        }
        return out;
    }

  private:
    static std::size_t distinct_count(std::vector<const Uuid*> photos) {
        std::sort(photos.begin(), photos.end(),
                  [](const Uuid* a, const Uuid* b) { return *a < *b; });
        return static_cast<std::size_t>(
            std::unique(photos.begin(), photos.end(),
                        [](const Uuid* a, const Uuid* b) { return *a == *b; }) -
            photos.begin());
    }

    void take(std::size_t face, std::uint32_t track, const KeptPhoto& photo) {
        assigned_[face] = track;
        linked_in_photo_[track] = photo_number_;
        tracks_[track].add(catalog_[photo.positions[face]].embedding);
    }

    // The current faces against the previous photo's faces, in their orders.
    void link_to_previous(const KeptPhoto& photo) {
        if (previous_.empty()) return;
        SimilarityMatrix similarity(photo.positions.size(), previous_.size());
        for (std::size_t r = 0; r < photo.positions.size(); ++r) {
            const FaceObservation& current = catalog_[photo.positions[r]];
            auto row = similarity.row(r);
            for (std::size_t c = 0; c < previous_.size(); ++c)
                row[c] = link_similarity(current, catalog_[previous_[c].first], config_);
        }
        for (const auto& [r, c] : assign_pairs(similarity, config_.link_min_similarity))
            take(r, previous_[c].second, photo);
    }

    // The faces left over against the oldest tracks not linked in this photo.
    void reidentify(const KeptPhoto& photo) {
        if (tracks_.empty()) return;
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < assigned_.size(); ++i) {
            if (assigned_[i] == kNoTrack) rows.push_back(i);
        }
        if (rows.empty()) return;
        std::vector<std::uint32_t> candidates;
        for (std::uint32_t t = 0;
             t < tracks_.size() && candidates.size() < config_.max_candidate_tracks; ++t) {
            if (linked_in_photo_[t] != photo_number_) candidates.push_back(t);
        }
        if (candidates.empty()) return;
        SimilarityMatrix similarity(rows.size(), candidates.size());
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            const auto prototype = tracks_[candidates[c]].current_prototype();
            for (std::size_t r = 0; r < rows.size(); ++r) {
                similarity(r, c) =
                    dot_product(catalog_[photo.positions[rows[r]]].embedding, prototype);
            }
        }
        for (const auto& [r, c] : assign_pairs(similarity, config_.reid_min_similarity))
            take(rows[r], candidates[c], photo);
    }

    const LocalTrackingConfig& config_;
    const FaceCatalog& catalog_;
    std::vector<TrackState> tracks_;
    std::vector<std::vector<Uuid>> faces_of_track_;
    std::vector<std::vector<const Uuid*>> photos_of_track_;
    // The number of the photo in which each track was last linked; photos count from 1.
    std::vector<std::size_t> linked_in_photo_;
    std::size_t photo_number_ = 0;
    // The previous photo's faces: (position in the catalog, track).
    std::vector<std::pair<std::size_t, std::uint32_t>> previous_;
    // The track given to each face of the current photo so far.
    std::vector<std::uint32_t> assigned_;
};

}  // namespace

std::optional<LocalTracks> track_faces_in_scene(const LocalTrackingConfig& config,
                                                std::int32_t scene_id,
                                                std::span<const PhotoFaces> photos,
                                                const FaceCatalog& catalog) {
    const std::vector<KeptPhoto> kept = filter_photos(config, photos, catalog);
    if (kept.empty()) return std::nullopt;
    if (kept.size() == 1) {
        LocalTracks out;
        out.scene_id = scene_id;
        std::uint32_t track = 0;
        for (const std::size_t position : kept.front().positions)
            out.faces_of_track.emplace(track++, std::vector<Uuid>{catalog[position].face_id});
        return out;
    }
    SceneTracker tracker(config, catalog);
    for (const auto& photo : kept) tracker.process(photo);
    return std::move(tracker).finish(scene_id);
}

}  // namespace tavo::people
