#pragma once
// Keeping a project's styles ready ahead of their requests: which styles' models stay in
// memory (the warm styles), the requests to warm a project's styles, and the warming of
// one style.

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/pre_edit_style.hpp"
#include "engine/scan/project/pre_edit/styled_readiness.hpp"

namespace tavo::engine::scan::project::pre_edit {

class EditModelCache;
class ModelLoadBackoff;

class StyleWarming {
  public:
    // At most this many styles of a project have their models held in memory.
    static constexpr std::size_t kMaxWarmStyles = 4;

    // `models` and `backoff` outlive it.
    StyleWarming(EditModelCache& models, const ModelLoadBackoff& backoff);

    // The project's styles to keep ready, from what it stores (a failed read is logged and
    // plans none): its primary, then its warm styles, each style once; the first 4 become
    // the warm styles.
    std::vector<data::PreEditStyle> plan(const base::Uuid& project_id,
                                         const base::Result<PersistedStyles>& stored);
    // Gets a style ready ahead of its requests: a warm style's model is loaded into memory;
    // any other style's model file is only downloaded, unless it is on disk already or the
    // style's model failed to load recently. Errors are logged and dropped.
    boost::asio::awaitable<void> warm_style(data::PreEditStyle style);

    // The styles whose models are held in memory; replaces the previous set.
    void replace_warm_styles(std::vector<base::Uuid> style_ids);
    [[nodiscard]] std::vector<base::Uuid> warm_styles() const;

    // Asks the service loop to warm the project's styles; dropped (and logged) once the
    // loop has ended.
    void request(const base::Uuid& project_id);
    // Where warm requests are sent from outside the service.
    [[nodiscard]] base::mpsc::Sender<base::Uuid> requests() const { return tx_; }
    // The receiving end, for the one service loop; none once taken.
    std::optional<base::mpsc::Receiver<base::Uuid>> take_receiver();

  private:
    [[nodiscard]] bool is_warm(const base::Uuid& style_id) const;

    EditModelCache& models_;
    const ModelLoadBackoff& backoff_;
    // Guards `warm_` and nothing else; no other lock is taken while it is held.
    mutable std::mutex warm_mu_;
    std::unordered_set<base::Uuid> warm_;
    base::mpsc::Sender<base::Uuid> tx_;
    // Guards `rx_` while the loop takes it; nothing else is done under it.
    std::mutex rx_mu_;
    std::optional<base::mpsc::Receiver<base::Uuid>> rx_;
};

}  // namespace tavo::engine::scan::project::pre_edit
