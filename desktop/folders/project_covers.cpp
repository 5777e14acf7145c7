/*
 * Keeps a small cache of cover images, one set per project root, and bounds its size.
 * refresh_project_covers derives a key from the normalised root, turns up to three photos into
 * JPEG bytes, writes them beside a manifest under that key, and then prunes. The manifest's
 * touched_ms is what pruning sorts by, so the projects whose covers were refreshed longest ago
 * lose them first. Failures to create, write or delete are dropped, so callers go on without a
 * cover.
 */
#include "desktop/folders/project_covers.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/private_files.hpp"
#include "desktop/core/helper_process.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/photos/embedded_preview.hpp"
#include "desktop/photos/photo_probe.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// A manifest names at most three photos; one near this is no manifest of ours.
constexpr std::size_t kMaxManifestBytes = 64u << 10;

// Checks the JPEG start marker FF D8 and the FF that opens the next marker; the rest of the data
// is not examined.
bool is_jpeg(std::string_view bytes) {
    return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 &&
           static_cast<unsigned char>(bytes[2]) == 0xFF;
}

bool is_regular_at(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A source that fails or gives something other than a JPEG falls through to the next, so a missing
// tool is no error. An empty return makes refresh_project_covers leave the older image in place.
std::optional<std::string> cover_bytes(const fs::path& source,
                                       const std::optional<fs::path>& tool) {
    if (auto run = run_vision_helper_output(tool, {"preview", source.native(), "360"}, 30);
        run && run->size() > 3 && is_jpeg(*run))
        return std::move(*run);
    // Read as raw bytes: the state-file reader refuses text that is not UTF-8.
    if (auto whole = [&]() -> std::optional<std::string> {
            struct stat st{};
            if (::stat(source.c_str(), &st) != 0 ||
                static_cast<std::uint64_t>(st.st_size) > kMaxCoverCopyBytes)
                return std::nullopt;
            FILE* f = std::fopen(source.c_str(), "rbe");
            if (f == nullptr) return std::nullopt;
            // The buffer holds one byte more than the cap, 524289, so a file that grew after the
            // stat call fills it and is refused instead of being cut off at 524288.
            std::string bytes(kMaxCoverCopyBytes + 1, '\0');
            const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
            if (n > kMaxCoverCopyBytes) return std::nullopt;
            bytes.resize(n);
            return bytes;
        }();
        whole && is_jpeg(*whole)) {
        return whole;
    }
    if (auto probed = probe_photo_file(source); probed.ok()) {
        // Only a located preview: the reader would otherwise return the whole file, which
        // the size cap above has just refused as a cover.
        if (probed->preview_offset != 0 && probed->preview_length != 0) {
            auto embedded =
                read_embedded_jpeg(source, probed->preview_offset, probed->preview_length);
            if (embedded.ok() && is_jpeg(*embedded)) return std::move(*embedded);
        }
    }
    return std::nullopt;
}

std::int64_t cover_now_ms() {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    return ms < 0 ? 0 : ms;
}

void prune(const fs::path& cache) {
    DIR* dir = ::opendir(cache.c_str());
    if (dir == nullptr) return;
    std::vector<std::pair<std::int64_t, std::string>> manifests;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = path_text(fs::path(e->d_name));
        if (!name.ends_with(".json")) continue;
        // A manifest that cannot be opened or parsed keeps time 0 and so sorts among the first to
        // be removed.
        std::int64_t time = 0;
        std::string bytes;
        if (FILE* f = std::fopen((cache / e->d_name).c_str(), "rbe")) {
            // Sixteen full reads reach the 65536 bytes of the bound and a seventeenth passes it,
            // so the parser still sees a longer file as too long.
            char buf[4096];
            std::size_t n = 0;
            // Past the bound the manifest is refused anyway; reading on would only cost.
            while (bytes.size() <= kMaxManifestBytes && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
                bytes.append(buf, n);
            std::fclose(f);
            if (auto m = parse_cover_manifest(bytes); m.ok()) time = m->touched_ms;
        }
        manifests.emplace_back(time, name.substr(0, name.size() - 5));
    }
    ::closedir(dir);
    if (manifests.size() <= kMaxCoverManifests) return;
    std::stable_sort(manifests.begin(), manifests.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // With 203 manifests the excess is 3, and the three with the smallest touched_ms lose their
    // manifest and images. The directory was read to its end before, so deleting does not disturb
    // the listing.
    const std::size_t excess = manifests.size() - kMaxCoverManifests;
    for (std::size_t i = 0; i < excess; ++i) remove_project_cover_files(cache, manifests[i].second);
}

}  // namespace

std::string serialize_cover_manifest(const ProjectCoverManifest& m) {
    nlohmann::ordered_json j;
    j["root_folder"] = m.root_folder;
    j["photos"] = m.photos;
    j["touched_ms"] = m.touched_ms;
    // The replace handler writes a substitute for bytes that are not valid UTF-8, which a file
    // name may hold; the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<ProjectCoverManifest> parse_cover_manifest(std::string_view text) {
    TAVO_TRY(const nlohmann::json j, base::json::read_fields(text, {kMaxManifestBytes}));
    if (!j.is_object()) return base::Error("expected an object");
    ProjectCoverManifest m;
    try {
        const auto& root = j.at("root_folder");
        const auto& photos = j.at("photos");
        const auto& touched = j.at("touched_ms");
        if (!root.is_string() || !photos.is_array() || !touched.is_number_integer())
            return base::Error("invalid manifest member type");
        m.root_folder = root.get<std::string>();
        for (const auto& p : photos) {
            if (!p.is_string()) return base::Error("invalid photo path");
            m.photos.push_back(p.get<std::string>());
        }
        // Values above INT64_MAX are held unsigned, and reading them as signed would wrap:
        // 9223372036854775808 would become a negative time and sort as the oldest.
        if (touched.is_number_unsigned() &&
            touched.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return base::Error("touched_ms out of range");
        m.touched_ms = touched.get<std::int64_t>();
    } catch (const nlohmann::json::exception& e) {
        return base::Error(e.what());
    }
    return m;
}

fs::path project_covers_dir() { return app_home_dir() / "project_covers"; }

fs::path project_cover_path(std::string_view root_folder, int position) {
    return project_covers_dir() / fmt::format("{}_{}.jpg", folder_key(root_folder), position);
}

void remove_project_cover_files(const fs::path& cache_dir, std::string_view key) {
    // These names must match what refresh_project_covers writes; a cover at position 3 or beyond
    // would be left behind unless added here.
    for (const std::string& name : {fmt::format("{}.json", key), fmt::format("{}_0.jpg", key),
                                    fmt::format("{}_1.jpg", key), fmt::format("{}_2.jpg", key)}) {
        ::unlink((cache_dir / name).c_str());
    }
}

void remove_project_covers(std::string_view root_folder) {
    const std::string root = normalize_folder_path(root_folder);
    if (root.empty()) return;
    remove_project_cover_files(project_covers_dir(), folder_key(root));
}

void refresh_project_covers(std::string_view root_folder, const std::vector<std::string>& photos,
                            const std::optional<fs::path>& tool) {
    const std::string root = normalize_folder_path(root_folder);
    if (photos.empty() || root.empty()) return;
    const fs::path cache = project_covers_dir();
    std::error_code ec = base::make_private_folder(cache);
    if (ec || !fs::is_directory(cache, ec)) return;
    const std::string key = folder_key(root);

    ProjectCoverManifest manifest;
    manifest.root_folder = root;
    for (std::size_t i = 0; i < std::min<std::size_t>(photos.size(), 3); ++i) {
        const std::string source = to_nfc_string(photos[i]);
        const fs::path target = cache / fmt::format("{}_{}.jpg", key, i);
        std::optional<std::string> bytes;
        if (is_regular_at(source)) bytes = cover_bytes(source, tool);
        // The manifest lists the photos that gave bytes or whose position still has an older
        // image. An index in it need not equal the position in the file name: if photo 0 gives
        // nothing and has no image, photo 1 is listed first but stored as _1.jpg.
        if (bytes) {
            (void)write_state_file(target, *bytes, false);
            manifest.photos.push_back(source);
        } else if (is_regular_at(target)) {
            manifest.photos.push_back(source);
        }
    }
    if (manifest.photos.empty()) return;
    manifest.touched_ms = cover_now_ms();
    (void)write_state_file(cache / fmt::format("{}.json", key), serialize_cover_manifest(manifest),
                           false);
    // Runs after the write so that the new manifest counts towards the limit; its current time
    // normally keeps it from being among the oldest.
    prune(cache);
}

void refresh_project_covers(std::string_view root_folder, const std::vector<std::string>& photos) {
    refresh_project_covers(root_folder, photos, vision_helper_path());
}

}  // namespace tavo::desktop
