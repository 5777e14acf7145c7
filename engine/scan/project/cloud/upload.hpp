#pragma once
// What registering one asset with the cloud service needs: its preview, rotation, the EXIF
// of its original file completed from its metadata record, its capture time and its name.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/util/shared_timer.hpp"

namespace tavo::engine::scan::project::cloud {

struct AssetRegistrationData {
    std::string file_name;
    base::Uuid asset_id;
    nlohmann::json exif = nlohmann::json::object();  // keys in ascending byte order
    std::optional<base::Timestamp> capture_time;     // date and time without zone
    std::vector<std::uint8_t> preview_jpeg;
    std::uint32_t rotation = 0;
};

// Nothing when the asset has no preview JPEG. Never fails: every other failure only
// degrades the result and is logged. Resets `timer` when it ends.
boost::asio::awaitable<std::optional<AssetRegistrationData>> load_asset_data(
    base::BlockingPool& blocking, data::Asset asset, std::vector<data::File> files,
    util::SharedTimer& timer);

}  // namespace tavo::engine::scan::project::cloud
