#include "engine/operators/operator_bundle.hpp"

#include "base/log.hpp"

namespace tavo::engine::operators {

ProjectsOperator::ProjectsOperator(Registry registry, std::shared_ptr<Scanner> scanner,
                                   std::filesystem::path cover_cache_dir, EngineSettings settings,
                                   base::mpsc::Sender<StyledRenderRequest> styled_requests)
    : registry_(std::move(registry)),
      scanner_(std::move(scanner)),
      settings_(std::move(settings)),
      styled_requests_(std::move(styled_requests)) {
    std::error_code ec;
    std::filesystem::create_directories(cover_cache_dir, ec);
    if (ec || !std::filesystem::is_directory(cover_cache_dir, ec)) {
        TAVO_WARN("tavo_revera_engin::operators::projects",
                  "Failed to create project cover cache, project cover images will not be "
                  "cached!");
    } else {
        cover_cache_dir_ = std::move(cover_cache_dir);
    }
}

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
