#pragma once
// Asynchronous entry points of the edit predictions: each runs one heavy synchronous
// prediction on the blocking pool and hands back its result with how long it waited for
// its inference session (a set of the edit pool, or the levelling model's lock). The
// wait is measured on the thread that ran the prediction, so it is this call's alone.
// Abandoning the returned operation leaves the prediction running; its set still goes
// back to the pool.

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/edit/packed_model.hpp"
#include "ml/rotation.hpp"

namespace tavo::ml {

template <typename T>
struct Waited {
    T value;
    std::chrono::nanoseconds wait{0};
};

// The model is taken by value: a copy only shares its handles, and the operation does
// not depend on the caller keeping anything alive.

// One photo's develop settings from its prepared input.
boost::asio::awaitable<base::Result<Waited<EditInferenceOutput>>> predict_edit_parameters(
    base::BlockingPool& blocking, EditModel model, EditModelInput input);

// The straightening of a decoded photo by the model's own levelling session.
boost::asio::awaitable<base::Result<Waited<RotationPrediction>>> predict_auto_level_async(
    base::BlockingPool& blocking, EditModel model, image::Rgb8Image image);

}  // namespace tavo::ml
