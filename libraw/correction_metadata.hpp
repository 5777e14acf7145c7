#pragma once
// The capture metadata of the images an edit correction learns from, read with LibRaw
// from each image's DNG copy in the corrections workspace.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"

namespace tavo::libraw {

// Workspace flag of a correction image: where its DNG lies; kSkip marks an item never used.
enum class CorrectionWorkspace : std::uint8_t { InferenceInputs = 0, TrainingData = 1, Skip = 2 };

// "<root>/corrections/{training-data|inference-inputs}/<uuid>.dng"
std::filesystem::path correction_dng_path(const std::filesystem::path& root, const base::Uuid& id,
                                          CorrectionWorkspace workspace);

// The metadata object of a DNG (keys in byte order), or nothing when LibRaw cannot open it.
std::optional<nlohmann::json> correction_raw_metadata(const std::filesystem::path& dng);

template <typename Identity>
struct CorrectionImage {
    base::Uuid id;
    Identity identity;  // carried through unchanged
    CorrectionWorkspace workspace = CorrectionWorkspace::InferenceInputs;
};

template <typename Identity>
struct CorrectionItem {
    Identity identity;
    std::filesystem::path dng_path;
    std::optional<nlohmann::json> metadata;
};

// Walks the correction images, keeping the selected ones, and reads each one's metadata.
template <typename Identity>
class CorrectionRawMetadata {
  public:
    CorrectionRawMetadata(std::vector<CorrectionImage<Identity>> images,
                          const std::vector<base::Uuid>& selection, std::filesystem::path root)
        : m_images(std::move(images)),
          m_selection(selection.begin(), selection.end()),
          m_root(std::move(root)) {}

    std::optional<CorrectionItem<Identity>> next() {
        while (m_next < m_images.size()) {
            CorrectionImage<Identity>& image = m_images[m_next++];
            if (image.workspace == CorrectionWorkspace::Skip || !m_selection.contains(image.id)) {
                continue;
            }
            auto path = correction_dng_path(m_root, image.id, image.workspace);
            auto metadata = correction_raw_metadata(path);
            return CorrectionItem<Identity>{std::move(image.identity), std::move(path),
                                            std::move(metadata)};
        }
        return std::nullopt;
    }

  private:
    std::vector<CorrectionImage<Identity>> m_images;
    std::unordered_set<base::Uuid> m_selection;
    std::filesystem::path m_root;
    std::size_t m_next = 0;
};

}  // namespace tavo::libraw
