#pragma once
// The item machinery of an edit-inference run: the (photo, style) work list, and the
// driver that keeps at most N items in flight, starts them in work-list order, hands
// each on as it finishes, and takes no new item once the run is cancelled.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "engine/edit_inference/pipeline.hpp"

namespace tavo::engine::edit_inference {

struct InferenceWorkItem {
    std::filesystem::path file;
    ResolvedStyle style;
};

// A (style, photo) pair whose result a caller already has; its paths compare by
// component ("a//b" and "a/b" are one photo).
struct PrecomputedKey {
    base::Uuid style_id;
    std::filesystem::path file;
};

// File by file in the given order, each file's styles in list order, leaving out the
// pairs already computed.
std::vector<InferenceWorkItem> build_work_list(std::span<const std::filesystem::path> files,
                                               std::span<const ResolvedStyle> styles,
                                               std::span<const PrecomputedKey> precomputed = {});

// Finds where one photo's image is read from instead of the photo itself (none: the photo).
using ImageSourceResolver =
    std::function<boost::asio::awaitable<base::Result<std::optional<std::filesystem::path>>>(
        const std::filesystem::path&)>;

struct ItemOutput {
    base::Result<ImageInferenceOutput> result;
    InferenceWorkItem item;
    InferenceTimings timings;
};

// One item: the resolver (its error: "Failed to resolve inference image source"), then
// the pipeline in a "perform_edit_inference" span (its error: "Failed to infer edit
// parameters"), timed as a whole. Never fails as a whole.
boost::asio::awaitable<ItemOutput> perform_edit_inference(
    std::shared_ptr<const InferenceServices> services, InferenceWorkItem item,
    std::optional<std::uint32_t> image_size, bool auto_rotation, ImageSourceResolver resolver = {});

// Runs the items with at most `parallelism` in flight, each logged "inferring item {}" as
// it is taken, in work-list order. `on_finished` sees every finished item, in the order
// they finish, on the driving coroutine. Once `cancelled` fires no further item is taken;
// those in flight still finish and are handed on.
boost::asio::awaitable<void> run_items(std::shared_ptr<const InferenceServices> services,
                                       std::vector<InferenceWorkItem> work, std::size_t parallelism,
                                       base::StopToken cancelled,
                                       std::optional<std::uint32_t> image_size, bool auto_rotation,
                                       ImageSourceResolver resolver,
                                       std::function<void(ItemOutput)> on_finished);

}  // namespace tavo::engine::edit_inference
