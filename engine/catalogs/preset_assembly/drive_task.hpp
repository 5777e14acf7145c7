#pragma once
// The drive task of a preset-assembly session: hands every mounted drive to catalog
// discovery and tells the front-end of drives coming and going.

#include <boost/asio/awaitable.hpp>

#include "engine/catalogs/preset_assembly/session.hpp"

namespace tavo::engine::catalogs::preset_assembly {

// Follows the engine's mount events for as long as the session lasts. It subscribes first
// and only then copies the drive map, so that no drive mounted in between is missed; every
// drive of that copy except the root, which the home search covers, is queued for catalog
// discovery, and the state's mounted drives become the copy. Then, per event: the mounted
// drives are copied afresh, a mounted drive is queued and announced (DriveMounted), an
// unmounted one announced (DriveUnmounted). After missed events a fresh copy queues the
// drives not seen before. Ends with DriveTaskNoEvents when the events stop coming for good,
// or with Send when a frame cannot be written.
boost::asio::awaitable<PresetAssemblyError> mount_and_unmount_drive_task(
    PresetAssemblySession& session);

}  // namespace tavo::engine::catalogs::preset_assembly
