#pragma once
// The catalog reader's jobs as the engine runs them: each in a child process on the catalog
// lane (rurerizivo/catalog_lane.hpp), its request and reply as JSON. The functions here are
// the engine's side; add_reader_catalog_jobs() gives the child its side, which calls the
// reader's own functions (rurerizivo/lib.hpp, lrcat_query/thumbnail.hpp, lrprev.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "rurerizivo/lib.hpp"
#include "rurerizivo/lrcat_query/import.hpp"
#include "rurerizivo/lrcat_query/thumbnail.hpp"
#include "rurerizivo/lrprev.hpp"

namespace tavo::rurerizivo {

// The jobs below, known to a catalog child from here on.
void add_reader_catalog_jobs();

// list_lrcat_folders and list_lrcat_collections (lib.hpp) in a child. They fail only where the
// child does (its bounds, the engine's stop, its catalog's jobs full).
boost::asio::awaitable<base::Result<std::vector<LrcatFolderSummary>>> list_lrcat_folders_apart(
    std::filesystem::path catalog_path, LrcatFilteringOptions options,
    std::optional<base::Uuid> style_id, std::filesystem::path index_root,
    std::filesystem::path edit_data_folder);
boost::asio::awaitable<base::Result<std::vector<LrcatCollectionSummary>>>
list_lrcat_collections_apart(std::filesystem::path catalog_path, LrcatFilteringOptions options,
                             std::optional<base::Uuid> style_id, std::filesystem::path index_root,
                             std::filesystem::path edit_data_folder);

// Blocking: opens the catalog's index below `index_root` read-only and picks at most `limit`
// sources in the containers, most recently developed first (pick_thumbnails, with the
// catalog's preview cache). "Failed to open lrcat index file, ensure the index has been built"
// when the index cannot be opened.
base::Result<std::vector<lrcat_query::LrcatThumbnailSource>> pick_thumbnail_sources(
    const std::filesystem::path& index_root, const std::filesystem::path& catalog_path,
    const std::vector<lrcat_query::LrcatImageContainer>& containers, std::uint32_t minimum_size,
    std::uint64_t limit);
// The same in a child. "Failed to open lrcat index file, ensure the index
// has been built" when the index cannot be opened.
boost::asio::awaitable<base::Result<std::vector<lrcat_query::LrcatThumbnailSource>>>
pick_thumbnails_apart(std::filesystem::path index_root, std::filesystem::path catalog_path,
                      std::vector<lrcat_query::LrcatImageContainer> containers,
                      std::uint32_t minimum_size, std::uint64_t limit);

// The JPEG of the pyramid level fitting `target` (read_lrprev_for_target), read in a child.
boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> load_jpeg_from_lrprev(
    LrprevMipmap mipmap, std::uint32_t target);

// The catalog's newest `limit` import sessions and the given files it holds
// (lrcat_query/import.hpp), each in a child: 404 "Could not open lrcat" when the catalog cannot
// be opened, 422 with `query_failure` when the query or its child fails.
boost::asio::awaitable<base::Result<std::vector<lrcat_query::ImportHistoryEntry>>>
import_history_apart(std::filesystem::path catalog_path, std::uint64_t limit);
boost::asio::awaitable<base::Result<std::vector<std::string>>> imported_files_apart(
    std::filesystem::path catalog_path, std::vector<std::string> files);

// Bytes as JSON text (hex) and back: how a job's binary reply travels.
std::string hex_text(std::span<const std::uint8_t> bytes);
base::Result<std::vector<std::uint8_t>> bytes_of_hex(std::string_view text);

}  // namespace tavo::rurerizivo
