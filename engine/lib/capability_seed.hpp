#pragma once
// The first capability state, from the model files already on disk: model delivery later
// keeps it current.

#include <string>
#include <vector>

#include "capabilities/capabilities.hpp"
#include "engine/lib/startup_settings.hpp"
#include "ml/model_files.hpp"

namespace tavo::engine::lib {

// The model components that the registered capabilities need and whose files are in the
// search roots ("{name}_b.nml"), each once, in registry order. A missing or unreadable
// root only makes its models absent.
std::vector<std::string> present_capability_models(const ml::ModelDirs& dirs);

// Updates the capabilities from those models, searched in the start-up model roots;
// returns the transitions.
std::vector<capabilities::CapabilityChange> seed_capabilities(capabilities::Capabilities& caps,
                                                              const ModelSearchRoots& roots);

}  // namespace tavo::engine::lib
