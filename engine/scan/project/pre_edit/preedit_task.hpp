#pragma once
// The automatic pre-edit's part in a local project scan: the project pass that applies the
// project's primary style to its photos once the scan has read, assessed, grouped and
// de-duplicated them. The scan tells the pass when that point is reached.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <variant>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/progress.hpp"

namespace tavo::engine::scan {
struct EditEnvironment;
}

namespace tavo::engine::scan::project::pre_edit {

class StyledRenderService;

// A notification with one stored permit: a notify while nobody waits is kept and taken by
// the next wait; further notifies before that wait add nothing. One waiter at a time.
class PreEditReady {
  public:
    PreEditReady();
    void notify();
    // Returns once a permit is there, taking it.
    boost::asio::awaitable<void> wait();

  private:
    base::mpsc::Sender<std::monostate> tx_;
    base::mpsc::Receiver<std::monostate> rx_;
};

struct PreEditTaskInputs {
    base::Uuid project_id;
    std::shared_ptr<StyledRenderService> styled_render;
    std::shared_ptr<const scan::EditEnvironment> edit_environment;
    std::shared_ptr<const scan::ScanContext> context;
    // The scan's asset groups in the scan's order, read only.
    std::shared_ptr<const std::vector<data::AssetGroup>> assets;
    // Notified by the scan once the project is ready for its pre-edit.
    std::shared_ptr<PreEditReady> ready;
    // How long the streaming pass may take to drain once stopped before it is aborted.
    std::chrono::steady_clock::duration stream_drain_time = std::chrono::seconds(120);
};

// The project's pre-edit pass: reads the project's primary style (none: nothing to do),
// loads its model, registers the pass's state with the styled-render service, and once
// the scan is ready runs the final pass over every RAW photo of the project (when the
// AutoPreEdit flag's settings ask for it). Success carries the pass's shared progress
// counter, or null when the pass counted nothing (the status update that marks PRE_EDIT
// then has no stage to finish). A set-up failure is "Pre-edit setup failed: {}" with the
// failing step's whole chain; the scan logs it and goes on.
boost::asio::awaitable<base::Result<scan::SharedPhaseProgress>> preedit_task(
    PreEditTaskInputs inputs);

}  // namespace tavo::engine::scan::project::pre_edit
