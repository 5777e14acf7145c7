#pragma once
// The edit-correction collection job: collects the corrections of the requested styles from
// the recent catalogs, reports them (one analytics summary, then per photo and per catalog on
// the event stream) and removes correction data left unchanged for half a year. Blocking;
// the edit operator runs it on a blocking worker and waits for it.

#include <filesystem>
#include <memory>
#include <vector>

#include "base/uuid.hpp"
#include "edit/corrections/catalog_scan.hpp"

namespace tavo::engine::analytics {
class AnalyticsSink;
}
namespace tavo::engine::sse {
class SseNotifier;
}

namespace tavo::engine::operators {

// Never fails: every problem is logged and the clean-up runs whatever happened before. Each
// catalog is read by `reader`: the engine's reads it in a catalog reader's child.
void run_edit_correction_collection(const std::vector<base::Uuid>& style_ids,
                                    const std::filesystem::path& edit_workspace_dir,
                                    analytics::AnalyticsSink* analytics,
                                    const sse::SseNotifier& notifier,
                                    const ::tavo::edit::corrections::CorrectionReader& reader);

}  // namespace tavo::engine::operators
