#include "engine/operators/operator_bundle.hpp"

#include "base/log.hpp"
#include "engine/cache/project_cover.hpp"

namespace tavo::engine::operators {

ProjectsOperator::ProjectsOperator(Registry registry, std::shared_ptr<Scanner> scanner,
                                   std::filesystem::path cover_cache_dir, EngineSettings settings,
                                   base::mpsc::Sender<StyledRenderRequest> styled_requests,
                                   std::shared_ptr<package::PackageSessions> packages,
                                   RemoveAutoPreEditData remove_auto_pre_edit_data)
    : registry_(std::move(registry)),
      scanner_(std::move(scanner)),
      settings_(std::move(settings)),
      styled_requests_(std::move(styled_requests)),
      packages_(std::move(packages)),
      remove_auto_pre_edit_data_(std::move(remove_auto_pre_edit_data)) {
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

base::Result<query::projects::ProjectRow> ProjectsOperator::create_from_package(
    std::string_view image_path) {
    return package::open_package_project(packages_.get(), image_path);
}

base::Result<void> ProjectsOperator::delete_project(const base::Uuid& project_id) {
    package::ProjectDeleteServices services;
    if (scanner_) {
        services.unwatch_project = [scanner = scanner_](const base::Uuid& id) {
            scanner->unwatch_project(id);
        };
    }
    services.request_warm = [this](const base::Uuid& id) {
        return styled_requests_.try_send(StyledRenderRequest::warm_project(id)) ==
               base::SendStatus::Sent;
    };
    services.remove_project_cover = [this](const base::Uuid& id) { remove_project_cover(id); };
    services.remove_auto_pre_edit_data = remove_auto_pre_edit_data_;
    return package::delete_project(*registry_, packages_.get(), project_id, services);
}

void ProjectsOperator::remove_project_cover(const base::Uuid& project_id) const {
    if (!cover_cache_dir_) return;
    std::error_code ec;
    std::filesystem::remove(cache::project_cover_file(*cover_cache_dir_, project_id), ec);
    if (ec) {
        TAVO_WARN("tavo_revera_engin::operators::projects",
                  "Failed to remove cover for project {}, error: {}", project_id, ec.message());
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
