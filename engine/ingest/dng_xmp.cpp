#include "engine/ingest/dng_xmp.hpp"

#include <cstdint>
#include <limits>

#include "base/concurrency/awaitable.hpp"
#include "xmp/file_io.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::ingest {

base::Result<void> embed_xmp_into_dng_blocking(const std::string& packet,
                                               const std::filesystem::path& dng) {
    // The toolkit takes empty text for an empty packet, which would wipe the develop
    // settings the DNG is meant to carry; and its parser counts the length in 32 bits.
    const bool blank = packet.find_first_not_of(" \t\r\n") == std::string::npos;
    auto parsed = blank ? base::Result<xmp::XmpPacket>(base::Error("The XMP packet is empty"))
                  : packet.size() > std::numeric_limits<std::uint32_t>::max()
                      ? base::Result<xmp::XmpPacket>(base::Error("The XMP packet exceeds 4 GiB"))
                      : xmp::XmpPacket::try_from_str(packet);
    if (!parsed.ok())
        return std::move(parsed).error().context("Failed to parse XMP to embed into DNG");
    auto file = xmp::file_io::open(dng);
    if (!file.ok()) return std::move(file).error().context("Failed to open DNG for XMP embedding");
    auto written = xmp::file_io::write_xmp(std::move(*file), *parsed);
    if (!written.ok()) return std::move(written).error().context("Failed to embed XMP into DNG");
    return {};
}

boost::asio::awaitable<base::Result<void>> embed_xmp_into_dng(base::BlockingPool& blocking,
                                                              std::string packet,
                                                              std::filesystem::path dng) {
    // The job owns both inputs from here on, and frees the packet text when it ends.
    auto job = [packet = std::move(packet), dng = std::move(dng)]() {
        return embed_xmp_into_dng_blocking(packet, dng);
    };
    auto done = co_await base::run_blocking(blocking, std::move(job), "embed_xmp_into_dng");
    co_return done;
}

}  // namespace tavo::engine::ingest
