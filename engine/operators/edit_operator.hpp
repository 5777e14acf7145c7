#pragma once
// The edit operator: the service behind the edit routes, and the engine's one
// implementation of the edit-model loader.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "db/pool.hpp"
#include "engine/operators/edit_model_loader.hpp"
#include "engine/operators/lightroom_plugin.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/scan/scanner/scanner.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::operators {

struct EditOperatorInputs {
    std::shared_ptr<sse::SseNotifier> notifier;
    std::shared_ptr<scan::Scanner> scanner;
    scan::EngineSettings settings;
    boost::asio::any_io_executor ml_pool;
    LightroomPlugin lightroom_plugin;
    ::tavo::db::ConnectionPool pool;
};

class EditOperator final : public EditModelLoader,
                           public std::enable_shared_from_this<EditOperator> {
  public:
    // Fails when the edit settings are missing.
    static base::Result<std::shared_ptr<EditOperator>> create(EditOperatorInputs inputs);

    // Edit models are served once the edit models' own code joins; until then every style
    // answers that its model is not available.
    boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>> load_edit_model(
        base::Uuid style_id) override;
    boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>>
    load_or_download_edit_model(base::Uuid style_id) override;

    [[nodiscard]] const EditOperatorInputs& inputs() const { return inputs_; }

    explicit EditOperator(EditOperatorInputs inputs) : inputs_(std::move(inputs)) {}

  private:
    EditOperatorInputs inputs_;
};

}  // namespace tavo::engine::operators
