/*
 * Works out which registered models are on disk and hands that list to the capability state, whose
 * update yields the transitions.
 */
#include "engine/lib/capability_seed.hpp"

#include <algorithm>

#include "engine/lib/startup_jobs.hpp"

namespace tavo::engine::lib {

std::vector<std::string> present_capability_models(const ml::ModelDirs& dirs) {
    std::vector<std::string> present;
    // Holds found and missing ids alike, so an id shared by several alternatives is looked up on
    // disk once and cannot enter the result twice.
    std::vector<std::string> seen;
    for (const auto& definition : capabilities::capability_registry()) {
        for (const auto& alternative : definition.alternatives) {
            for (const auto& id : alternative.models) {
                if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
                seen.push_back(id);
                const ml::AiModel* model = ml::ai_model(id);
                // An id with no model entry counts as absent and does not stop the search.
                if (model == nullptr) continue;
                // Models meant for other platforms are never found.
                if (ml::resolve_model_path(dirs, *model)) present.push_back(id);
            }
        }
    }
    return present;
}

std::vector<capabilities::CapabilityChange> seed_capabilities(capabilities::Capabilities& caps,
                                                              const ModelSearchRoots& roots) {
    return caps.update(present_capability_models(model_dirs_from(roots)));
}

}  // namespace tavo::engine::lib
