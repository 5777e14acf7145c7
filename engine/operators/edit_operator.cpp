#include "engine/operators/edit_operator.hpp"

namespace tavo::engine::operators {
namespace {

base::Error not_available(const base::Uuid& style_id) {
    return base::Error::format("Edit model for style {} is not available",
                               style_id.to_hyphenated());
}

}  // namespace

base::Result<std::shared_ptr<EditOperator>> EditOperator::create(EditOperatorInputs inputs) {
    if (!inputs.settings) return base::Error("edit settings are missing");
    if (!inputs.notifier) return base::Error("event notifier is missing");
    return std::make_shared<EditOperator>(std::move(inputs));
}

boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>>
EditOperator::load_edit_model(base::Uuid style_id) {
    co_return not_available(style_id);
}

boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>>
EditOperator::load_or_download_edit_model(base::Uuid style_id) {
    co_return not_available(style_id);
}

}  // namespace tavo::engine::operators
