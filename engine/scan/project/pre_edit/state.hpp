#pragma once
// The shared state of one project's pre-edit in one style: the photos it works on (each by
// its RAW file) and where their pre-edit XMPs go, the style's loaded model, the tentative
// inference results the final pass reuses, the two locks that keep tentative renders and the
// final pass apart, the claims on (photo, style) pairs, and the project's pre-edit progress.
//
// Names used elsewhere for the same things: ProjectPreEditState = PreEditRenderContext,
// authority_gate = detached_renders, claim registry = claims map.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/rw_lock.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/pre_edit_style.hpp"
#include "db/pool.hpp"
#include "engine/edit_inference/records.hpp"
#include "engine/scan/progress.hpp"
#include "engine/scan/project/pre_edit/once_cells.hpp"
#include "engine/scan/project/pre_edit/render_jpeg.hpp"

namespace tavo::engine::scan::project::pre_edit {

inline constexpr const char* kPreEditTarget = "tavo_revera_engin::scan::project::pre_edit";

// The first file of the list that is a RAW, names an existing regular file and can be
// made canonical, as its canonical path; the files that fail one of these are skipped.
std::optional<std::filesystem::path> first_readable_raw_file(const std::vector<data::File>& files);

// A photo of the pre-edit: its asset record and the canonical path of its RAW file.
struct RawFileRecord {
    data::Asset asset;
    std::filesystem::path raw_path;
};
using RawFiles = std::unordered_map<base::Uuid, RawFileRecord>;

struct RawFilesTable {
    RawFiles raw_files;
    // The ids of `raw_files` at their positions in the asset list (an id given twice is
    // listed twice).
    std::vector<base::Uuid> order;
};

// The assets with a readable RAW file; a later asset of one id replaces an earlier one.
RawFilesTable build_raw_files(std::span<const data::AssetGroup> assets);

// Canonical RAW path -> "<style folder>/<asset id, 32 digits>.xmp".
using XmpPaths = std::map<std::filesystem::path, std::filesystem::path>;
XmpPaths build_xmp_paths(const RawFiles& raw_files, const std::filesystem::path& edit_workspace_dir,
                         const base::Uuid& project_id, const base::Uuid& style_id);

// A tentative render's inference of one photo, as the final pass takes it up.
struct TentativeInferenceResult {
    std::filesystem::path path;  // the RAW
    edit_inference::ImageInferenceOutput output;
    bool jpeg_rendered = false;
};

// An asynchronous read-write lock over a flag that only its holders read or change.
struct GuardedFlag {
    base::RwLock lock;
    bool value = false;  // read under a read hold, changed under the write hold
};

// Who renders a (photo, style) pair: one holder at a time, by claim kind.
class ClaimRegistry {
  public:
    // Takes the pair for `kind` when nobody holds it; false when somebody does.
    bool try_claim(const base::Uuid& asset, const base::Uuid& style, std::uint8_t kind);
    // Sets the pair's kind whoever held it.
    void set(const base::Uuid& asset, const base::Uuid& style, std::uint8_t kind);
    void release(const base::Uuid& asset, const base::Uuid& style);
    [[nodiscard]] std::optional<std::uint8_t> kind(const base::Uuid& asset,
                                                   const base::Uuid& style) const;
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex m_mu;
    std::map<std::pair<base::Uuid, base::Uuid>, std::uint8_t> m_claims;
};

// One project's pre-edit in one style, shared by its pass, the pass's renders and the
// styled-render service's renders of the project while the pass runs.
struct ProjectPreEditState {
    base::Uuid project_id;
    data::PreEditStyle primary_style;
    // The style's model, its common develop settings included.
    std::shared_ptr<const ml::EditModel> model;
    base::Uuid model_id;  // which model of the style `model` is
    RawFiles raw_files;
    XmpPaths xmp_paths;
    // The edit folder, the converter, the database, the events and caches, the live
    // requests and the reference locks the styled JPEG renders use.
    std::shared_ptr<const PreEditJpegContext> jpeg;
    // The engine's one intermediate-DNG table.
    std::shared_ptr<IntermediateDngCells> intermediate_dngs;
    // Where the inference DNGs of corrections are cached.
    std::filesystem::path derived_data_dir;

    // RAW path -> result; locked for one insert, one flag update or the final pass's take.
    std::shared_ptr<base::AsyncSemaphore> tentative_results_lock = base::AsyncSemaphore::make(1);
    std::map<std::filesystem::path, TentativeInferenceResult> tentative_results;
    // True once the final XMPs are written; the final pass holds it for writing meanwhile.
    GuardedFlag xmp_authority;
    // Tentative renders hold it for reading around the authority check, detached renders
    // to their end; the final pass drains it with one write hold.
    GuardedFlag authority_gate;
    ClaimRegistry claims;

    [[nodiscard]] const base::Uuid& style_id() const { return primary_style.style_id; }
    [[nodiscard]] const std::filesystem::path& edit_workspace_dir() const;
};

// The project's pre-edit progress, the stage of kind 3 in its progress reports: the photos
// whose pre-edit finished by any path, published about once per percent over an idle
// connection, the last count re-sent by flush.
class PreEditProgress {
  public:
    PreEditProgress() = default;

    // Starts afresh with `total` photos; a previous count and its set go.
    void start(std::uint64_t total, ::tavo::db::ConnectionPool pool,
               std::shared_ptr<const sse::SseNotifier> notifier, const base::Uuid& project_id,
               const std::shared_ptr<base::BlockingPool>& reports_on);
    // Nothing before start; an id counted already changes nothing.
    void mark_done(const base::Uuid& asset_id);
    void mark_all_done(std::span<const base::Uuid> asset_ids);
    // Publishes the count reached when a skipped publication left it unpublished, waiting
    // for a connection; nothing before start or for a total of 0. Done once it has run.
    scan::ReportDone flush();

    [[nodiscard]] std::uint64_t done_count() const;
    // The slot the scan's status update flushes before it writes the stage's bit.
    [[nodiscard]] const scan::SharedPhaseProgress& shared() const { return m_shared; }

  private:
    void publish_locked(std::uint64_t count);

    scan::SharedPhaseProgress m_shared = std::make_shared<scan::SharedPhaseProgressSlot>();
    std::unordered_set<base::Uuid> m_done;  // guarded by m_shared->mu
};

}  // namespace tavo::engine::scan::project::pre_edit
