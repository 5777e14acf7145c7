#pragma once
// The scan engine's handle: what the operators and routes use to queue scan work. The
// scan loops themselves join here with the folder scanning.

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "base/uuid.hpp"
#include "cloud/session.hpp"
#include "db/pool.hpp"
#include "engine/operators/edit_environment.hpp"
#include "engine/operators/edit_model_loader.hpp"
#include "engine/operators/styled_render.hpp"

namespace tavo::engine::operators {

// Assets whose files changed and need to be read again.
struct AssetsRequest {
    base::Uuid project_id;
    std::vector<base::Uuid> asset_ids;
};

struct ScannerInputs {
    ::tavo::db::ConnectionPool pool;
    EngineSettings settings;
    cloud::AuthStore auth;
    std::shared_ptr<StyledRenderQueue> styled_render;
    std::shared_ptr<EditModelLoaderSlot> loader_slot;
    EventSender events;
    std::shared_ptr<const cloud::Session> cloud;
    base::mpsc::Receiver<AssetsRequest> assets_requests;
};

// Messages to the scanner's task.
struct UnwatchProject {
    base::Uuid project_id;
};
using ScannerMessage = std::variant<UnwatchProject>;

class Scanner {
  public:
    static std::shared_ptr<Scanner> start(ScannerInputs inputs);
    [[nodiscard]] const ScannerInputs& inputs() const { return inputs_; }

    explicit Scanner(ScannerInputs inputs);

    // Asks the scanner's task to stop watching the project's folders. When the task has
    // stopped, the warning "Failed to unwatch project: {}" is all that happens.
    void unwatch_project(const base::Uuid& project_id) const;

    // The task's end of the message channel, for the scanner's task; none once taken.
    std::optional<base::mpsc::Receiver<ScannerMessage>> take_messages();

  private:
    ScannerInputs inputs_;
    mutable base::mpsc::Sender<ScannerMessage> messages_;
    std::optional<base::mpsc::Receiver<ScannerMessage>> messages_rx_;
};

}  // namespace tavo::engine::operators
