/*
 * Carries one export or sync run from filter to answer. run_workflow checks the settings, selects
 * and orders the photos, then either writes only sidecars, hands the originals to another app or
 * exports files; moves of the sources come last, after any hand-off. The worker functions wrap it
 * with the folder listing and the photo list cache. Cancellation is a shared flag polled between
 * photos; run_workflow does not lower it, so reset_workflow_control has to come before a new run.
 * Trouble with one photo is collected in the totals, while a refused setting ends the run with an
 * error.
 */
#include "desktop/export/workflow_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/export/export_job.hpp"
#include "desktop/export/export_settings.hpp"
#include "desktop/export/rename_patterns.hpp"
#include "desktop/export/workflow_filter.hpp"
#include "desktop/export/workflow_result.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/xmp/metadata_edits.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"
#include "desktop/xmp/xmp_update.hpp"
#include "os/write_temporaries.hpp"

namespace tavo::desktop {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string run_trimmed(std::string_view text) {
    return std::string(base::trim_unicode_white_space(text));
}

bool cancel_requested(const WorkflowCancellation& control) {
    return control.cancelled.load(std::memory_order_seq_cst);
}

// The last dot parts the name, so "a.b.cr3" gives "a.b"; a name whose only dot comes first, such
// as ".raw", is all stem and has no extension.
std::string run_name_stem(const std::string& file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return file_name;
    return file_name.substr(0, dot);
}

std::string run_name_extension(const std::string& file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return file_name.substr(dot + 1);
}

// The folder and its contents are removed when the run leaves, however it leaves.
class ScopedFolder {
  public:
    explicit ScopedFolder(fs::path path) : m_path(std::move(path)) {}
    // A copy would remove the folder a first time while the other owner still uses it.
    ScopedFolder(const ScopedFolder&) = delete;
    ScopedFolder& operator=(const ScopedFolder&) = delete;
    ~ScopedFolder() {
        if (m_path.empty()) return;
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }

  private:
    fs::path m_path;
};

struct MetadataPass {
    std::uint64_t written = 0;
    std::vector<std::string> failures;
};

// Edits are found by file path first and by id only when the path has none. A photo without edits
// is passed over, and one that fails is listed as "name: message" while the others go on, so the
// written count and the failures need not add up to the selection.
MetadataPass apply_metadata_edits_to_sidecars(const WorkflowPipelineConfig& config,
                                              const std::vector<const PhotoItemMetadata*>& sel) {
    MetadataPass pass;
    if (!config.write_metadata_edits_to_sidecars || config.metadata_edits.empty()) return pass;
    for (const PhotoItemMetadata* p : sel) {
        auto it = config.metadata_edits.find(p->file_path);
        if (it == config.metadata_edits.end()) it = config.metadata_edits.find(p->id);
        if (it == config.metadata_edits.end()) continue;
        auto patch = apply_metadata_edits_to_xmp(*p, it->second);
        if (!patch.ok()) {
            pass.failures.push_back(fmt::format("{}: {}", p->file_name, patch.error().message()));
            continue;
        }
        auto written = update_xmp_sidecar(xmp_sidecar_path(*p), *patch);
        if (written.ok()) {
            ++pass.written;
        } else {
            pass.failures.push_back(fmt::format("{}: {}", p->file_name, written.error().message()));
        }
    }
    return pass;
}

// The same folder by device and inode; a folder that cannot be examined never matches.
bool same_directory(const fs::path& a, const fs::path& b) {
    // stat follows symbolic links, so a link to the photo folder counts as that folder, which
    // comparing the path texts would miss.
    struct stat sa{};
    struct stat sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// X strictly inside F, compared by components of both resolved paths.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    // Going by components keeps "/p/raw2" from passing as inside "/p/raw", as a text prefix would.
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return i != inner.end() && !i->empty();
}

}  // namespace

std::string_view export_marker_text() {
    return ui_text("A Tavo Raw export folder: not scanned as photos of the project.\n",
                   "Thư mục ảnh xuất của Tavo Raw: không quét như ảnh dự án.\n");
}

namespace {

// The marker goes only into a destination strictly below the photo folder. Both paths are
// resolved, which needs them to exist, so this has to run after the destination is made.
void write_export_marker(const std::string& folder_key, const fs::path& destination) {
    if (folder_key.empty()) return;
    std::error_code ec;
    const fs::path folder = fs::canonical(folder_key, ec);
    if (ec) return;
    const fs::path dest = fs::canonical(destination, ec);
    if (ec || !strictly_inside(dest, folder)) return;
    const fs::path marker = dest / ".tavo_export_output";
    // symlink_status does not follow links, so even a dangling link of that name counts as present
    // and is left alone.
    if (fs::exists(fs::symlink_status(marker, ec))) return;
    // A folder the marker cannot be written into is still exported to.
    (void)write_sidecar_atomically(marker, export_marker_text());
}

base::Result<fs::path> create_partial_export_dir(const fs::path& destination) {
    // What a killed run left half-exported here goes before a new run begins.
    os::remove_stale_export_partials(destination);
    const auto ns =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    const fs::path folder = destination / fmt::format(".tavo-export-partial-{}-{}", ::getpid(), ns);
    // mkdir fails when the name is taken, where create_directories would accept the existing
    // folder, so a run never takes over a partial folder that is already there.
    if (::mkdir(folder.c_str(), 0777) != 0) {
        return base::Error(ui_format("Could not make a temporary folder in the export folder: {}",
                                     "Không tạo được thư mục tạm trong thư mục xuất: {}",
                                     std::error_code(errno, std::system_category()).message()));
    }
    return folder;
}

// Null stands both for no launcher and for a hand-off that returned an error; the callers then
// leave the totals' handoff unset.
json hand_off(const WorkflowServices& services, const std::string& target,
              const std::vector<std::string>& paths, const std::string& folder_key) {
    if (services.launcher == nullptr) return json(nullptr);
    auto result = open_in_external_editor(*services.launcher, target, paths, folder_key, {}, false);
    // An error of the hand-off itself is dropped: the run reports as without one.
    return result.ok() ? std::move(*result) : json(nullptr);
}

bool handoff_succeeded(const json& handoff) {
    if (!handoff.is_object()) return false;
    const auto it = handoff.find("ok");
    return it != handoff.end() && it->is_boolean() && it->get<bool>();
}

std::vector<const PhotoItemMetadata*> rejected(const std::vector<const PhotoItemMetadata*>& sel) {
    std::vector<const PhotoItemMetadata*> out;
    for (const PhotoItemMetadata* p : sel)
        if (p->pick_flag == -1) out.push_back(p);
    return out;
}

}  // namespace

// An empty TMPDIR counts as unset; as a path it would make the default output folder relative to
// the working directory.
fs::path system_temp_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

// Three outcomes: blank text gives an empty optional, which means no subfolder; a valid relative
// name comes back without outer space and trailing slashes; anything else is an error. So "
// out/web/ " gives "out/web", while "/out", "out//web" and "out/../web" are refused.
base::Result<std::optional<std::string>> validate_copy_subfolder(const std::string& value) {
    const std::string trimmed_value = run_trimmed(value);
    if (trimmed_value.empty()) return std::optional<std::string>();
    std::string stripped = trimmed_value;
    while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
    bool valid = !stripped.empty() && stripped.front() != '/';
    std::size_t start = 0;
    while (valid && start <= stripped.size()) {
        const std::size_t slash = stripped.find('/', start);
        const std::string part = run_trimmed(
            stripped.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (part.empty() || part == "." || part == "..") valid = false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (!valid) {
        return base::Error(ui_format(
            "The subfolder for the photos is not valid: \"{}\". Use a relative folder name, "
            "without \".\", \"..\" or a leading \"/\"",
            "Thư mục con nhận ảnh không hợp lệ: \"{}\". Chỉ dùng tên thư mục tương đối, không "
            "có \".\", \"..\" hay \"/\" ở đầu",
            trimmed_value));
    }
    return std::optional<std::string>(stripped);
}

// Moves what it can and tells only what moved: a photo that is missing or cannot be renamed is
// passed over, and when the target folder cannot be made nothing moves. The caller gets the old
// paths, which are the ones the cached photo lists know.
MovedPhotos move_photos_to_subfolder(const fs::path& source_folder, std::string_view subfolder,
                                     const std::vector<const PhotoItemMetadata*>& photos) {
    MovedPhotos moved;
    if (photos.empty() || run_trimmed(source_folder.string()).empty()) return moved;
    // A plain folder beside the photos, never the desktop's trash: the user empties it.
    const fs::path target_folder = source_folder / std::string(subfolder);
    std::error_code ec;
    fs::create_directories(target_folder, ec);
    if (ec) return moved;
    std::set<std::string> chosen;
    for (const PhotoItemMetadata* p : photos) {
        // Also skips a photo that an earlier move in the same run already took away, so a reject
        // sent to "_Loai_Bo" is not counted again for "_Thung_Rac".
        if (!fs::is_regular_file(p->file_path, ec)) continue;
        const std::string file_name = fs::path(p->file_path).filename().string();
        const fs::path sidecar = xmp_sidecar_path(*p);
        // A rename replaces an existing file without asking, so the target name has to be a free
        // one.
        const fs::path target =
            choose_free_output_path(target_folder, run_name_stem(file_name), file_name,
                                    run_name_extension(file_name), chosen);
        fs::rename(p->file_path, target, ec);
        if (ec) continue;
        moved.paths.push_back(p->file_path);
        ++moved.count;
        if (!fs::is_regular_file(sidecar, ec)) continue;
        fs::path sidecar_target;
        // The sidecar takes over the photo's new name in the style it had: for a photo that lands
        // as B.CR3 it becomes B.CR3.xmp or B.xmp.
        if (sidecar_named_after_file_name(sidecar, *p)) {
            sidecar_target = target_folder / (target.filename().string() + ".xmp");
        } else {
            sidecar_target = target;
            sidecar_target.replace_extension("xmp");
        }
        // A file already there is kept and the sidecar is not moved; the photo counts as moved all
        // the same.
        if (fs::exists(fs::symlink_status(sidecar_target, ec))) continue;
        fs::rename(sidecar, sidecar_target, ec);
    }
    return moved;
}

// Every error return comes before the first photo is processed; from then on trouble with single
// photos is told in the JSON answer. The selection holds pointers into `photos`, which must stay
// unchanged during the run.
base::Result<json> run_workflow(std::string_view folder_key_text,
                                const std::vector<PhotoItemMetadata>& photos,
                                const WorkflowPipelineConfig& config, const BlendFilmRecipe& recipe,
                                const std::optional<RecipesMap>& recipes,
                                WorkflowCancellation& control, const WorkflowServices& services) {
    const auto start = WorkflowClock::now();
    const std::string folder_key(folder_key_text);
    const std::uint64_t total_scanned = photos.size();

    auto normalized = normalize_export_settings(config.export_settings);
    if (!normalized.ok()) return normalized.error();
    const NormalizedExportSettings& settings = *normalized;
    auto subfolder_check = validate_copy_subfolder(config.copy_to_subfolder);
    if (!subfolder_check.ok()) return subfolder_check.error();
    const std::optional<std::string> subfolder = *subfolder_check;

    // Select, then order.
    const NormalizedSelection path_selection =
        build_normalized_selection(config.filter.photo_paths);
    std::vector<const PhotoItemMetadata*> selection;
    for (const PhotoItemMetadata& p : photos)
        if (photo_passes_workflow_filter(config.filter, p, &path_selection))
            selection.push_back(&p);
    // Listed photos come first in the given order; the others rank behind them all and, as the
    // sort is stable, keep their order. With the order {c, a} the selection a, b, c has ranks 1,
    // 2, 0 and becomes c, a, b.
    if (!config.photo_order.empty()) {
        std::unordered_map<std::string, std::size_t> position;
        // A path listed twice takes its last position.
        for (std::size_t i = 0; i < config.photo_order.size(); ++i)
            position[config.photo_order[i]] = i;
        const auto rank = [&](const PhotoItemMetadata* p) {
            const auto it = position.find(p->file_path);
            return it == position.end() ? config.photo_order.size() : it->second;
        };
        std::stable_sort(selection.begin(), selection.end(),
                         [&](const auto* a, const auto* b) { return rank(a) < rank(b); });
    }
    const std::uint64_t selected = selection.size();
    if (selection.empty()) return no_match_result(config, total_scanned, folder_key, start);

    // The kind of run and its destination.
    const std::string& target = config.target_app;
    const std::string dest = run_trimmed(config.dest_folder);
    const std::string folder = run_trimmed(folder_key);
    // A blank target, "none" and "export_folder" stay inside the run; any other text names an app
    // to hand off to.
    const bool handoff_on =
        !(run_trimmed(target).empty() || target == "none" || target == "export_folder");
    const fs::path default_folder = system_temp_folder() / "Tavo_Workflow_Output";
    enum class Kind { Export, SyncOnly, DirectHandoff };
    Kind kind = Kind::Export;
    fs::path destination;
    bool default_chosen = false;
    const auto dest_or_default = [&] {
        if (!dest.empty()) return fs::path(dest);
        default_chosen = true;
        return default_folder;
    };
    // The order of the cases decides. A subfolder always makes this an export run, so the other
    // kinds need copy_to_subfolder blank, which its default is not. A given destination wins over
    // the subfolder: dest_folder "/out" exports to "/out", and only without it does "web" below
    // "/p" become "/p/web".
    if (subfolder && !dest.empty()) {
        destination = dest;
    } else if (subfolder) {
        if (folder.empty()) {
            default_chosen = true;
            destination = default_folder;
        } else {
            destination = fs::path(folder) / *subfolder;
        }
    } else if (target == "export_folder") {
        destination = dest_or_default();
    } else if (!handoff_on && target == "none" && dest.empty()) {
        kind = Kind::SyncOnly;
    } else if (!handoff_on) {
        destination = dest_or_default();
    } else if (!dest.empty()) {
        destination = dest;
    } else if (!config.extract_embedded_jpeg &&
               (settings.format == "ORIGINAL" ||
                (config.render_for_handoff.has_value() && !*config.render_for_handoff))) {
        // The originals themselves go to the app when the format is ORIGINAL or render_for_handoff
        // is explicitly false, unless embedded JPEGs were asked for. With render_for_handoff
        // unset, other formats are rendered into the default folder first.
        kind = Kind::DirectHandoff;
    } else {
        default_chosen = true;
        destination = default_folder;
    }
    // The refusal comes before any write or move: otherwise the originals would leave their folder
    // while their exports lie only in the temporary folder.
    if (default_chosen && config.move_sources_to_trash_folder)
        return base::Error(std::string(
            ui_text("The originals cannot go to the Trash before an export folder is chosen",
                    "Không thể chuyển ảnh gốc vào thùng rác khi chưa chọn thư mục xuất ảnh đích")));

    if (kind != Kind::Export) {
        SyncRunTotals totals;
        totals.selected = selected;
        // The flag is polled before each photo, so `i` is the number already processed when the
        // run stops. Past this loop a sync run no longer looks at the flag and goes on to its end.
        for (std::size_t i = 0; i < selection.size(); ++i) {
            if (cancel_requested(control)) {
                return cancelled_run_result(config, i, selected, total_scanned, 0,
                                            totals.sidecars_written, folder_key, start);
            }
            const PhotoItemMetadata& p = *selection[i];
            // A success that holds false means that no sidecar was written, which is neither
            // counted nor a failure.
            auto written =
                write_rating_sidecar(p, config.write_xmp_sidecar, config.write_xmp_ratings);
            if (!written.ok()) {
                totals.sidecar_failures.push_back(
                    fmt::format("{} (.xmp): {}", p.file_name, written.error().message()));
            } else if (*written) {
                ++totals.sidecars_written;
            }
            if (services.progress) services.progress(i + 1, selected, p.file_name);
        }
        MetadataPass metadata = apply_metadata_edits_to_sidecars(config, selection);
        totals.metadata_written = metadata.written;
        totals.metadata_failures = std::move(metadata.failures);
        // The hand-off follows the sidecar writes, so these are on disk by the time the app opens
        // the originals.
        if (kind == Kind::DirectHandoff) {
            std::vector<std::string> paths;
            for (const PhotoItemMetadata* p : selection) paths.push_back(p->file_path);
            json handoff = hand_off(services, target, paths, folder_key);
            if (!handoff.is_null()) totals.handoff = std::move(handoff);
        }
        if (config.move_rejected_to_trash_folder) {
            MovedPhotos moved = move_photos_to_subfolder(folder, "_Loai_Bo", rejected(selection));
            totals.moved_rejected = moved.count;
            totals.trashed_paths = std::move(moved.paths);
        }
        // The editor now holds the files it was handed: they are not moved away under it.
        const bool handed_off = totals.handoff && handoff_succeeded(*totals.handoff);
        if (config.move_sources_to_trash_folder && !handed_off) {
            MovedPhotos moved = move_photos_to_subfolder(folder, "_Thung_Rac", selection);
            totals.moved_to_trash = moved.count;
            totals.trashed_paths.insert(totals.trashed_paths.end(), moved.paths.begin(),
                                        moved.paths.end());
        }
        return sync_run_result(config, totals, total_scanned, folder_key, start);
    }

    // Export run.
    for (const PhotoItemMetadata* p : selection) {
        const fs::path parent = fs::path(p->file_path).parent_path();
        if (parent.empty()) continue;
        // Exports must not land among the originals. A destination that does not exist yet cannot
        // be examined and so passes, which lets the test run before the folder is made.
        if (same_directory(parent, destination)) {
            return base::Error(ui_format(
                "The destination {} is the folder of the original {}. Choose another subfolder",
                "Thư mục đích {} trùng thư mục chứa ảnh gốc {}. Hãy chọn thư mục con khác",
                destination.string(), p->file_name));
        }
    }
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec)
        return base::Error(ui_format("Could not make the destination folder: {}",
                                     "Không tạo được thư mục đích: {}", ec.message()));
    write_export_marker(folder, destination);

    // Only rendered files need the work and partial folders; embedded JPEGs and originals go
    // without, and the job context then holds a null folder and no partial path.
    const bool rendering = !config.extract_embedded_jpeg && settings.format != "ORIGINAL";
    std::unique_ptr<ExportWorkFolder> work;
    std::optional<ScopedFolder> partial_guard;
    std::optional<fs::path> partial;
    if (rendering) {
        auto made = create_export_temp_dir();
        if (!made.ok()) return made.error();
        work = std::make_unique<ExportWorkFolder>(*made);
        auto partial_made = create_partial_export_dir(destination);
        if (!partial_made.ok()) return partial_made.error();
        partial = *partial_made;
        // From here each way out, early returns included, removes the partial folder.
        partial_guard.emplace(*partial);
    }
    const std::string destination_text = base::utf8_lossy(destination.string());
    // Checked before the edits are written, so a run cancelled during the preparation leaves the
    // sidecars as they were.
    if (cancel_requested(control))
        return cancelled_run_result(config, 0, selected, total_scanned, 0, 0, destination_text,
                                    start);

    MetadataPass metadata = apply_metadata_edits_to_sidecars(config, selection);
    std::vector<PhotoItemMetadata> selected_copy;  // plan input; the records are small
    selected_copy.reserve(selection.size());
    for (const PhotoItemMetadata* p : selection) selected_copy.push_back(*p);
    // Names are planned for the whole selection in one go, in its order; the loop below relies on
    // plan[i] belonging to selection[i].
    const std::vector<ExportPlanEntry> plan =
        plan_output_names(selected_copy, destination, config, folder_key,
                          config.extract_embedded_jpeg, settings.format);

    ExportWorkerState worker;
    {
        std::lock_guard lock(control.mutex);
        control.slots.push_back(worker.slot);
    }
    const std::optional<BlendFilmRecipe> run_recipe(recipe);
    const ExportJobContext context{config,     settings, run_recipe,
                                   recipes,    worker,   &control.cancelled,
                                   work.get(), partial,  services.tool};
    std::vector<std::optional<PhotoExportResult>> results(selection.size());
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < selection.size(); ++i) {
        if (cancel_requested(control)) break;
        results[i] = write_export_job(context, *selection[i], plan[i]);
        // Failed photos count as done; only a job cut short by cancellation does not.
        if (!results[i]->cancelled) {
            ++done;
            if (services.progress) services.progress(done, selected, selection[i]->file_name);
        }
    }
    // The working folders go before the hand-off and the moves, so the app does not meet half-made
    // files beside the finished ones.
    work.reset();
    partial_guard.reset();

    ExportRunTotals totals;
    totals.selected = selected;
    totals.destination = destination_text;
    totals.format = settings.format;
    totals.metadata_written = metadata.written;
    totals.metadata_failures = std::move(metadata.failures);
    bool cancelled = false;
    std::vector<std::string> handoff_list;
    std::set<std::string> failed_sources;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i] || results[i]->cancelled) {
            cancelled = true;
            continue;
        }
        PhotoExportResult& r = *results[i];
        totals.exported += r.exported;
        totals.embedded_fallbacks += r.embedded_fallbacks;
        totals.sidecars_written += r.sidecars_written;
        totals.failed_names.insert(totals.failed_names.end(), r.failed_names.begin(),
                                   r.failed_names.end());
        totals.failures.insert(totals.failures.end(), r.failures.begin(), r.failures.end());
        totals.warnings.insert(totals.warnings.end(), r.warnings.begin(), r.warnings.end());
        // A photo without an output is handed over as its original, and so that original has to
        // stay in place: failed_sources keeps it out of the move to "_Thung_Rac" below.
        if (r.output) {
            handoff_list.push_back(r.output->string());
        } else {
            handoff_list.push_back(selection[i]->file_path);
            failed_sources.insert(selection[i]->file_path);
        }
    }
    // A request that arrives during the last job still stops the run here, before any hand-off or
    // move.
    if (cancelled || cancel_requested(control)) {
        return cancelled_run_result(config, done, selected, total_scanned, totals.exported,
                                    totals.sidecars_written, destination_text, start);
    }
    if (handoff_on && !handoff_list.empty()) {
        json handoff = hand_off(services, target, handoff_list, folder_key);
        if (!handoff.is_null()) totals.handoff = std::move(handoff);
    }
    if (config.move_rejected_to_trash_folder) {
        MovedPhotos moved = move_photos_to_subfolder(folder, "_Loai_Bo", rejected(selection));
        totals.moved_rejected = moved.count;
        totals.trashed_paths = std::move(moved.paths);
    }
    // Unlike in a sync run, a successful hand-off does not block this move, since the app was
    // given the exports, and the originals it got in their place are left out.
    if (config.move_sources_to_trash_folder) {
        std::vector<const PhotoItemMetadata*> sources;
        for (const PhotoItemMetadata* p : selection)
            if (!failed_sources.contains(p->file_path)) sources.push_back(p);
        MovedPhotos moved = move_photos_to_subfolder(folder, "_Thung_Rac", sources);
        totals.moved_to_trash = moved.count;
        totals.trashed_paths.insert(totals.trashed_paths.end(), moved.paths.begin(),
                                    moved.paths.end());
    }
    return export_run_result(config, totals, total_scanned, start);
}

// The flag is lowered last, once the old slots are gone. Call this before a run starts: a flag
// still set would cancel it at its first check, and a call during a run would drop a pending
// cancel request.
void reset_workflow_control(WorkflowCancellation& control) {
    {
        std::lock_guard lock(control.mutex);
        control.slots.clear();
    }
    control.cancelled.store(false, std::memory_order_seq_cst);
}

base::Result<json> run_workflow_pipeline_worker(AppSharedState& state, std::string_view folder_key,
                                                const WorkflowPipelineConfig& config,
                                                const BlendFilmRecipe& recipe,
                                                const std::optional<RecipesMap>& recipes,
                                                const WorkflowServices& services) {
    std::vector<PhotoItemMetadata> photos;
    if (!folder_key.empty()) {
        auto listed = validate_photo_folder(state, folder_key);
        if (!listed.ok()) return listed.error();
        photos = std::move(*listed);
    }
    auto result = run_workflow(folder_key, photos, config, recipe, recipes,
                               state.workflow_cancellation, services);
    // Moved photos leave the cached list without a new scan. An error skips this, which loses
    // nothing because run_workflow returns errors only before it moves anything.
    if (result.ok()) drop_trashed_photos(state.photo_list_cache, std::string(folder_key), *result);
    return result;
}

// Takes the moved paths from the answer rather than from the totals, so it works for every shape:
// the cancelled and no-match answers carry an empty list and end early, without touching the
// cache.
void drop_trashed_photos(PhotoListCache& cache, const std::string& folder_key, const json& result) {
    if (!result.is_object()) return;
    const auto it = result.find("trashed_paths");
    if (it == result.end() || !it->is_array()) return;
    std::set<std::string, std::less<>> gone;
    for (const json& entry : *it)
        if (entry.is_string()) gone.insert(entry.get<std::string>());
    if (gone.empty()) return;
    (void)cache.with([&](PhotoListMap& lists) {
        const auto found = lists.find(folder_key);
        if (found == lists.end()) return;
        std::erase_if(found->second,
                      [&](const PhotoItemMetadata& p) { return gone.contains(p.file_path); });
    });
}

base::Result<json> open_in_external_app_worker(AppSharedState& state, ExternalAppLauncher& launcher,
                                               const std::string& target_app,
                                               const std::vector<std::string>& paths,
                                               std::string_view folder_key, bool write_xmp) {
    std::vector<PhotoItemMetadata> photos;
    if (!folder_key.empty()) {
        // A folder that cannot be listed does not stop the opening: the paths are handed over with
        // no photo records, where the pipeline worker above returns the error.
        auto listed = validate_photo_folder(state, folder_key);
        if (listed.ok()) photos = std::move(*listed);
    }
    return open_in_external_editor(launcher, target_app, paths, std::string(folder_key), photos,
                                   write_xmp);
}

}  // namespace tavo::desktop
