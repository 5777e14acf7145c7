#include "edit/develop.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "xmp/packet.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::edit {
namespace {

// The white balance the camera's own rendering stands for; a Temperature above it warms
// the picture, one below cools it.
constexpr double kReferenceTemperature = 5500.0;

double srgb_encode(double v) {
    v = std::clamp(v, 0.0, 1.0);
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

double smoothstep(double v) { return v * v * (3 - 2 * v); }

// std::lround of v * 255 for v in 0..1, without the library call: the truncation is the
// floor there, and the fraction left is exact.
std::uint8_t to_byte(double v) {
    const double x = v * 255.0;
    const auto whole = static_cast<unsigned>(x);
    return static_cast<std::uint8_t>(whole + (x - whole >= 0.5 ? 1u : 0u));
}

// The tone steps after exposure, on display-encoded values in 0..1.
double tone(double v, const DevelopValues& d) {
    // Whites and blacks move the end points.
    const double black = -d.blacks / 100.0 * 0.08;
    const double white = 1.0 - d.whites / 100.0 * 0.15;
    v = (v - black) / std::max(white - black, 1e-3);
    v = std::clamp(v, 0.0, 1.0);
    // Shadows lift or darken the lower tones, highlights the upper ones.
    v += d.shadows / 100.0 * 0.6 * v * (1 - v) * (1 - v);
    v += d.highlights / 100.0 * 0.6 * v * v * (1 - v);
    v = std::clamp(v, 0.0, 1.0);
    // Contrast bends towards an S-curve around the middle, or flattens towards it.
    const double c = d.contrast / 100.0;
    v = c >= 0 ? v + c * (smoothstep(v) - v) : v + (-c) * ((0.5 + (v - 0.5) * 0.5) - v);
    return std::clamp(v, 0.0, 1.0);
}

}  // namespace

bool DevelopValues::neutral() const {
    return !temperature && tint == 0 && exposure == 0 && contrast == 0 && highlights == 0 &&
           shadows == 0 && whites == 0 && blacks == 0;
}

base::Result<DevelopValues> read_develop_values(std::string_view xmp_text) {
    TAVO_TRY(xmp::XmpPacket packet, xmp::XmpPacket::try_from_str(xmp_text));
    DevelopValues d;
    auto number = [&](const char* name) -> std::optional<double> {
        auto v = packet.get_f64(xmp::ns::crs, name);
        if (v && std::isfinite(*v)) return v;
        return std::nullopt;
    };
    if (auto t = number("Temperature"); t && *t > 0) d.temperature = t;
    d.tint = number("Tint").value_or(0);
    d.exposure = std::clamp(number("Exposure2012").value_or(0), -10.0, 10.0);
    d.contrast = std::clamp(number("Contrast2012").value_or(0), -100.0, 100.0);
    d.highlights = std::clamp(number("Highlights2012").value_or(0), -100.0, 100.0);
    d.shadows = std::clamp(number("Shadows2012").value_or(0), -100.0, 100.0);
    d.whites = std::clamp(number("Whites2012").value_or(0), -100.0, 100.0);
    d.blacks = std::clamp(number("Blacks2012").value_or(0), -100.0, 100.0);
    return d;
}

std::vector<std::uint8_t> develop_to_srgb8(const LinearImage& image, const DevelopValues& d) {
    // Per channel the whole chain is a function of the 16-bit sample: one table each.
    std::array<double, 3> gain{1, 1, 1};
    if (d.temperature) {
        const double warm = std::clamp(*d.temperature / kReferenceTemperature, 0.2, 5.0);
        gain[0] = std::pow(warm, 0.5);
        gain[2] = std::pow(warm, -0.5);
    }
    gain[1] = std::pow(2.0, -std::clamp(d.tint, -150.0, 150.0) / 300.0);
    const double exposure = std::pow(2.0, d.exposure);
    // With the five tone values at zero, every tone step gives back the value it is given,
    // bit for bit (an encoded value is within 0..1): they are left out.
    const bool moves_tones =
        d.contrast != 0 || d.highlights != 0 || d.shadows != 0 || d.whites != 0 || d.blacks != 0;
    // Building a table is most of the work at the sizes converted: channels of the same
    // gain (all three without white balance or tint) share theirs.
    std::array<std::vector<std::uint8_t>, 3> table;
    for (int c = 0; c < 3; ++c) {
        const auto same = std::find(gain.begin(), gain.begin() + c, gain[c]);
        if (same != gain.begin() + c) {
            table[c] = table[static_cast<std::size_t>(same - gain.begin())];
            continue;
        }
        table[c].resize(65536);
        for (std::size_t i = 0; i < 65536; ++i) {
            const double linear = static_cast<double>(i) / 65535.0 * gain[c] * exposure;
            const double encoded = srgb_encode(linear);
            table[c][i] = to_byte(moves_tones ? tone(encoded, d) : encoded);
        }
    }
    const std::size_t n = std::size_t{image.width} * image.height * 3;
    std::vector<std::uint8_t> out(n);
    // Plain pointers: a byte store may alias anything, so through the vectors every store
    // would have the tables and the pixels looked up again.
    const std::uint16_t* in = image.pixels.data();
    std::uint8_t* to = out.data();
    const std::uint8_t* t0 = table[0].data();
    if (gain[1] == gain[0] && gain[2] == gain[0]) {
        for (std::size_t i = 0; i < n; ++i) to[i] = t0[in[i]];
        return out;
    }
    const std::uint8_t* t1 = table[1].data();
    const std::uint8_t* t2 = table[2].data();
    for (std::size_t i = 0; i < n; i += 3) {
        to[i] = t0[in[i]];
        to[i + 1] = t1[in[i + 1]];
        to[i + 2] = t2[in[i + 2]];
    }
    return out;
}

}  // namespace tavo::edit
