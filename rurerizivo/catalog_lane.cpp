#include "rurerizivo/catalog_lane.hpp"

namespace tavo::rurerizivo {

const std::shared_ptr<base::BlockingPool>& catalog_lane() {
    // Never destroyed: a job may still hold it while the process ends, and every statement
    // of a job ends with the engine's stop.
    static const auto* lane = new std::shared_ptr<base::BlockingPool>(
        std::make_shared<base::BlockingPool>("tavo-catalog", kCatalogLaneThreads));
    return *lane;
}

}  // namespace tavo::rurerizivo
