/*
 * Reads the volume of a mounted package and reports what it holds. open_package_dir loads
 * manifest.json through read_whole, which bounds the size and accepts regular files alone, and
 * passes the text to parse_manifest. It then looks for the single upload document and matches the
 * manifest's photo names to files inside the photos folder. A bad manifest or a wrong number of
 * upload documents fails the whole package, while an unusable photo is left out. kFields and the
 * switch in set_field share one numbering, which lets the object form and the array form of the
 * manifest use the same code.
 */
#include "engine/package/package.hpp"

#include "data/json_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::package {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The manifest's keys in declared order (also the order of the array form).
constexpr std::array<std::string_view, 9> kFields{"id",
                                                  "user_id",
                                                  "image_count",
                                                  "processed_at",
                                                  "korrane_version",
                                                  "select_version",
                                                  "first_capture_time",
                                                  "last_capture_time",
                                                  "photos"};

// A manifest names each photo of one project once; far past any project's.
constexpr std::size_t kMaxManifestBytes = 64u << 20;

Error invalid_type(const json& v, std::string_view expected) {
    return Error::format("invalid type: {}, expected {}", data::describe_json_value(v), expected);
}

// Unlike the optional readers below, this one treats null as an error.
Result<std::string> required_string(const json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return invalid_type(v, "a string");
    return std::optional<std::string>(v.get<std::string>());
}

// The JSON library keeps signed and unsigned integers apart, and is_number_integer is true for
// both, hence the extra test in the first branch. -3 takes that branch, 12 stored as unsigned
// takes the second, 9223372036854775808 (one past the largest i64) is an invalid value, and 1.5 is
// an invalid type.
Result<std::optional<std::int64_t>> optional_i64(const json& v) {
    if (v.is_null()) return std::optional<std::int64_t>{};
    if (v.is_number_integer() && !v.is_number_unsigned())
        return std::optional<std::int64_t>(v.get<std::int64_t>());
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Checked before the cast, which would otherwise turn a large unsigned number into a
        // negative one.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
        return Error::format("invalid value: integer `{}`, expected i64", u);
    }
    return invalid_type(v, "i64");
}

// One value that is not a string fails the whole map, and with it the manifest. Null is refused as
// well; a manifest without photos leaves the key out or gives an empty object.
Result<std::map<std::string, std::string>> photo_map(const json& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : v.items()) {
        if (!value.is_string()) return invalid_type(value, "a string");
        out[key] = value.get<std::string>();
    }
    return out;
}

// Sets field `index` of the manifest from `v`.
Result<void> set_field(Manifest& m, std::size_t index, const json& v) {
    // The case numbers are positions in kFields. Adding or moving a key there means changing this
    // switch too, or values land in the wrong field without an error.
    switch (index) {
        case 0: {
            TAVO_TRY(m.id, required_string(v));
            return {};
        }
        case 1: {
            TAVO_TRY(m.user_id, optional_string(v));
            return {};
        }
        case 2: {
            TAVO_TRY(m.image_count, optional_i64(v));
            return {};
        }
        case 3: {
            TAVO_TRY(m.processed_at, optional_string(v));
            return {};
        }
        // The key at position 4 is "korrane_version"; key and field have different names, so a
        // search for one does not find the other.
        case 4: {
            TAVO_TRY(m.tavo_ai_version, optional_string(v));
            return {};
        }
        case 5: {
            TAVO_TRY(m.select_version, optional_string(v));
            return {};
        }
        case 6: {
            TAVO_TRY(m.first_capture_time, optional_string(v));
            return {};
        }
        case 7: {
            TAVO_TRY(m.last_capture_time, optional_string(v));
            return {};
        }
        // Stands for position 8, "photos". Both callers keep the index below kFields.size(), so no
        // other value gets here.
        default: {
            TAVO_TRY(m.photos, photo_map(v));
            return {};
        }
    }
}

Result<std::string> read_whole(const fs::path& path) {
    // Opened without waiting and judged by what it is: a package is another machine's file,
    // and a FIFO named as its manifest would otherwise hold the request for good.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return Error(errno == ENOENT ? std::string("No such file or directory")
                                     : std::string("Permission denied or unreadable"));
    }
    // Asks about the open descriptor and not the path, so the file judged is the very one read
    // below, even if the name is replaced in between.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error("not a regular file");
    }
    // Read no further than the manifest's bound: a manifest of gigabytes would otherwise be
    // held whole before its size is judged.
    std::string text;
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data came; the same read is tried again.
            if (errno == EINTR) continue;
            ::close(fd);
            return Error("read error");
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
        // Tested after each chunk, so at most one chunk of 64 KiB is held beyond the limit. A file
        // of exactly 64 MiB still passes.
        if (text.size() > kMaxManifestBytes) {
            ::close(fd);
            return Error(fmt::format("larger than {} MiB", kMaxManifestBytes >> 20));
        }
    }
    ::close(fd);
    return text;
}

// Judges the text of the name alone: "a.jpg" and "trip/a.jpg" pass, "/a.jpg", "../a.jpg" and
// "trip/../a.jpg" do not. A name such as "a..b.jpg" passes, because whole components are compared.
// Links are not seen here; open_package_dir resolves them later.
bool names_a_file_inside(std::string_view name) {
    const fs::path p(name);
    if (name.empty() || p.is_absolute()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    TAVO_TRY(const json doc, base::json::read_fields(text, {kMaxManifestBytes}));
    Manifest m;
    if (doc.is_object()) {
        // Tested up front because the loop below skips absent keys and would leave the id empty
        // without a word.
        if (!doc.contains("id")) return Error("missing field `id`");
        // Goes through the keys in declared order, not in the document's, so of several bad fields
        // the first in kFields is the one reported.
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            const auto it = doc.find(std::string(kFields[i]));
            if (it == doc.end()) continue;
            TAVO_TRY_VOID(set_field(m, i, *it));
        }
        return m;
    }
    if (doc.is_array()) {
        // The array form may be shorter than nine but must hold the id. ["p1", null, 12] sets the
        // id, leaves the user ID unset and sets image_count to 12; the remaining fields keep their
        // defaults.
        if (doc.empty()) return Error("invalid length 0, expected struct Manifest with 9 elements");
        if (doc.size() > kFields.size())
            return Error::format("invalid length {}, expected struct Manifest with 9 elements",
                                 doc.size());
        for (std::size_t i = 0; i < doc.size(); ++i) TAVO_TRY_VOID(set_field(m, i, doc[i]));
        return m;
    }
    return invalid_type(doc, "struct Manifest");
}

Result<PackageContents> open_package_dir(const fs::path& package_dir, const fs::path& image_path) {
    const fs::path manifest_path = package_dir / "manifest.json";
    auto text = read_whole(manifest_path);
    if (!text.ok())
        return std::move(text).error().context(
            fmt::format("Failed to read '{}'", manifest_path.string()));
    auto manifest = parse_manifest(*text);
    if (!manifest.ok())
        return std::move(manifest).error().context(
            fmt::format("Failed to parse '{}'", manifest_path.string()));

    std::error_code ec;
    fs::directory_iterator it(package_dir, ec);
    if (ec)
        return Error(ec.message())
            .context(fmt::format("Failed to list '{}'", package_dir.string()));
    // All matches are gathered before judging, so the error for too many can state how many there
    // are.
    std::vector<fs::path> uploads;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!base::is_valid_utf8(name)) continue;
        // The length test must come first: for a shorter name the subtraction would wrap around
        // and compare would throw. For "upload.v3.gz" the comparison starts at 12 - 6 = 6.
        if (name.size() >= kUploadDocumentSuffix.size() &&
            name.compare(name.size() - kUploadDocumentSuffix.size(), std::string::npos,
                         kUploadDocumentSuffix) == 0)
            uploads.push_back(package_dir / name);
    }
    if (uploads.empty())
        return Error::format("'{}' holds no '*{}' upload document", package_dir.string(),
                             kUploadDocumentSuffix);
    if (uploads.size() > 1)
        return Error::format("'{}' holds {} '*{}' upload documents, expected one",
                             package_dir.string(), uploads.size(), kUploadDocumentSuffix);

    // The manifest's id, image count and capture times are checked while parsing but not passed
    // on.
    PackageContents contents;
    contents.image_path = image_path;
    contents.root = package_dir;
    contents.upload_document = std::move(uploads.front());
    contents.processed_at = std::move(manifest->processed_at);
    contents.tavo_ai_version = std::move(manifest->tavo_ai_version);
    contents.select_version = std::move(manifest->select_version);
    contents.user_id = std::move(manifest->user_id);

    // A package only brings its own photos: a name that leaves the photos folder (an
    // absolute name, "..", or a link pointing elsewhere) is refused.
    const fs::path photos_dir = package_dir / "photos";
    // Resolved so that it can be compared with the resolved photo paths below; a link above the
    // package folder would otherwise make every photo look foreign. The weak form also accepts a
    // folder that does not exist, so a package without photos still opens.
    const fs::path photos_root = fs::weakly_canonical(photos_dir, ec);
    std::size_t missing = 0;
    for (const auto& [key, name] : manifest->photos) {
        auto id = Uuid::parse(key);
        if (!id.ok()) {
            TAVO_WARN(kTarget, "Ignoring package photo '{}': the image ID is not a uuid", key);
            continue;
        }
        if (!names_a_file_inside(name)) {
            TAVO_WARN(kTarget,
                      "Ignoring package photo '{}': '{}' is not a file of the photos folder", key,
                      name);
            continue;
        }
        const fs::path path = photos_dir / name;
        std::error_code fe;
        if (!fs::is_regular_file(path, fe)) {
            // Missing files are counted and reported in one warning at the end, so a package
            // without its photos does not fill the log.
            ++missing;
            continue;
        }
        const fs::path real = fs::canonical(path, fe);
        // With the root /v/photos, /v/photos/trip/a.jpg becomes trip/a.jpg and is kept, while a
        // link leading to /v/other/a.jpg becomes ../other/a.jpg and is refused by its first
        // component. The test for an empty path guards the access to that component.
        const fs::path inside = real.lexically_relative(photos_root);
        if (fe || inside.empty() || *inside.begin() == "..") {
            TAVO_WARN(kTarget,
                      "Ignoring package photo '{}': '{}' is not a file of the photos folder", key,
                      name);
            continue;
        }
        // Keys that differ as text but parse to the same UUID share one entry, the later in key
        // order winning. The path stored is the one below package_dir, not its resolved form.
        contents.photos.insert_or_assign(*id, path);
    }
    if (missing > 0)
        TAVO_WARN(kTarget, "{} of the package's photos are named in the manifest but not on disk",
                  missing);
    return contents;
}

}  // namespace tavo::engine::package
