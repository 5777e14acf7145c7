/*
 * Turns an upload document into a Document, from a gzip file or from plain JSON text. The bytes
 * come through a ByteSource, which hands over a string in memory or, as GzipSource, inflates the
 * file piece by piece. While the JSON reader pulls that text, DocumentHooks converts the elements
 * of "images" one at a time and puts them straight into the Document. The other root members are
 * read from the tree once parsing has ended, after an error held by the source has been given
 * precedence over the parser's own.
 */
#include "engine/upload/document.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "data/enum_codes.hpp"
#include "engine/upload/document_faces.hpp"
#include "engine/upload/document_metadata.hpp"
#include "engine/upload/json_fields.hpp"

namespace tavo::engine::upload {

using json::Fields;
using json::Node;
using json::Shape;

// Scans in text order, so if a key stands there twice the first one wins. The pointer leads into
// `extra` and is good only while that vector is left unchanged.
const json::Node* Document::find_extra(std::string_view key) const {
    for (const json::Member& m : extra) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

namespace {

// The text in pieces: the base reads a string in memory; streams override `refill`.
class ByteSource : public base::json::TextSource {
  public:
    explicit ByteSource(std::string_view text) : data_(text.data()), size_(text.size()) {}
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // Appends the next piece to `buffer`; false at the end of the stream or on a failure.
    bool more(std::string& buffer) override {
        // With text in memory, the first call hands over the whole string, and the second finds
        // pos_ == size_, gets false from the base `refill` and ends. An empty string ends on the
        // first call. `ended_` stays set, so a stream that has ended or failed is not asked again.
        if (pos_ >= size_) {
            if (ended_) return false;
            pos_ = 0;
            size_ = 0;
            if (!refill() || size_ == 0) {
                ended_ = true;
                return false;
            }
        }
        buffer.append(data_ + pos_, size_ - pos_);
        pos_ = size_;
        return true;
    }
    // A failure of the underlying stream; the reader then sees the end of the text.
    [[nodiscard]] const std::optional<base::Error>& error() const { return error_; }

  protected:
    ByteSource() = default;
    // Points data_/size_ at the next bytes; false at the end of the stream or on a
    // failure (then error_ is set).
    virtual bool refill() { return false; }

    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    std::optional<base::Error> error_;

  private:
    bool ended_ = false;
};

// ---- scenes -------------------------------------------------------------------------

base::Result<data::DistillFilter> read_distill_filter(const Node& v) {
    if (v.type != Node::Type::String) return json::invalid_type(v, "a string");
    auto filter = data::distill_filter_from_text(v.text);
    // Only the message of the lookup error is kept; it is built anew with the position where the
    // value ends.
    if (!filter) return json::error_at(filter.error().message(), v.end_at);
    return *filter;
}

// A member given by name: a string, or an object whose one key is the name with null as
// its value.
template <typename E, int Count>
base::Result<E> read_variant(const Node& v, std::string_view enum_name) {
    // `Count` has to equal the number of enumerators, which must run from 0 without gaps: the
    // index of a name in this array is cast straight back to the enum value. With too small a
    // count, the last names would be refused as unknown.
    std::array<std::string_view, Count> names{};
    for (int i = 0; i < Count; ++i) names[i] = data::to_text(static_cast<E>(i));
    const std::string* name = nullptr;
    if (v.type == Node::Type::String) {
        name = &v.text;
    } else if (v.type == Node::Type::Object && v.members.size() == 1 &&
               v.members.front().value.is_null()) {
        name = &v.members.front().key;
    } else {
        return json::invalid_type(v, fmt::format("enum {}", enum_name));
    }
    for (int i = 0; i < Count; ++i) {
        if (names[i] == *name) return static_cast<E>(i);
    }
    return json::unknown_variant(*name, names, v.end_at);
}

base::Result<DocumentScene> read_scene(const Node& v) {
    TAVO_TRY(auto f, Fields::of(v, "Scene",
                                {"asset_id", "scene_id", "distill_result", "distill_rank",
                                 "focus_score_calculation", "focus_score", "context_type",
                                 "image_assessment_score_red", "image_assessment_score_grey",
                                 "relative_sharpness_score", "scene_ranking_score", "orientation"},
                                Shape::object_or_array));
    DocumentScene out;
    // `s` refers into `out`, so the fields below fill the result in place; the document's own
    // asset_id goes beside the scene record, not into it.
    data::Scene& s = out.scene;
    TAVO_TRY(out.asset_id, f.optional("asset_id", json::read_uuid));
    TAVO_TRY(s.scene_id, f.required("scene_id", json::read_i32));
    TAVO_TRY(s.distill_result, f.required("distill_result", read_distill_filter));
    TAVO_TRY(s.distill_rank, f.optional("distill_rank", json::read_i32));
    TAVO_TRY(s.focus_score_calculation, f.required("focus_score_calculation", [](const Node& x) {
        return read_variant<data::FocusScoreCalculation, 5>(x, "FocusScoreCalculation");
    }));
    TAVO_TRY(s.focus_score, f.optional("focus_score", json::read_f32));
    TAVO_TRY(s.context_type, f.required("context_type", [](const Node& x) {
        return read_variant<data::ContextType, 4>(x, "ContextType");
    }));
    TAVO_TRY(s.image_assessment_score_red,
             f.optional("image_assessment_score_red", json::read_f32));
    TAVO_TRY(s.image_assessment_score_grey,
             f.optional("image_assessment_score_grey", json::read_f32));
    TAVO_TRY(s.relative_sharpness_score, f.optional("relative_sharpness_score", json::read_f32));
    TAVO_TRY(s.scene_ranking_score, f.optional("scene_ranking_score", json::read_f32));
    TAVO_TRY(s.orientation, f.optional("orientation", json::read_string));
    return out;
}

base::Result<SaliencySharpness> read_saliency(const Node& v) {
    TAVO_TRY(auto f, Fields::of(v, "SaliencySharpness",
                                {"sobel_score", "laplacian_global", "gradient_coherence"},
                                Shape::object_or_array));
    SaliencySharpness s;
    TAVO_TRY(s.sobel_score, f.required("sobel_score", json::read_f32));
    TAVO_TRY(s.laplacian_global, f.required("laplacian_global", json::read_f32));
    TAVO_TRY(s.gradient_coherence, f.required("gradient_coherence", json::read_f32));
    return s;
}

base::Result<DocumentImage> read_image(const Node& v) {
    TAVO_TRY(auto f, Fields::of(v, "Image", {"id", "scene", "meta", "faces", "saliency_sharpness"},
                                Shape::object_or_array));
    DocumentImage image;
    // The fields are read in this order, not in text order, and the first failure ends the image.
    // With both a bad "meta" and a bad "faces", the error is about "meta", wherever the two stand
    // in the text.
    TAVO_TRY(image.id, f.required("id", json::read_string));
    TAVO_TRY(image.scene, f.optional("scene", read_scene));
    TAVO_TRY(image.meta, f.required("meta", read_metadata));
    TAVO_TRY(image.faces, f.required("faces", read_face_entries));
    TAVO_TRY(image.saliency_sharpness, f.optional("saliency_sharpness", read_saliency));
    return image;
}

// ---- the root -----------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kRootFields = {
    "project_id", "tavo_ai_version", "select_version", "format_version", "user_id", "images"};

// Reads the images as they arrive and refuses a repeated root field at once, before its
// value (a second "images" array) is read.
class DocumentHooks final : public base::json::TreeHooks {
  public:
    explicit DocumentHooks(Document& doc) : doc_(doc) {}

    base::Result<void> root_key(const std::string& key, json::Position key_end_at) override {
        auto it = std::find(kRootFields.begin(), kRootFields.end(), key);
        // Unknown keys pass without being noted in `seen_`, so a repeat of one is not refused
        // here; they end up in `Document::extra`.
        if (it == kRootFields.end()) return {};
        auto& seen = seen_[static_cast<std::size_t>(it - kRootFields.begin())];
        if (seen) return json::duplicate_field(key, key_end_at);
        seen = true;
        return {};
    }
    bool streams(const std::string& key) override { return key == "images"; }
    base::Result<void> element(Node&& value) override {
        // Called once per element of "images" during the parse. A failure here goes back to the
        // reader as the hook's result; the images collected so far are dropped with the Document,
        // as `read_document` then returns an error.
        TAVO_TRY(auto image, read_image(value));
        doc_.images.push_back(std::move(image));
        return {};
    }

  private:
    Document& doc_;
    std::array<bool, kRootFields.size()> seen_{};
};

base::Result<Document> read_document(ByteSource& source) {
    Document doc;
    DocumentHooks hooks(doc);
    auto tree = base::json::read_tree(source, json::kDocumentRules, &hooks);
    // A failure of the stream underneath explains whatever the reader saw after it.
    if (source.error()) return *source.error();
    if (!tree) return std::move(tree).error();
    const Node root = std::move(tree).value();
    if (!root.is_object()) return json::invalid_type(root, "struct Document");

    auto f = Fields::of(
        root, "Document",
        {"project_id", "tavo_ai_version", "select_version", "format_version", "user_id", "images"});
    if (!f) return std::move(f).error();
    TAVO_TRY(doc.project_id, f->required("project_id", json::read_string));
    TAVO_TRY(doc.tavo_ai_version, f->required("tavo_ai_version", json::read_string));
    TAVO_TRY(doc.select_version, f->required("select_version", json::read_string));
    TAVO_TRY(doc.format_version, f->required("format_version", json::read_string));
    TAVO_TRY(doc.user_id, f->required("user_id", json::read_string));
    // Looked up with `find` rather than `required`, because there is nothing left to convert: the
    // node only shows that the key was present and held an array. An empty array is accepted and
    // leaves `doc.images` empty.
    const Node* images = f->find("images");
    if (images == nullptr) return json::missing_field("images", f->end());
    // Streamed elements were read already; anything but an array is refused here.
    if (!images->is_array()) return json::invalid_type(*images, "a sequence");
    // The members are copied, since `others` gives pointers into `root`, which is gone when this
    // function returns.
    for (const json::Member* m : f->others()) doc.extra.push_back(*m);
    return doc;
}

// ---- gzip ---------------------------------------------------------------------------

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kInflateBuffer = 32 * 1024;

// The decompressed bytes of one gzip member, read from the file in small pieces.
class GzipSource final : public ByteSource {
  public:
    GzipSource(std::FILE* file, std::uint64_t max_bytes) : file_(file), max_bytes_(max_bytes) {
        // MAX_WBITS (15) sets the largest window, and the added 16 tells zlib to accept a gzip
        // header only, so a raw deflate or zlib stream fails in `refill`. If the start itself
        // fails, the error waits in `error_` and the first `refill` returns false.
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
            error_ = base::Error("invalid gzip stream: cannot start decompression");
            failed_ = true;
        } else {
            initialised_ = true;
        }
    }
    ~GzipSource() override {
        if (initialised_) inflateEnd(&z_);
    }

  protected:
    bool refill() override {
        if (failed_ || finished_) return false;
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
        // Runs until at least one byte has come out, as a round may consume input, such as the
        // gzip header, without giving any output. Returning early with 0 bytes would look like the
        // end of the stream to `more`.
        while (z_.avail_out == out_.size()) {
            if (z_.avail_in == 0) {
                const std::size_t n = std::fread(in_.data(), 1, in_.size(), file_);
                // The end of the file before Z_STREAM_END means that part of the member is absent;
                // an empty file ends here too.
                if (n == 0) {
                    if (std::ferror(file_) != 0) {
                        return fail("read error");
                    }
                    return fail("truncated gzip stream");
                }
                z_.next_in = in_.data();
                z_.avail_in = static_cast<uInt>(n);
            }
            const int rc = inflate(&z_, Z_NO_FLUSH);
            // zlib reports this only after the checksum and length in the gzip trailer have
            // matched. Bytes already inflated in this call are still handed on, and the next call
            // returns false because of `finished_`. Whatever follows the first member in the file
            // is not decoded.
            if (rc == Z_STREAM_END) {
                finished_ = true;
                break;
            }
            // Z_BUF_ERROR only says that no progress was possible with the present buffers, so the
            // loop goes on and reads more input.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return fail(z_.msg != nullptr ? z_.msg : "corrupt data");
            }
        }
        // The piece lies in `out_`, which the next refill overwrites; `more` copies it into the
        // reader's buffer before that.
        data_ = reinterpret_cast<const char*>(out_.data());
        size_ = out_.size() - z_.avail_out;
        inflated_ += size_;
        // The total is checked after each piece, so at most one output buffer (32 KiB) is inflated
        // beyond the limit, and that piece is withheld. A document of exactly `max_bytes` still
        // passes; one byte more fails.
        if (inflated_ > max_bytes_) {
            failed_ = true;
            error_ = base::Error("upload document exceeds 2 GiB when decompressed");
            size_ = 0;
            return false;
        }
        return size_ > 0;
    }

  private:
    bool fail(std::string_view why) {
        failed_ = true;
        error_ = base::Error(fmt::format("invalid gzip stream: {}", why));
        return false;
    }

    // Borrowed from the DocumentFile, which closes it; it has to stay open as long as this source
    // is read.
    std::FILE* file_;
    std::uint64_t max_bytes_;
    std::uint64_t inflated_ = 0;
    // Zeroed because inflateInit2 looks at the allocator and input fields: null allocators select
    // zlib's own, and avail_in == 0 makes the first `refill` read from the file. Unused input
    // stays here between refills.
    z_stream z_{};
    bool initialised_ = false;
    bool failed_ = false;
    bool finished_ = false;
    std::array<unsigned char, kReadBuffer> in_{};
    std::array<unsigned char, kInflateBuffer> out_{};
};

}  // namespace

base::Result<DocumentFile> DocumentFile::open(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return base::Error(std::strerror(errno))
            .context(fmt::format("Failed to open '{}'", path.string()));
    }
    return DocumentFile(file);
}

DocumentFile::~DocumentFile() {
    // Null after a move; fclose must not be given a null pointer.
    if (file_ != nullptr) std::fclose(file_);
}

// Hands over the ownership of the handle; without the reset below, both objects would close the
// same file.
DocumentFile::DocumentFile(DocumentFile&& other) noexcept : file_(other.file_) {
    other.file_ = nullptr;
}

// Reading starts at the file's current position and nothing rewinds it, so an opened DocumentFile
// yields its document once; open the path again for another read.
base::Result<Document> DocumentFile::read(std::uint64_t max_bytes) {
    // The buffers are large; they live on the heap.
    auto source = std::make_unique<GzipSource>(file_, max_bytes);
    return read_document(*source);
}

base::Result<Document> read_document_file(const std::filesystem::path& path) {
    TAVO_TRY(auto file, DocumentFile::open(path));
    return file.read();
}

base::Result<Document> read_document_text(std::string_view json_text) {
    // The source only views `json_text`, which has to outlive this call. No size limit applies on
    // this path, since `max_bytes` belongs to the gzip source.
    ByteSource source(json_text);
    return read_document(source);
}

}  // namespace tavo::engine::upload
