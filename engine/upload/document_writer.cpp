/*
 * Writes an upload document as JSON text and stores it gzip-compressed in a file.
 * gzip_ml_upload_metadata opens the file, has write_document_text build the whole text in memory,
 * passes that to deflate_into and removes the file if a step fails. Extra members take a separate
 * path: extra_members converts an nlohmann value into json::Node trees through tree_of, and
 * write_document_text prints such trees with write_value after its own keys. Both directions spell
 * fractions with double_text, so a number keeps its kind on the way.
 */
#include "engine/upload/document_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/private_files.hpp"
#include "data/json_text.hpp"
#include "engine/upload/bundle.hpp"

namespace tavo::engine::upload {

namespace {

using data::JsonTextWriter;

// Must name each key that write_document_text writes itself; one left out here could appear twice
// in the object if an extra used it.
constexpr std::array<std::string_view, 6> kFixedKeys = {
    "project_id", "tavo_ai_version", "select_version", "format_version", "user_id", "images"};

bool finite(const SaliencySharpness& s) {
    return std::isfinite(s.sobel_score) && std::isfinite(s.laplacian_global) &&
           std::isfinite(s.gradient_coherence);
}

// An unset value leaves out the key as well, rather than writing a null.
void write_optional_f32(JsonTextWriter& w, std::string_view key, const std::optional<float>& v) {
    if (v) w.key(key).f32(*v);
}

// The order of the calls is the order of the keys in the text.
void write_scene(JsonTextWriter& w, const data::Scene& s) {
    w.begin_object();
    w.key("scene_id").integer(s.scene_id);
    w.key("distill_result").string(data::to_text(s.distill_result));
    if (s.distill_rank) w.key("distill_rank").integer(*s.distill_rank);
    w.key("focus_score_calculation").string(data::to_text(s.focus_score_calculation));
    write_optional_f32(w, "focus_score", s.focus_score);
    w.key("context_type").string(data::to_text(s.context_type));
    write_optional_f32(w, "image_assessment_score_red", s.image_assessment_score_red);
    write_optional_f32(w, "image_assessment_score_grey", s.image_assessment_score_grey);
    write_optional_f32(w, "relative_sharpness_score", s.relative_sharpness_score);
    write_optional_f32(w, "scene_ranking_score", s.scene_ranking_score);
    if (s.orientation) w.key("orientation").string(*s.orientation);
    w.end_object();
}

void write_image(JsonTextWriter& w, const DocumentImage& image) {
    w.begin_object();
    w.key("id").string(image.id);
    // The key is already written, so both branches must supply exactly one value; a missing scene
    // is an explicit null.
    w.key("scene");
    if (image.scene) {
        write_scene(w, image.scene->scene);
    } else {
        w.null();
    }
    // The record arrives as finished JSON text, so it goes in raw; string() would turn it into one
    // quoted string.
    w.key("meta").raw(image.meta.serialize());
    w.key("faces").begin_array();
    for (const data::FaceUploadElement& face : image.faces) face.write(w);
    w.end_array();
    // A sharpness with a value that is not finite would be written with a null inside,
    // which the reader refuses; it is left out as if it had not been measured.
    if (image.saliency_sharpness && finite(*image.saliency_sharpness)) {
        const SaliencySharpness& s = *image.saliency_sharpness;
        w.key("saliency_sharpness").begin_object();
        w.key("sobel_score").f32(s.sobel_score);
        w.key("laplacian_global").f32(s.laplacian_global);
        w.key("gradient_coherence").f32(s.gradient_coherence);
        w.end_object();
    }
    w.end_object();
}

// A double in its shortest form, marked as a fraction (".0") so that it reads back as the
// same kind of number.
std::string double_text(double d) {
    // The shortest form of a double needs at most 24 characters, so the conversion cannot run out
    // of room and its error code is not looked at.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string text(buf, r.ptr);
    // 1000.0 converts to "1000" and becomes "1000.0", while "1e+300" and "1.5" stay as they are.
    // The argument must be finite: "inf" would become "inf.0", which is why both callers test
    // first.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Calls itself for nested values, so the stack grows with the depth of the tree. Members are
// written in stored order; only the top level of the extras is sorted, by write_document_text.
void write_value(JsonTextWriter& w, const json::Node& v) {
    switch (v.type) {
        case json::Node::Type::Null:
            w.null();
            break;
        case json::Node::Type::Bool:
            w.boolean(v.boolean);
            break;
        case json::Node::Type::Number: {
            // Written as the reader holds it, not as the producer spelt it: "1e3" is 1000.0.
            const base::json::NumberValue n = base::json::number_of(v);
            switch (n.kind) {
                case base::json::NumberValue::Kind::Signed:
                    w.integer(n.i);
                    break;
                case base::json::NumberValue::Kind::Unsigned:
                    // Passed on as ready digits, so a value above the signed 64-bit maximum, such
                    // as 18446744073709551615, is written in full.
                    w.raw(std::to_string(n.u));
                    break;
                default:
                    // JSON has no spelling for infinity or NaN, so null takes their place.
                    if (std::isfinite(n.d)) {
                        w.raw(double_text(n.d));
                    } else {
                        w.null();
                    }
                    break;
            }
            break;
        }
        case json::Node::Type::String:
            w.string(v.text);
            break;
        case json::Node::Type::Array:
            w.begin_array();
            for (const json::Node& item : v.items) write_value(w, item);
            w.end_array();
            break;
        case json::Node::Type::Object:
            w.begin_object();
            for (const json::Member& m : v.members) {
                w.key(m.key);
                write_value(w, m.value);
            }
            w.end_object();
            break;
    }
}

// A node holds a number as text, so numbers are spelt out here and interpreted again by
// write_value. The ".0" from double_text matters for that: 2.0 kept as "2" would come back as an
// integer.
json::Node tree_of(const nlohmann::json& j) {
    json::Node v;
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::binary:  // no JSON text has one
            // Leaves the node as constructed, which stands for null.
            break;
        case nlohmann::json::value_t::boolean:
            v.type = json::Node::Type::Bool;
            v.boolean = j.get<bool>();
            break;
        case nlohmann::json::value_t::number_integer:
            v.type = json::Node::Type::Number;
            v.text = std::to_string(j.get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            v.type = json::Node::Type::Number;
            // Read as unsigned, since the upper half of the range would not fit the signed type
            // used above.
            v.text = std::to_string(j.get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float: {
            // A number the writer would write as null (not finite) is held as null.
            const double d = j.get<double>();
            if (std::isfinite(d)) {
                v.type = json::Node::Type::Number;
                v.text = double_text(d);
            }
            break;
        }
        case nlohmann::json::value_t::string:
            v.type = json::Node::Type::String;
            v.text = j.get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            v.type = json::Node::Type::Array;
            for (const auto& item : j) v.items.push_back(tree_of(item));
            break;
        case nlohmann::json::value_t::object:
            v.type = json::Node::Type::Object;
            for (const auto& [key, value] : j.items()) {
                // The reference stays valid during the nested call, because that call fills a node
                // of its own and does not grow this vector.
                json::Member& m = v.members.emplace_back();
                m.key = key;
                m.value = tree_of(value);
            }
            break;
    }
    return v;
}

// What an extra value that is no object is, as the flattening error names it.
std::string_view kind_name(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::boolean:
            return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "an integer";
        case nlohmann::json::value_t::number_float:
            return "a float";
        case nlohmann::json::value_t::string:
            return "a string";
        default:
            return "a sequence";
    }
}

// Takes the error number as an argument so that a caller can save errno before cleanup calls
// change it.
std::string system_error_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Compresses `text` into the open file `fd` as one gzip member.
base::Result<void> deflate_into(int fd, std::string_view text) {
    z_stream z{};
    // 15 is zlib's largest window, and adding 16 selects the gzip header and trailer instead of
    // the zlib ones.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return base::Error("cannot start compression")
            .context("Couldn't write metadata to gzip archive");
    }
    std::array<unsigned char, 64 * 1024> out{};
    // Set only once: deflate moves next_in forward itself, so later rounds just raise avail_in.
    // The const_cast serves the field's type; deflate only reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    std::size_t left = text.size();
    int rc = Z_OK;
    bool finishing = false;
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0 && left > 0) {
            // avail_in is narrower than size_t on 64-bit systems, so input is handed over in
            // pieces of at most 1 GiB; a 3 GiB text takes three.
            const std::size_t chunk = std::min<std::size_t>(left, 1u << 30);
            z.avail_in = static_cast<uInt>(chunk);
            left -= chunk;
        }
        // True once the last piece has been handed over, and it stays true, as zlib requires
        // Z_FINISH on each call after the first one. An empty text starts out finishing and still
        // gives a valid, empty gzip member.
        finishing = left == 0;
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, finishing ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t produced = out.size() - z.avail_out;
        // write may accept fewer bytes than offered, so it is repeated until the whole buffer is
        // out; the next deflate call overwrites it.
        for (std::size_t done = 0; done < produced;) {
            const ssize_t n = ::write(fd, out.data() + done, produced - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Saved before deflateEnd, which may change errno.
                const int err = errno;
                deflateEnd(&z);
                const char* what = finishing ? "Couldn't finalize gzip archive"
                                             : "Couldn't write metadata to gzip archive";
                return base::Error(system_error_text(err)).context(what);
            }
            done += static_cast<std::size_t>(n);
        }
        // Z_BUF_ERROR only means that no progress was possible in this call; the next round offers
        // a fresh output buffer.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            deflateEnd(&z);
            return base::Error(z.msg != nullptr ? z.msg : "compression failed")
                .context("Couldn't write metadata to gzip archive");
        }
    }
    deflateEnd(&z);
    return base::ok();
}

}  // namespace

std::string write_document_text(const Document& document) {
    JsonTextWriter w;
    w.begin_object();
    w.key("project_id").string(document.project_id);
    w.key("tavo_ai_version").string(document.tavo_ai_version);
    w.key("select_version").string(document.select_version);
    w.key("format_version").string(document.format_version);
    w.key("user_id").string(document.user_id);
    w.key("images").begin_array();
    for (const DocumentImage& image : document.images) write_image(w, image);
    w.end_array();

    // Pointers are sorted instead of members, which spares copying whole trees; they stay valid
    // because `document` is not changed here.
    std::vector<const json::Member*> extra;
    extra.reserve(document.extra.size());
    for (const json::Member& m : document.extra) {
        if (std::find(kFixedKeys.begin(), kFixedKeys.end(), m.key) != kFixedKeys.end()) {
            TAVO_WARN(kBundleTarget, "Dropping upload document extra `{}`: it names a fixed key",
                      m.key);
            continue;
        }
        extra.push_back(&m);
    }
    // Byte order of the keys; entries with equal keys keep their order.
    std::stable_sort(extra.begin(), extra.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    for (const json::Member* m : extra) {
        w.key(m->key);
        write_value(w, m->value);
    }
    w.end_object();
    return w.take();
}

base::Result<std::vector<json::Member>> extra_members(const nlohmann::json& extra) {
    // Null means that there are no extras and is no error. An array such as [1] fails with "got a
    // sequence".
    if (extra.is_null()) return std::vector<json::Member>{};
    if (!extra.is_object()) {
        return base::Error(
            fmt::format("can only flatten structs and maps (got {})", kind_name(extra)));
    }
    // The members are moved out of the temporary tree before it goes away. Names that clash with
    // fixed keys are still among them; write_document_text drops those.
    return std::move(tree_of(extra).members);
}

base::Result<void> gzip_ml_upload_metadata(const std::filesystem::path& path,
                                           const Document& document) {
    // O_TRUNC empties a file that is already there, and the mode counts only when this call
    // creates the file.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kPrivateFileMode);
    // Returns ahead of the cleanup below, so a file that could not be opened is not removed.
    if (fd < 0) {
        return base::Error(system_error_text(errno))
            .context("Couldn't create new archive for metadata upload");
    }
    const std::string text = write_document_text(document);
    base::Result<void> written = deflate_into(fd, text);
    // The result of close counts, because some file systems report a failed write only then. The
    // short-circuit and the branch below it make sure the descriptor is closed exactly once,
    // whether or not writing succeeded.
    if (written.ok() && ::close(fd) != 0) {
        written = base::Error(system_error_text(errno)).context("Couldn't finalize gzip archive");
    } else if (!written.ok()) {
        ::close(fd);
    }
    // A partly written archive must not remain. A failure to remove it is ignored, so that the
    // caller gets the error that caused it.
    if (!written.ok()) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return written;
}

}  // namespace tavo::engine::upload
