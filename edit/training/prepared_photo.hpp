#pragma once
// One catalog photo made into a training file: staged in a workspace of its own under
// training-data/<training id> of the edit workspace, given the develop settings the catalog
// holds for it, and converted to DNG where the cloud service cannot take the staged file as
// it is. The DNG carries the camera's make and model and the develop settings embedded, since
// it is what the training service receives.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "edit/pipeline/render.hpp"
#include "edit/pipeline/workspace.hpp"
#include "rurerizivo/lrcat_query/source_files.hpp"

namespace tavo::edit::training {

// A prepared photo: its workspace (removed with everything in it when this is dropped) and
// the file to upload, inside it.
struct PreparedTrainingPhoto {
    EditWorkspace workspace;
    std::filesystem::path training_file;
};

// Whether a smart preview has to be converted before it is uploaded: the service takes only
// DNGs that LibRaw reads.
bool is_unsupported_smart_preview(const std::filesystem::path& path);

// Stages the photo in a new workspace under style_training_data_dir(training id) (a hard
// link, else a copy), writes the develop settings of the photo's
// catalog entry beside it, and converts an original (a RAW file, or a DNG) or an unsupported
// smart preview into "<image uuid>.dng" with those settings embedded. A smart preview the
// service takes is kept as a private copy (never the catalog's own file) with the settings
// embedded. Errors: "Failed to create workspace for source file", "Failed to copy source
// file", "Failed to generate XMP", "Failed to convert RAW file to DNG", "Failed to convert
// unsupported smart preview to DNG", each over its cause. Safe to run many at once.
boost::asio::awaitable<base::Result<PreparedTrainingPhoto>> prepare_training_data(
    const ConversionContext& context, const std::filesystem::path& edit_workspace_dir,
    const base::Uuid& training_id, const rurerizivo::lrcat_query::LrcatSourceFile& photo,
    const std::filesystem::path& lrcat_path);

}  // namespace tavo::edit::training
