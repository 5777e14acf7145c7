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

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/uuid.hpp"
#include "edit/dng_convert.hpp"
#include "edit/dng_converter.hpp"
#include "edit/pipeline/render.hpp"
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
    // The converter every conversion runs on: on this platform the stand-in program at
    // `dng_converter.program`. Unset, conversions fail plainly.
    std::shared_ptr<edit::DngConverter> converter;
    // Taken around every XMP read, copy, write and develop-settings clearing of a
    // conversion, so that a burst of renders does not open hundreds of files at once.
    std::shared_ptr<base::AsyncSemaphore> xmp_semaphore =
        base::AsyncSemaphore::make(kXmpSemaphorePermits);
    static constexpr std::size_t kXmpSemaphorePermits = 8;

    // "<workspace>/auto-pre-edit": the automatic pre-edit's renders, one folder per project.
    [[nodiscard]] std::filesystem::path auto_pre_edit_root() const {
        return cache::auto_pre_edit_root(edit_workspace_dir);
    }

    // What a conversion runs with, its blocking file work on `blocking`.
    [[nodiscard]] edit::ConversionContext conversion(
        std::shared_ptr<base::BlockingPool> blocking) const {
        return {converter, xmp_semaphore, std::move(blocking)};
    }
};

using EngineSettings = std::shared_ptr<const EditEnvironment>;

}  // namespace tavo::engine::scan
