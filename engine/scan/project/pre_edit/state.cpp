/*
 * Finds the RAW file of each photo, derives the XMP paths from those files, and keeps the state
 * that concurrent renders share. The photo table comes first, because the path map is built from
 * its records. Claims sit behind the registry's own mutex, while progress uses the mutex of the
 * slot it shares with the scan's status update, so the counter and the set of finished ids change
 * together. Marks made before the progress is started are dropped.
 */
#include "engine/scan/project/pre_edit/state.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "engine/cache/pre_edit_paths.hpp"

namespace tavo::engine::scan::project::pre_edit {

namespace fs = std::filesystem;

std::optional<fs::path> first_readable_raw_file(const std::vector<data::File>& files) {
    for (const auto& file : files) {
        if (file.file_type != data::FileType::RAW) continue;
        struct stat st{};
        // stat follows symbolic links, so a link to a regular file passes while a directory or a
        // missing path is skipped.
        if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::error_code ec;
        // The error_code overload turns a file that vanished since the stat into a skip instead of
        // an exception.
        fs::path canonical = fs::canonical(file.path, ec);
        if (ec) continue;
        return canonical;
    }
    return std::nullopt;
}

RawFilesTable build_raw_files(std::span<const data::AssetGroup> assets) {
    RawFilesTable table;
    for (const auto& group : assets) {
        auto raw = first_readable_raw_file(group.files);
        if (!raw) continue;
        table.raw_files.insert_or_assign(group.asset.id,
                                         RawFileRecord{group.asset, std::move(*raw)});
    }
    // A second pass, because the hash map has no usable order. Assets A, B, A with no readable RAW
    // for B give the order A, A.
    for (const auto& group : assets) {
        if (table.raw_files.contains(group.asset.id)) table.order.push_back(group.asset.id);
    }
    return table;
}

XmpPaths build_xmp_paths(const RawFiles& raw_files, const fs::path& edit_workspace_dir,
                         const base::Uuid& project_id, const base::Uuid& style_id) {
    const fs::path dir = cache::auto_pre_edit_asset_dir(edit_workspace_dir, project_id, style_id);
    XmpPaths paths;
    for (const auto& [id, record] : raw_files)
        paths.emplace(record.raw_path, dir / (id.to_simple() + ".xmp"));
    return paths;
}

bool ClaimRegistry::try_claim(const base::Uuid& asset, const base::Uuid& style, std::uint8_t kind) {
    std::lock_guard lock(m_mu);
    // Test and insert share one lock, so of two racing callers one wins; the loser leaves the
    // stored kind untouched.
    return m_claims.try_emplace({asset, style}, kind).second;
}

void ClaimRegistry::set(const base::Uuid& asset, const base::Uuid& style, std::uint8_t kind) {
    std::lock_guard lock(m_mu);
    m_claims.insert_or_assign({asset, style}, kind);
}

void ClaimRegistry::release(const base::Uuid& asset, const base::Uuid& style) {
    std::lock_guard lock(m_mu);
    // Erases the pair whatever its kind, so a caller that may drop its own claims alone must check
    // the kind first.
    m_claims.erase({asset, style});
}

std::optional<std::uint8_t> ClaimRegistry::kind(const base::Uuid& asset,
                                                const base::Uuid& style) const {
    std::lock_guard lock(m_mu);
    auto it = m_claims.find({asset, style});
    if (it == m_claims.end()) return std::nullopt;
    return it->second;
}

std::size_t ClaimRegistry::size() const {
    std::lock_guard lock(m_mu);
    return m_claims.size();
}

const fs::path& ProjectPreEditState::edit_workspace_dir() const {
    return jpeg->settings->edit_workspace_dir;
}

void PreEditProgress::start(std::uint64_t total, ::tavo::db::ConnectionPool pool,
                            std::shared_ptr<const sse::SseNotifier> notifier,
                            const base::Uuid& project_id,
                            const std::shared_ptr<base::BlockingPool>& reports_on) {
    std::lock_guard lock(m_shared->mu);
    // Replacing the counter and clearing the set under one lock keeps old ids from counting
    // towards the new total.
    m_shared->counter.emplace(std::move(pool), std::move(notifier), project_id,
                              scan::ProgressStage::PreEdit, total, reports_on);
    m_done.clear();
}

void PreEditProgress::publish_locked(std::uint64_t count) {
    // The counter keeps the highest count, the last attempt and what was delivered: it
    // publishes at the total and at each new percent step, over an idle connection only.
    m_shared->counter->update(count);
}

void PreEditProgress::mark_done(const base::Uuid& asset_id) {
    std::lock_guard lock(m_shared->mu);
    if (!m_shared->counter) return;
    if (!m_done.insert(asset_id).second) return;
    // Capped for ids beyond the announced total: a fourth distinct id with a total of 3 still
    // publishes 3.
    publish_locked(std::min<std::uint64_t>(m_shared->counter->total, m_done.size()));
}

void PreEditProgress::mark_all_done(std::span<const base::Uuid> asset_ids) {
    std::lock_guard lock(m_shared->mu);
    if (!m_shared->counter) return;
    // Comparing sizes shows whether the batch held a new id, and the whole batch then costs one
    // publication.
    const std::size_t before = m_done.size();
    m_done.insert(asset_ids.begin(), asset_ids.end());
    if (m_done.size() == before) return;
    publish_locked(std::min<std::uint64_t>(m_shared->counter->total, m_done.size()));
}

scan::ReportDone PreEditProgress::flush() {
    std::lock_guard lock(m_shared->mu);
    if (!m_shared->counter || m_shared->counter->total == 0) return {};
    return m_shared->counter->flush();
}

std::uint64_t PreEditProgress::done_count() const {
    std::lock_guard lock(m_shared->mu);
    return m_done.size();
}

}  // namespace tavo::engine::scan::project::pre_edit
