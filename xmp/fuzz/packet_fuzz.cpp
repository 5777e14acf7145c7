// Fuzz target: any bytes as an XMP sidecar. Whose sidecar it is is told from its text, as
// the engine does before a rewrite; reading it for an update must end with a packet or an
// error; a packet's summary fields, capture time, pick state, crop and snapshots are
// read, a snapshot is taken of it, and the sidecar text it writes parses again.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/fuzz/scratch_dir.hpp"
#include "xmp/crop.hpp"
#include "xmp/origin/origin.hpp"
#include "xmp/packet.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/snapshots.hpp"
#include "xmp/summary.hpp"

namespace {

using namespace tavo::xmp;

void read_everything(const XmpPacket& packet) {
    (void)read_xmp_summary(packet);
    (void)xmp_capture_time(packet);
    (void)xmp_pick_state(packet);
    (void)read_crop_from_xmp(packet);
    (void)find_snapshot_index_by_name(packet, "Warm");
    (void)find_snapshot_index_by_name_or_suffix(packet, "Warm");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)written_by_this_system(text);
    (void)packet_toolkit(text);
    const auto path = tavo::base::fuzz::scratch_dir() / "photo.xmp";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    auto packet = read_sidecar_for_update(path);
    if (!packet.ok()) return 0;
    read_everything(*packet);

    auto migrated = migrate_saved_settings(*packet, "Before");
    if (migrated.ok()) read_everything(*migrated);

    // What a sidecar update writes must read back as a packet.
    auto written = sidecar_text(*packet);
    if (!written.ok()) return 0;
    auto again = try_from_str(*written);
    if (!again.ok()) std::abort();
    read_everything(*again);
    return 0;
}
