#pragma once
// A catalog's index build as a catalog job (rurerizivo/catalog_child.hpp): the child reads the
// catalog, checks its files on disk and writes the index into the engine's folder itself, under
// the bounds of index_build_limits(); it sends the catalog's figures, its progress and the
// missing images as lines, and the outcome as its reply. The engine holds the build's folder
// and permit meanwhile (hold_index_build), keeps the clock of its events, and places the built
// index once the child succeeded.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "rurerizivo/catalog_child.hpp"
#include "rurerizivo/index_events.hpp"
#include "rurerizivo/lrcat_query/filtering_options.hpp"

namespace tavo::rurerizivo {

// The job, known to a catalog child from here on.
void add_index_build_job();

// The bounds of a build: a catalog of 100,000 photos and more must build within them on a
// loaded machine (112 MB resident, 120 s), and the build takes two of the catalog lane's four
// places, so that its child and the lane's other two stay within 224 MB. The index file within
// 128 MiB: the bench's 100,000-photo catalog's index takes 11 MB, and what a catalog's texts
// add to an index is bounded by the 64 MiB its file list may take.
CatalogChildLimits index_build_limits();

// What the engine hears of a build as it runs: the catalog's figures (a start without its
// run), and each step of the file checks the child's interval lets through (the first file is
// position 0). An error ends the child, and is the build's.
struct IndexBuildLines {
    std::function<base::Result<void>(const LrcatIndexStart& start)> start;
    std::function<base::Result<void>(std::size_t position, std::size_t total,
                                     std::size_t available)>
        progress;
};

using IndexBuildOutcome = std::variant<LrcatIndexSuccess, LrcatIndexFailure>;

// The engine's reading of a build's child: its lines, handed on to `lines` as they come (the
// missing images kept, 64 MiB of paths at most), then its reply, the build's outcome with the
// missing images. A value of another shape fails with what is wrong with it.
class IndexBuildReader {
  public:
    explicit IndexBuildReader(IndexBuildLines lines);
    base::Result<void> take_line(const nlohmann::json& line);
    base::Result<IndexBuildOutcome> take_reply(const nlohmann::json& reply);

  private:
    IndexBuildLines lines_;
    std::vector<MissingCatalogImage> missing_;
    std::size_t missing_bytes_ = 0;
};

// Blocking, on a thread of the catalog lane, whose second place it takes: builds `request`'s index
// below `index_root` in a child, under its building name (lrcat_query::index_building_name),
// leaving it for the caller to place. The build's own failure is its outcome; the error is the
// child's (its bounds, a cancel, the engine's stop, a refused line), after which nothing it wrote
// is left.
base::Result<IndexBuildOutcome> build_index_apart(const lrcat_query::LrcatIndexRequest& request,
                                                  const std::filesystem::path& index_root,
                                                  const IndexBuildLines& lines,
                                                  const CatalogJobCancel* cancel = nullptr);

}  // namespace tavo::rurerizivo
