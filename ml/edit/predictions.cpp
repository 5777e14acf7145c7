/*
 * Runs the synchronous predictions as jobs on the blocking pool. Both jobs keep one order: clear
 * the thread's lock-wait total, predict, read the total, drop the handles the job owns, then
 * return either the error or the value with its wait.
 */
#include "ml/edit/predictions.hpp"

#include <memory>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::ml {

boost::asio::awaitable<base::Result<Waited<EditInferenceOutput>>> predict_edit_parameters(
    base::BlockingPool& blocking, EditModel model, EditModelInput input) {
    auto job = [model = EditModel(model),
                input = std::move(input)]() mutable -> base::Result<Waited<EditInferenceOutput>> {
        base::log::Span span(base::log::Level::Info, kEditTarget, "predict_edit_parameters");
        // The total belongs to the thread, so without this reset the waits of earlier work on the
        // same thread would count here too.
        reset_lock_wait_total();
        auto output = predict(model, std::move(input));
        const auto wait = lock_wait_total();
        model = EditModel{};
        if (!output.ok()) return std::move(output).error();
        return Waited<EditInferenceOutput>{std::move(*output), wait};
    };
    co_return co_await base::run_blocking(blocking, std::move(job), "predict_edit_parameters");
}

boost::asio::awaitable<base::Result<Waited<RotationPrediction>>> predict_auto_level_async(
    base::BlockingPool& blocking, EditModel model, image::Rgb8Image image) {
    // Levelling needs only this slot, so the job holds no pool handle and takes no session set.
    auto slot = model.auto_level;
    // Behind a shared pointer, copying the job copies a pointer and not the pixels.
    auto photo = std::make_shared<const image::Rgb8Image>(std::move(image));
    auto job = [slot = std::move(slot),
                photo = std::move(photo)]() mutable -> base::Result<Waited<RotationPrediction>> {
        base::log::Span span(base::log::Level::Info, kEditTarget, "predict_auto_level_async");
        reset_lock_wait_total();
        auto prediction = run_rotation(*slot, *photo);
        const auto wait = lock_wait_total();
        slot.reset();
        photo.reset();
        if (!prediction.ok()) return std::move(prediction).error();
        return Waited<RotationPrediction>{std::move(*prediction), wait};
    };
    co_return co_await base::run_blocking(blocking, std::move(job), "predict_auto_level_async");
}

}  // namespace tavo::ml
