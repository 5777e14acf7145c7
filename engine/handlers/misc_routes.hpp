#pragma once
// The miscellaneous route group: sign-in credentials, supported file extensions, the event
// stream, attached disks, feature flags, capabilities, scan models and the pre-edit
// pre-render, tried in that order. Built once from the shared handles below; a request that
// none of its routes accepts falls through to the next group of the route tree.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "capabilities/capabilities.hpp"
#include "capabilities/scan_model_kind.hpp"
#include "cloud/auth_store.hpp"
#include "data/pre_edit_style.hpp"
#include "engine/http/filter.hpp"
#include "engine/sse/notifier.hpp"
#include "engine/sse/system_events.hpp"
#include "feature-flags/feature_flags.hpp"
#include "os/disk.hpp"

namespace tavo::engine::handlers {

// Queues styled renders of one photo in the given styles, in order, skipping those already
// queued or cached and those the photo cannot be rendered in; answers how many it queued.
// Blocking: it takes a database connection and touches files.
using PresetPrerender = std::function<base::Result<std::uint64_t>(
    const base::Uuid& asset_id, const std::vector<data::PreEditStyle>& styles)>;

// The load state of a scan model as the inference engine reports it, read without waiting;
// not_loaded while there is no inference engine.
using ScanModelStatusReader = std::function<sse::ScanModelLoadStatus(capabilities::ScanModelKind)>;

// What the group's routes share, each handle cloned into the requests that use it.
struct MiscRouteServices {
    std::shared_ptr<const sse::SseNotifier> notifier;
    cloud::AuthStore auth_store;
    feature_flags::FeatureFlags feature_flags;
    std::shared_ptr<const capabilities::Capabilities> capabilities;
    ScanModelStatusReader scan_model_status;  // empty: the engine has no inference engine
    PresetPrerender prerender;
    // Where the blocking work of the routes runs (disk queries, the pre-render).
    std::shared_ptr<base::BlockingPool> blocking;
    // The volumes of this machine; tests give their own.
    std::shared_ptr<os::DiskDescriber> disks = os::default_disk_describer();
};

// The largest body POST /pre_edit/prerender accepts.
inline constexpr std::uint64_t kPrerenderBodyLimit = 65536;
// The largest sign-in or feature-flag document: a few short texts.
inline constexpr std::uint64_t kSmallDocumentLimit = 65536;

http::BoxedFilter misc_routes(MiscRouteServices services);

}  // namespace tavo::engine::handlers
