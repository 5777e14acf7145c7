/*
 * Reads the manifest from disk, checks its JSON field by field, and returns a Manifest only when
 * the whole document is valid and names the platform the caller expects. Manifest::load runs the
 * steps in order (read the bytes, parse them, compare the platform), and the first failure ends
 * the chain with its error. Inside the parser the small helpers build on each other: one finds a
 * key, one adds the string check, one assembles a component. Each takes a `where` prefix or an
 * index so that the message names the faulty spot. Nothing is kept between calls.
 */
#include "ml/model_delivery/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"

namespace tavo::ml::model_delivery {

using nlohmann::json;

// For ENOENT in the generic category this reads "No such file or directory (os error 2)".
base::Error os_error(const std::error_code& ec) {
    return base::Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

namespace {

// A manifest lists a few dozen components; anything near this is no manifest.
constexpr std::size_t kMaxManifestBytes = 4u << 20;

// The article is part of each name so that it fits straight after "found". nlohmann's parser
// stores an integer written without a minus sign as unsigned, which leaves number_integer for
// those written with one.
std::string_view type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::number_integer:
            return "a negative integer";
        case json::value_t::number_unsigned:
            return "an unsigned integer";
        case json::value_t::number_float:
            return "a floating-point number";
        case json::value_t::string:
            return "a string";
        case json::value_t::array:
            return "an array";
        case json::value_t::object:
            return "an object";
        default:
            return "an unknown value";
    }
}

// The pointer leads into `object` and is valid only while that document lives unchanged; it spares
// a copy of the components array. A key whose value is null counts as present and is left to the
// caller's type check.
base::Result<const json*> member(const json& object, std::string_view where, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) return base::Error::format("{}: missing field `{}`", where, key);
    return &*it;
}

// Returns a copy, so the result outlives the document. An empty string passes, while null is
// refused with "found null".
base::Result<std::string> string_member(const json& object, std::string_view where,
                                        std::string_view key) {
    TAVO_TRY(const json* value, member(object, where, key));
    if (!value->is_string()) {
        return base::Error::format("{}: field `{}` must be a string, found {}", where, key,
                                   type_name(*value));
    }
    return value->get<std::string>();
}

base::Result<Component> parse_component(const json& value, std::size_t index) {
    // The index counts from zero: a second entry without a size reports "components[1]: missing
    // field `size`".
    const std::string where = fmt::format("components[{}]", index);
    if (!value.is_object()) {
        return base::Error::format("{}: expected an object, found {}", where, type_name(value));
    }
    Component c;
    TAVO_TRY(c.id, string_member(value, where, "id"));
    TAVO_TRY(c.path, string_member(value, where, "path"));
    TAVO_TRY(c.sha256, string_member(value, where, "sha256"));
    TAVO_TRY(const json* size, member(value, where, "size"));
    // Only a plain non-negative integer fits: nlohmann reads "1e3" and "1.5" as floats,
    // and a number beyond 64 bits as a float too.
    if (!size->is_number_unsigned()) {
        return base::Error::format("{}: field `size` must be an unsigned 64-bit integer, found {}",
                                   where, type_name(*size));
    }
    c.size = size->get<std::uint64_t>();
    return c;
}

}  // namespace

// Reads until `read` reports the end instead of asking for the size first, so a file that grows or
// shrinks meanwhile still gives the bytes actually read. `error_number` is written only on
// failure.
base::Result<std::string> read_whole_file(const std::filesystem::path& path, int* error_number) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error_number != nullptr) *error_number = errno;
        return os_error(std::error_code(errno, std::generic_category()));
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
            // A signal arrived before any byte was read; nothing is lost, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            // Taken before the close below, which may overwrite errno.
            const std::error_code ec(errno, std::generic_category());
            if (error_number != nullptr) *error_number = errno;
            ::close(fd);
            return os_error(ec);
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

base::Result<Manifest> parse_manifest(std::string_view text) {
    // The byte limit goes to the reader, and its error is passed up as it is; load adds the file's
    // path.
    TAVO_TRY(const json doc, base::json::read_fields(text, {kMaxManifestBytes}));
    if (!doc.is_object()) {
        return base::Error::format("manifest: expected an object, found {}", type_name(doc));
    }
    Manifest m;
    TAVO_TRY(m.version, string_member(doc, "manifest", "version"));
    TAVO_TRY(m.platform, string_member(doc, "manifest", "platform"));
    TAVO_TRY(const json* components, member(doc, "manifest", "components"));
    if (!components->is_array()) {
        return base::Error::format("manifest: field `components` must be an array, found {}",
                                   type_name(*components));
    }
    m.components.reserve(components->size());
    // One bad component refuses the whole manifest, so callers never see a partial list. An empty
    // array is valid and gives no components.
    for (std::size_t i = 0; i < components->size(); ++i) {
        TAVO_TRY(Component c, parse_component((*components)[i], i));
        m.components.push_back(std::move(c));
    }
    return m;
}

base::Result<Manifest> Manifest::load(const std::filesystem::path& path,
                                      std::string_view expected_platform) {
    auto text = read_whole_file(path);
    if (!text.ok()) {
        return std::move(text).error().context(
            fmt::format("Failed to read manifest at {}", path.string()));
    }
    auto parsed = parse_manifest(*text);
    if (!parsed.ok()) {
        return std::move(parsed).error().context(
            fmt::format("Failed to parse manifest at {}", path.string()));
    }
    // An exact comparison, letter case included, made only once the document has parsed: a
    // malformed manifest is reported as a parse failure, not as a mismatch.
    if (parsed->platform != expected_platform) {
        return base::Error::format(
            "Manifest platform mismatch: manifest says '{}' but binary is '{}'. This indicates a "
            "packaging bug — the wrong platform's manifest was shipped with this binary.",
            parsed->platform, expected_platform);
    }
    return parsed;
}

// "models//" and "/v1/gaze.bin" give "models/v1/gaze.bin". Slashes inside either part stay, and
// nothing is percent-encoded.
std::string download_url(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url;
    url.reserve(base_url.size() + 1 + path.size());
    url.append(base_url);
    url.push_back('/');
    url.append(path);
    return url;
}

}  // namespace tavo::ml::model_delivery
