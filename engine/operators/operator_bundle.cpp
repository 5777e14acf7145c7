/*
 * Turns the builder filled at start-up into the finished bundle, testing the slots one after
 * another before anything is moved, so a bundle returned from here holds five non-null handles.
 */
#include "engine/operators/operator_bundle.hpp"

namespace tavo::engine::operators {

// With both faces and people empty, the error names only Faces, since the first failed test
// returns.
base::Result<OperatorBundle> OperatorBundle::build(OperatorBundleBuilder builder) {
    if (!builder.project) return base::Error("Project Operator not set for Operator bundle");
    if (!builder.assets) return base::Error("Assets Operator not set for Operator bundle");
    if (!builder.faces) return base::Error("Faces Operator not set for Operator bundle");
    if (!builder.ingest) return base::Error("Ingest Operator not set for Operator bundle");
    if (!builder.people) return base::Error("People Operator not set for Operator bundle");
    return OperatorBundle{std::move(builder.project), std::move(builder.assets),
                          std::move(builder.faces), std::move(builder.ingest),
                          std::move(builder.people)};
}

}  // namespace tavo::engine::operators
