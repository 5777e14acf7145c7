#pragma once
// The shoot-type task of a local project scan: it waits for the sampled photos to be
// assessed, classifies the shoot from them and stores the inferred shoot type.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/scan/context.hpp"
#include "feature-flags/configs.hpp"
#include "ml/shoot_type/taxonomy.hpp"

namespace tavo::engine::scan::project {

struct ShootTypeTaskInputs {
    // The flag's configuration; absent when shoot-type detection is off.
    std::optional<feature_flags::ShootTypeDetectionConfig> config;
    std::unordered_set<base::Uuid> sample;
    std::shared_ptr<const ScanContext> context;
    base::Uuid project_id;
    // Each sampled photo once its assessment completed.
    base::mpsc::Receiver<base::Uuid> sample_feed;
};

// Never fails the scan: its error is only logged by the caller.
boost::asio::awaitable<base::Result<void>> shoot_type_task(ShootTypeTaskInputs inputs);

// What the shoot-type task depends on besides its inputs; tests replace them.
struct ShootTypeTaskServices {
    // The taxonomy with its prompt matrix; the engine's built-in one by default.
    std::function<base::Result<ml::shoot_type::ShootTypeTaxonomy>()> load_classifier =
        ml::shoot_type::load_embedded_prompts;
};

boost::asio::awaitable<base::Result<void>> shoot_type_task(ShootTypeTaskInputs inputs,
                                                           ShootTypeTaskServices services);

}  // namespace tavo::engine::scan::project
