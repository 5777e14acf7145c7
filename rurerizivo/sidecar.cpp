#include "rurerizivo/sidecar.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/utf8.hpp"
#include "xmp/packet.hpp"
#include "xmp/summary.hpp"

namespace tavo::rurerizivo {

std::filesystem::path sidecar_path(const std::filesystem::path& photo) {
    std::filesystem::path sidecar = photo;
    return sidecar.replace_extension("xmp");
}

base::Result<xmp::LocalDateTime> capture_time_from_sidecar(const std::filesystem::path& photo) {
    const auto path = sidecar_path(photo);
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Error(std::strerror(errno)).context("could not read sidecar");
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return base::Error("the read failed").context("could not read sidecar");
    const std::string text = bytes.str();
    if (!base::is_valid_utf8(text)) {
        return base::Error("stream did not contain valid UTF-8").context("could not read sidecar");
    }
    auto packet = xmp::XmpPacket::try_from_str(base::trim_unicode_white_space(text));
    if (!packet.ok()) return std::move(packet).error().context("could not create xmp meta");
    return xmp::xmp_capture_time(*packet);
}

}  // namespace tavo::rurerizivo
