#pragma once
// Faces and tracks for the tests of identity prototypes and global matching: faces that
// pass every prototype limit unless a test changes one, embeddings built along axes so
// that similarities are known exactly, and tracks made through the catalog as the
// identification run makes them.

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "people/face_catalog.hpp"

namespace tavo::people::testing {

constexpr std::size_t kDim = 512;

// Face n is face_id(n), photo n photo_id(n).
inline Uuid numbered(std::uint8_t kind, int n) {
    Uuid::Bytes bytes{};
    bytes[0] = kind;
    for (int i = 0; i < 4; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(bytes);
}
inline Uuid face_id(int n) { return numbered(0, n); }
inline Uuid photo_id(int n) { return numbered(1, n); }

inline int number_of(const Uuid& id) {
    int n = 0;
    for (int i = 12; i < 16; ++i) n = (n << 8) | id.bytes()[i];
    return n;
}

// The sum of weight x (unit vector along axis), in `dim` values.
inline std::vector<float> along(std::initializer_list<std::pair<std::size_t, float>> parts,
                                std::size_t dim = kDim) {
    std::vector<float> v(dim, 0.0f);
    for (const auto& [axis, weight] : parts) v[axis] += weight;
    return v;
}

inline std::vector<float> axis(std::size_t a) { return along({{a, 1.0f}}); }

// A unit vector whose dot product with axis `a` is `similarity`, the rest along `other`.
inline std::vector<float> at_similarity(std::size_t a, float similarity, std::size_t other) {
    return along({{a, similarity}, {other, std::sqrt(1.0f - similarity * similarity)}});
}

// A face on `photo` that passes every limit of the default configuration.
inline FaceObservation good_face(int face, int photo, std::vector<float> embedding,
                                 AlignmentClass alignment = AlignmentClass::Frontal) {
    FaceObservation o;
    o.face_id = face_id(face);
    o.asset_id = photo_id(photo);
    o.embedding = std::move(embedding);
    o.objness = 0.95f;
    o.main_subject = 0.95f;
    o.focus_score = 50.0f;
    o.area_px = 5000;
    o.aspect_ratio = 1.2f;
    o.not_in_view = 0.0f;
    o.width = 0.1f;
    o.height = 0.12f;
    o.alignment_class = alignment;
    return o;
}

// Faces added one by one, then a catalog of them and tracks of their numbers.
class FaceSet {
  public:
    FaceObservation& add(FaceObservation face) {
        faces_.push_back(std::move(face));
        return faces_.back();
    }
    // Faces numbered `first` .. `first` + count - 1 on photos `first_photo` ..., all with
    // `embedding`.
    void add_run(int first, int count, int first_photo, const std::vector<float>& embedding,
                 AlignmentClass alignment = AlignmentClass::Frontal) {
        for (int i = 0; i < count; ++i)
            add(good_face(first + i, first_photo + i, embedding, alignment));
    }

    [[nodiscard]] FaceCatalog catalog() const { return FaceCatalog(faces_); }

  private:
    std::vector<FaceObservation> faces_;
};

inline std::vector<Uuid> face_ids(std::initializer_list<int> numbers) {
    std::vector<Uuid> out;
    for (const int n : numbers) out.push_back(face_id(n));
    return out;
}

inline std::vector<Uuid> face_range(int first, int count) {
    std::vector<Uuid> out;
    for (int i = 0; i < count; ++i) out.push_back(face_id(first + i));
    return out;
}

inline std::vector<int> numbers_of(const std::vector<Uuid>& ids) {
    std::vector<int> out;
    for (const Uuid& id : ids) out.push_back(number_of(id));
    return out;
}

}  // namespace tavo::people::testing
