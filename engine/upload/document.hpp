#pragma once
// The upload document: one gzip-compressed JSON object describing a whole project's
// analysis results, image by image. A project package carries one (its "*.v3.gz" file);
// the project rebuild reads it back into a project database.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "data/metadata.hpp"
#include "data/scene.hpp"
#include "engine/upload/json_fields.hpp"

namespace tavo::engine::upload {

// Sharpness measured over the photo's salient region.
struct SaliencySharpness {
    float sobel_score = 0;
    float laplacian_global = 0;
    float gradient_coherence = 0;
    friend bool operator==(const SaliencySharpness&, const SaliencySharpness&) = default;
};

// The scene record of one image as the document carries it. `asset_id` is none unless
// the producer wrote it; the rebuild files the row under the image's id.
struct DocumentScene {
    std::optional<base::Uuid> asset_id;
    data::Scene scene;  // its asset_id is left nil by the reader
};

struct DocumentImage {
    std::string id;  // the text as written; the rebuild parses it as a UUID
    std::optional<DocumentScene> scene;
    data::Metadata meta;  // its asset_id is left nil by the reader
    std::vector<data::FaceUploadElement> faces;
    std::optional<SaliencySharpness> saliency_sharpness;
};

struct Document {
    std::string project_id;
    std::string tavo_ai_version;
    std::string select_version;
    std::string format_version;
    std::string user_id;
    std::vector<DocumentImage> images;
    // Every other root member in text order ("name" holds the project's display name
    // when it is a string).
    std::vector<json::Member> extra;

    // The extra root entry `key`, or nullptr.
    [[nodiscard]] const json::Node* find_extra(std::string_view key) const;
};

// The most a document may hold once decompressed: a package is outside input, and a
// small file that inflates without end must not take the machine's memory.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{2} << 30;

// A document's gzip file, open for reading.
class DocumentFile {
  public:
    // "Failed to open '{}'" (the path) with the system's reason.
    static base::Result<DocumentFile> open(const std::filesystem::path& path);
    ~DocumentFile();
    DocumentFile(DocumentFile&& other) noexcept;
    DocumentFile& operator=(DocumentFile&&) = delete;
    DocumentFile(const DocumentFile&) = delete;

    // Decompresses and parses the document as a stream (the file is read 8 KiB at a time
    // and inflated 32 KiB at a time; only the records are kept). Errors: a gzip error
    // ("invalid gzip stream: {}"), "upload document exceeds 2 GiB when decompressed" once
    // more than `max_bytes` came out, or a parse error with its line and column.
    base::Result<Document> read(std::uint64_t max_bytes = kMaxDocumentBytes);

  private:
    explicit DocumentFile(std::FILE* file) : file_(file) {}
    std::FILE* file_ = nullptr;
};

// DocumentFile::open, then read.
base::Result<Document> read_document_file(const std::filesystem::path& path);

// The same from the uncompressed JSON text (a gzip stream's content).
base::Result<Document> read_document_text(std::string_view json_text);

}  // namespace tavo::engine::upload
