#pragma once
// The search of the startup volume for photo-editor catalogs and known photo files, by
// file name. Preset assembly runs it once for catalogs (the sample catalogs the editor
// ships left out) and once per photo extension.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "os/file_name_search.hpp"

namespace tavo::engine::ingest {

// What the catalog search asks for, and the sample catalogs it leaves out.
inline constexpr std::string_view kCatalogPattern = "*.lrcat";
inline constexpr std::array<std::string_view, 6> kSampleCatalogNames = {
    "sample-v11-.lrcat", "sample-v12+.lrcat",   "sample-v12.2+.lrcat",
    "sample-v13+.lrcat", "sample-v13.3+.lrcat", "sample-v14.0+.lrcat"};

// The paths whose names match `pattern` under the search's folder, in the order found,
// without those that contain any of `excluded` anywhere in them (a plain, case-sensitive
// substring test, so a folder named after a sample catalog takes what lies in it along).
// The walk runs as one job on the blocking pool; when the caller stops waiting, the job
// still runs to its end and its result is dropped. Fails with the system's error when the
// folder cannot be searched.
boost::asio::awaitable<base::Result<std::vector<std::string>>> spotlight_search(
    base::BlockingPool& blocking, os::FileNameSearch search, std::string pattern,
    std::vector<std::string> excluded);

// The search's found paths as its text output reads: UTF-8 with invalid bytes replaced by
// U+FFFD, one path a line ("\n", a "\r" before it dropped; a last line without one kept
// when not empty), lines holding an excluded text dropped. A blank line is an empty path.
std::vector<std::string> search_output_paths(std::string_view output,
                                             std::span<const std::string> excluded);

}  // namespace tavo::engine::ingest
