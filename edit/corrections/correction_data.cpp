#include "edit/corrections/correction_data.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "os/remove_tree.hpp"

namespace tavo::edit::corrections {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

constexpr std::string_view kLastChecked = "last_checked";
// The state holds a scan time for each catalog the user has; far fewer than this fill it.
constexpr std::size_t kMaxStateBytes = 16u << 20;

Result<std::map<std::string, double>> read_times(const nlohmann::json& value) {
    if (!value.is_object()) return Error("invalid type: expected a map of catalog scan times");
    std::map<std::string, double> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_number()) {
            return Error::format("invalid type: expected f64 for catalog {}", it.key());
        }
        out[it.key()] = it.value().get<double>();
    }
    return out;
}

}  // namespace

fs::path correction_dir(const fs::path& edit_workspace_dir) {
    return edit_workspace_dir / "corrections";
}

fs::path correction_state_path(const fs::path& edit_workspace_dir) {
    return correction_dir(edit_workspace_dir) / "corrections.data";
}

fs::path inference_inputs_dir(const fs::path& edit_workspace_dir) {
    return correction_dir(edit_workspace_dir) / "inference-inputs";
}

fs::path training_data_dir(const fs::path& edit_workspace_dir) {
    return correction_dir(edit_workspace_dir) / "training-data";
}

fs::path correction_inference_input_path(const fs::path& edit_workspace_dir,
                                         const base::Uuid& style_id, const base::Uuid& image_id) {
    return inference_inputs_dir(edit_workspace_dir) / style_id.to_hyphenated() /
           (image_id.to_hyphenated() + ".dng");
}

fs::path correction_training_data_path(const fs::path& edit_workspace_dir,
                                       const base::Uuid& style_id, const base::Uuid& image_id) {
    return training_data_dir(edit_workspace_dir) / style_id.to_hyphenated() /
           (image_id.to_hyphenated() + ".dng");
}

Result<CorrectionLocalStorage> CorrectionLocalStorage::parse(std::string_view text) {
    TAVO_TRY(const nlohmann::json value, base::json::read_fields(text, {kMaxStateBytes}));
    CorrectionLocalStorage out;
    if (value.is_array()) {
        if (value.empty()) {
            return Error("invalid length 0, expected struct CorrectionLocalStorage with 1 element");
        }
        if (value.size() > 1) {
            return Error::format("invalid length {}, expected fewer elements in array",
                                 value.size());
        }
        TAVO_TRY(out.last_checked, read_times(value[0]));
        return out;
    }
    if (!value.is_object()) return Error("invalid type: expected struct CorrectionLocalStorage");
    const auto member = value.find(kLastChecked);
    if (member == value.end()) return Error::format("missing field `{}`", kLastChecked);
    TAVO_TRY(out.last_checked, read_times(*member));
    return out;
}

Result<std::string> CorrectionLocalStorage::serialize() const {
    nlohmann::json times = nlohmann::json::object();
    for (const auto& [path, seconds] : last_checked) {
        if (!base::is_valid_utf8(path)) return Error("path contains invalid UTF-8 characters");
        times[path] = std::isfinite(seconds) ? nlohmann::json(seconds) : nlohmann::json();
    }
    nlohmann::json doc = nlohmann::json::object();
    doc[std::string(kLastChecked)] = std::move(times);
    return doc.dump(2);
}

CorrectionLocalStorage load_correction_state(const fs::path& edit_workspace_dir) {
    const auto path = correction_state_path(edit_workspace_dir);
    std::string text;
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return {};
        char buffer[8192];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        if (failed) return {};
    }
    auto parsed = CorrectionLocalStorage::parse(text);
    return parsed.ok() ? std::move(*parsed) : CorrectionLocalStorage{};
}

Result<void> save_correction_state(const fs::path& edit_workspace_dir,
                                   const CorrectionLocalStorage& state) {
    const auto path = correction_state_path(edit_workspace_dir);
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    TAVO_TRY(const auto text, state.serialize());
    // Written beside the file and renamed over it, so that a crash mid-write leaves the
    // previous scan times rather than a file no scan can read.
    const auto temporary = fs::path(path.string() + ".tmp");
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (f == nullptr) {
        return Error::format("Failed to create {}: {}", temporary.string(),
                             std::generic_category().message(errno));
    }
    base::make_private(::fileno(f));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() &&
                         std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        fs::remove(temporary, ignored);
        return Error::format("Failed to write {}: {}", temporary.string(),
                             std::generic_category().message(write_errno));
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ignored);
        return Error::format("Failed to replace {}: {}", path.string(), ec.message());
    }
    return {};
}

namespace {

// The entry's own status (a link's, not its target's).
bool own_status(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

struct Named {
    std::string text;
    bool ok = false;
};

Named utf8_text(const fs::path& name) {
    const auto& native = name.native();
    return {native, base::is_valid_utf8(native)};
}

Result<CorrectionTrainingFile> training_file(const fs::path& path) {
    const auto name = path.filename();
    const auto extension = name.extension();
    // A name whose only dot starts it has no extension.
    if (extension.empty() || extension.native() == name.native()) {
        return Error("Failed to get file extension");
    }
    const auto ext = utf8_text(extension);
    if (!ext.ok) return Error("Failed to convert file extension to UTF-8");
    std::string lowered = ext.text.substr(1);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered != "dng") return Error("not a DNG");
    const auto stem = name.stem();
    if (stem.empty()) return Error("Failed to get file stem");
    const auto stem_text = utf8_text(stem);
    if (!stem_text.ok) return Error("Failed to convert file stem to UTF-8");
    auto id = base::Uuid::parse(stem_text.text);
    if (!id.ok()) return std::move(id).error().context("Failed to parse image id");
    return CorrectionTrainingFile{path, *id};
}

}  // namespace

std::vector<StyleCorrectionTrainingData> read_correction_training_data(
    const fs::path& training_dir) {
    std::vector<StyleCorrectionTrainingData> out;
    std::error_code ec;
    fs::directory_iterator it(training_dir, ec);
    if (ec) {
        TAVO_WARN(kCorrectionTarget, "Failed to walk correction training data dir: {}",
                  ec.message());
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            TAVO_WARN(kCorrectionTarget, "Failed to walk correction training data dir: {}",
                      ec.message());
            break;
        }
        const auto style_path = it->path();
        struct stat st{};
        if (!own_status(style_path, st)) {
            TAVO_WARN(kCorrectionTarget, "Failed to walk {}: {}", style_path.string(),
                      Error("Failed to read metadata").long_form());
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            TAVO_DEBUG(kCorrectionTarget, "Skipping {}", style_path.string());
            continue;
        }
        const auto folder = utf8_text(style_path.filename());
        if (!folder.ok) {
            TAVO_WARN(kCorrectionTarget, "Failed to walk {}: {}", style_path.string(),
                      Error("Failed to get filename").long_form());
            continue;
        }
        auto style_id = base::Uuid::parse(folder.text);
        if (!style_id.ok()) {
            TAVO_WARN(kCorrectionTarget, "Failed to walk {}: {}", style_path.string(),
                      std::move(style_id).error().context("Failed to parse style id").long_form());
            continue;
        }
        StyleCorrectionTrainingData style{*style_id, {}};
        std::error_code fec;
        fs::directory_iterator files(style_path, fec);
        if (fec) {
            TAVO_WARN(kCorrectionTarget, "Failed to walk correction for style {}: {}",
                      style_id->to_hyphenated(), fec.message());
        }
        for (; !fec && files != fs::directory_iterator(); files.increment(fec)) {
            const auto path = files->path();
            struct stat fst{};
            if (!own_status(path, fst)) {
                TAVO_WARN(kCorrectionTarget, "Failed to walk {}: {}", path.string(),
                          Error("Failed to read metadata").long_form());
                continue;
            }
            if (!S_ISREG(fst.st_mode)) {
                TAVO_DEBUG(kCorrectionTarget, "Skipping {}", path.string());
                continue;
            }
            auto file = training_file(path);
            if (!file.ok()) {
                if (file.error().message() == "not a DNG") {
                    TAVO_DEBUG(kCorrectionTarget, "Skipping {}", path.string());
                } else {
                    TAVO_WARN(kCorrectionTarget, "Failed to walk {}: {}", path.string(),
                              file.error().long_form());
                }
                continue;
            }
            style.files.push_back(std::move(*file));
        }
        if (fec) {
            TAVO_WARN(kCorrectionTarget, "Failed to walk correction for style {}: {}",
                      style_id->to_hyphenated(), fec.message());
        }
        out.push_back(std::move(style));
    }
    return out;
}

void cleanup_correction_style_dirs(const fs::path& dir, std::chrono::system_clock::time_point now) {
    struct stat root{};
    if (::stat(dir.c_str(), &root) != 0) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        TAVO_WARN(kCorrectionTarget, "Failed to walk correction style dir: {}", ec.message());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            TAVO_WARN(kCorrectionTarget, "Failed to walk correction style dir: {}", ec.message());
            break;
        }
        const auto path = it->path();
        struct stat followed{};
        if (::stat(path.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode)) {
            TAVO_INFO(kCorrectionTarget, "Skipping {}: not a dir", path.string());
            continue;
        }
        struct stat own{};
        if (!own_status(path, own)) {
            TAVO_WARN(kCorrectionTarget, "Failed to check correction style dir: {}",
                      Error("Failed to read metadata").long_form());
            continue;
        }
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(own.st_mtim.tv_sec) +
                std::chrono::nanoseconds(own.st_mtim.tv_nsec)));
        if (now - modified <= kCorrectionRetention) {
            TAVO_INFO(kCorrectionTarget, "Keeping corrections in {}", path.string());
            continue;
        }
        TAVO_INFO(kCorrectionTarget, "Deleting corrections in {}", path.string());
        // A link goes as the link, and nothing on another file system is entered.
        auto removed = os::remove_tree(path);
        if (!removed.ok()) {
            TAVO_WARN(kCorrectionTarget, "Failed to delete outdated correction style dir {}: {}",
                      path.string(), removed.error().message());
        }
    }
}

void cleanup_outdated_correction_data(const fs::path& edit_workspace_dir,
                                      std::chrono::system_clock::time_point now) {
    cleanup_correction_style_dirs(inference_inputs_dir(edit_workspace_dir), now);
    cleanup_correction_style_dirs(training_data_dir(edit_workspace_dir), now);
}

}  // namespace tavo::edit::corrections
