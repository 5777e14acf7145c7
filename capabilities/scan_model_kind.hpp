#pragma once
// The scan models whose use is gated by flags and capabilities, in the order the scan
// engine asks about them.

#include <array>
#include <cstdint>
#include <string_view>

namespace tavo::capabilities {

enum class ScanModelKind : std::uint8_t {
    SemanticTags = 0,
    SemanticEmbedding = 1,
    Dinov3Eye = 2,
    Dinov3Mouth = 3,
    ConvnextFusion = 4,
};

inline constexpr std::array<ScanModelKind, 5> kScanModelKinds = {
    ScanModelKind::SemanticTags, ScanModelKind::SemanticEmbedding, ScanModelKind::Dinov3Eye,
    ScanModelKind::Dinov3Mouth, ScanModelKind::ConvnextFusion};

constexpr std::string_view scan_model_name(ScanModelKind kind) {
    switch (kind) {
        case ScanModelKind::SemanticTags:
            return "semantic_tags";
        case ScanModelKind::SemanticEmbedding:
            return "semantic_embedding";
        case ScanModelKind::Dinov3Eye:
            return "dinov3_eye";
        case ScanModelKind::Dinov3Mouth:
            return "dinov3_mouth";
        case ScanModelKind::ConvnextFusion:
            return "convnext_fusion";
    }
    return "";
}

}  // namespace tavo::capabilities
