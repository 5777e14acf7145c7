/*
 * Splits a project's styles into those whose models are loaded into memory and those whose model
 * files are just downloaded, and does that work for one style at a time. plan() has to come before
 * warm_style(), because it fills the warm set that warm_style() looks up; a style not found there
 * takes the download path. Project ids travel to the service loop through an unbounded channel
 * made in the constructor, with request() at one end and the holder of the taken receiver at the
 * other. The warm set and the receiver each have a mutex, and neither is held across a co_await.
 */
#include "engine/scan/project/pre_edit/style_warming.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "engine/scan/project/pre_edit/edit_model_cache.hpp"
#include "engine/scan/project/pre_edit/model_load_backoff.hpp"
#include "engine/scan/project/pre_edit/service_target.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

std::string style_list(const std::vector<data::PreEditStyle>& styles) {
    std::string out = "[";
    for (std::size_t i = 0; i < styles.size(); ++i) {
        if (i > 0) out += ", ";
        out += styles[i].style_id.to_hyphenated();
    }
    return out + "]";
}

}  // namespace

StyleWarming::StyleWarming(EditModelCache& models, const ModelLoadBackoff& backoff)
    : models_(models), backoff_(backoff) {
    auto [tx, rx] = base::mpsc::unbounded<base::Uuid>();
    tx_ = std::move(tx);
    rx_.emplace(std::move(rx));
}

std::vector<data::PreEditStyle> StyleWarming::plan(const base::Uuid& project_id,
                                                   const base::Result<PersistedStyles>& stored) {
    std::vector<data::PreEditStyle> plan;
    if (stored.ok()) {
        plan = ordered_styles(*stored);
    } else {
        TAVO_WARN(kServiceTarget, "Failed to load styles to warm for project {}: {}",
                  project_id.to_hyphenated(), stored.error().chain());
    }
    TAVO_INFO(kServiceTarget, "Warming {} style(s) for project {}: {}", plan.size(),
              project_id.to_hyphenated(), style_list(plan));
    std::vector<base::Uuid> warm;
    for (std::size_t i = 0; i < plan.size() && i < kMaxWarmStyles; ++i)
        warm.push_back(plan[i].style_id);
    // A failed read gets here with an empty plan, so it empties the previous warm set instead of
    // keeping it. With 6 planned styles, the first 4 become warm and the caller still gets all 6
    // back.
    replace_warm_styles(std::move(warm));
    return plan;
}

boost::asio::awaitable<void> StyleWarming::warm_style(data::PreEditStyle style) {
    const auto style_text = style.style_id.to_hyphenated();
    // Looked up once, before the first co_await, so a warm set replaced while this coroutine is
    // suspended does not change the path it is on.
    const bool hold_in_memory = is_warm(style.style_id);
    auto loader = models_.loader();
    if (hold_in_memory) {
        if (!loader) {
            TAVO_DEBUG(kServiceTarget, "Not warming style {}: no edit model loader yet",
                       style_text);
            co_return;
        }
        (void)co_await models_.ensure_model(std::move(style), std::move(loader));
        co_return;
    }
    if (!loader) co_return;
    if (loader->is_model_cached(style) || backoff_.failed_recently(style.style_id)) co_return;
    TAVO_INFO(kServiceTarget, "Downloading edit model for style {} ahead of use", style_text);
    auto done = co_await loader->download_model(style, models_.load_context());
    if (!done.ok()) {
        TAVO_WARN(kServiceTarget, "Failed to download edit model for style {} ahead of use: {}",
                  style_text, done.error().chain());
    }
}

bool StyleWarming::is_warm(const base::Uuid& style_id) const {
    std::lock_guard lock(warm_mu_);
    return warm_.contains(style_id);
}

void StyleWarming::replace_warm_styles(std::vector<base::Uuid> style_ids) {
    std::lock_guard lock(warm_mu_);
    warm_ = std::unordered_set<base::Uuid>(style_ids.begin(), style_ids.end());
}

std::vector<base::Uuid> StyleWarming::warm_styles() const {
    std::lock_guard lock(warm_mu_);
    return {warm_.begin(), warm_.end()};
}

void StyleWarming::request(const base::Uuid& project_id) {
    auto tx = tx_;
    if (tx.try_send(base::Uuid(project_id)) != base::SendStatus::Sent) {
        TAVO_DEBUG(kServiceTarget, "styled-render service is gone; dropping warm request for {}",
                   project_id.to_hyphenated());
    }
}

std::optional<base::mpsc::Receiver<base::Uuid>> StyleWarming::take_receiver() {
    std::lock_guard lock(rx_mu_);
    // Moving out of an optional would leave it engaged with a moved-from receiver; the exchange
    // resets it, so a second call gets none.
    return std::exchange(rx_, std::nullopt);
}

}  // namespace tavo::engine::scan::project::pre_edit
