#pragma once
// Before a scan starts, the stored stage bits of the project and its photos are cleared
// as far as the request's reason wants the work redone; the scan then starts from what
// is left.

#include "base/error.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/requests.hpp"

namespace tavo::engine::scan {

// Clears the bits the request's reason selects, on one pooled connection (none for
// `Resume`). The first failing step ends it with that step's context text; the steps done
// before it stay done.
base::Result<void> prepare_project_for_scan(const ScanContext& context,
                                            const ProjectScanRequest& request);

}  // namespace tavo::engine::scan
