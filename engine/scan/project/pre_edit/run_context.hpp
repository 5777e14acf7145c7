#pragma once
// One run of a project's pre-edit pass: its state, the order of its photos and its progress,
// held with the service the state is registered with for as long as the run goes.

#include <memory>
#include <vector>

#include "base/uuid.hpp"
#include "engine/scan/project/pre_edit/state.hpp"

namespace tavo::engine::scan::project::pre_edit {

class StyledRenderService;

// One run of a project's pass: what its streaming and final passes share. Dropping the last
// reference deregisters the state from the service first.
class PreEditRunContext {
  public:
    PreEditRunContext(std::shared_ptr<StyledRenderService> service,
                      std::shared_ptr<ProjectPreEditState> state,
                      std::vector<base::Uuid> raw_files_order,
                      std::shared_ptr<PreEditProgress> progress,
                      std::shared_ptr<const sse::SseNotifier> inference_progress = nullptr);
    ~PreEditRunContext();
    PreEditRunContext(const PreEditRunContext&) = delete;
    PreEditRunContext& operator=(const PreEditRunContext&) = delete;

    [[nodiscard]] const std::shared_ptr<ProjectPreEditState>& state() const { return m_state; }
    [[nodiscard]] const std::vector<base::Uuid>& raw_files_order() const { return m_order; }
    [[nodiscard]] const std::shared_ptr<PreEditProgress>& progress() const { return m_progress; }
    [[nodiscard]] const std::shared_ptr<StyledRenderService>& service() const { return m_service; }
    // Where the final pass's edit inference reports its progress; none: it reports nothing.
    [[nodiscard]] const std::shared_ptr<const sse::SseNotifier>& inference_progress() const {
        return m_inference_progress;
    }

  private:
    std::shared_ptr<StyledRenderService> m_service;
    std::shared_ptr<ProjectPreEditState> m_state;
    std::vector<base::Uuid> m_order;
    std::shared_ptr<PreEditProgress> m_progress;
    std::shared_ptr<const sse::SseNotifier> m_inference_progress;
};

}  // namespace tavo::engine::scan::project::pre_edit
