/*
 * Ties the registration of a pre-edit state to the lifetime of its run: the constructor only
 * stores its parts, and the destructor deregisters the state.
 */
#include "engine/scan/project/pre_edit/run_context.hpp"

#include <utility>

#include "engine/scan/project/pre_edit/styled_render_service.hpp"

namespace tavo::engine::scan::project::pre_edit {

PreEditRunContext::PreEditRunContext(std::shared_ptr<StyledRenderService> service,
                                     std::shared_ptr<ProjectPreEditState> state,
                                     std::vector<base::Uuid> raw_files_order,
                                     std::shared_ptr<PreEditProgress> progress,
                                     std::shared_ptr<const sse::SseNotifier> inference_progress)
    : m_service(std::move(service)),
      m_state(std::move(state)),
      m_order(std::move(raw_files_order)),
      m_progress(std::move(progress)),
      m_inference_progress(std::move(inference_progress)) {}

PreEditRunContext::~PreEditRunContext() {
    // The destructor's body runs before the members are destroyed, so service and state are both
    // still held during the call.
    if (m_service && m_state) m_service->deregister_pre_edit_state(m_state);
}

}  // namespace tavo::engine::scan::project::pre_edit
