#pragma once
// The edit feature's environment, which the engine also shares as its settings: the edit
// workspace and its folders, the DNG Converter service, the edit endpoints, the proxy and
// the open-file limit. Built once at start-up.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include "base/uuid.hpp"
#include "edit/dng_converter.hpp"
#include "engine/cache/pre_edit_paths.hpp"

namespace tavo::engine::scan {

using OpenFileLimit = std::counting_semaphore<>;

struct EditEnvironment {
    std::filesystem::path edit_workspace_dir;
    std::filesystem::path derived_data_dir;
    edit::DngConverterService dng_converter;
    std::string edit_services_base_url;
    std::string edit_resources_base_url;
    std::optional<std::string> http_proxy;
    std::shared_ptr<OpenFileLimit> open_file_limit;
    std::size_t open_file_permits = 0;

    // "<workspace>/auto-pre-edit": the automatic pre-edit's renders, one folder per project.
    [[nodiscard]] std::filesystem::path auto_pre_edit_root() const {
        return pre_edit::auto_pre_edit_root(edit_workspace_dir);
    }
};

using EngineSettings = std::shared_ptr<const EditEnvironment>;

}  // namespace tavo::engine::scan
