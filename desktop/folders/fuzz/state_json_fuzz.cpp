// Fuzz target: any bytes as the window's state files, a folder's cull state, the project
// list, the sends the window owes its engine, and the vision tool's photo list (one record
// and the whole array). Owed sends that read are written and read back the same. Reading must end
// with the state or an error; cull state that reads is written back and reads again with as
// many records; a photo list that reads is written and reads back the same, unless a
// number in it was beyond the range of a 32-bit float (written as null, which no float
// field takes).

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <cmath>
#include <vector>

#include "base/fuzz/scratch_dir.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/cull/owed_engine_sends.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/photos/photo_item.hpp"

namespace {

namespace fs = std::filesystem;

// The scratch folder, with a home of its own inside it: the app-level copies live under
// HOME.
fs::path state_dir() {
    static const fs::path dir = [] {
        const fs::path made = tavo::base::fuzz::scratch_dir();
        fs::create_directories(made / "home");
        ::setenv("HOME", (made / "home").c_str(), 1);
        fs::create_directories(made / "shoot" / ".tavo_cache");
        return made;
    }();
    return dir;
}

bool all_finite(const tavo::desktop::PhotoItemMetadata& p) {
    for (const float v :
         {p.aperture, p.focal_length_mm, p.af_point_x, p.af_point_y, p.overall_cull_score,
          p.focus_sharpness, p.green_sharpness, p.ear_min, p.focus_score.value_or(0.0f)}) {
        if (!std::isfinite(v)) return false;
    }
    for (const auto& f : p.faces) {
        for (const float v : {f.x_norm, f.y_norm, f.w_norm, f.h_norm, f.left_eye_x, f.left_eye_y,
                              f.right_eye_x, f.right_eye_y, f.ear_score, f.focus_sharpness}) {
            if (!std::isfinite(v)) return false;
        }
    }
    return true;
}

void check_photo_list(const std::vector<tavo::desktop::PhotoItemMetadata>& photos) {
    using tavo::desktop::PhotoItemMetadata;
    const std::string text = PhotoItemMetadata::serialize(photos);
    auto again = tavo::desktop::parse_photo_list(text);
    bool finite = true;
    for (const auto& p : photos) finite = finite && all_finite(p);
    if (!finite) return;
    if (!again.ok() || *again != photos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto dir = state_dir();

    if (auto photos = parse_photo_list(bytes); photos.ok()) check_photo_list(*photos);
    if (auto photo = parse_photo_item(bytes); photo.ok()) check_photo_list({*photo});
    if (auto owed = parse_owed_engine_sends(bytes); owed.ok()) {
        auto again = parse_owed_engine_sends(owed_engine_sends_to_json(*owed).dump());
        if (!again.ok() || *again != *owed) std::abort();
    }

    const auto projects = dir / "projects.json";
    tavo::base::fuzz::write_file(projects, bytes);
    // A list that reads is written back whole: the same projects read again.
    if (auto list = read_json_state_file(projects, false); list.ok()) {
        const auto copy = dir / "projects-copy.json";
        if (!write_projects_file(copy, *list).ok()) std::abort();
        auto again = read_json_state_file(copy, false);
        if (!again.ok() || *again != *list) std::abort();
    }

    const auto folder = dir / "shoot";
    tavo::base::fuzz::write_file(folder / ".tavo_cache" / "cull_state.json", bytes);
    auto state = load_folder_cull_state(folder.string(), false);
    if (!state.ok()) return 0;
    auto text = serialize_folder_cull_state(*state);
    if (!text.ok()) std::abort();
    tavo::base::fuzz::write_file(folder / ".tavo_cache" / "cull_state.json", *text);
    auto again = load_folder_cull_state(folder.string(), false);
    if (!again.ok() || again->size() != state->size()) std::abort();
    return 0;
}
