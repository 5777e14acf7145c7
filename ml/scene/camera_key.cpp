#include "ml/scene/camera_key.hpp"

#include <array>
#include <climits>
#include <string_view>

#include <unicode/ucasemap.h>

#include "base/utf8.hpp"

namespace tavo::ml::scene {
namespace {

// Each with its trailing blank, so a model that is only the maker's name keeps it.
constexpr std::array<std::string_view, 13> kMakerPrefixes = {
    "canon ",     "nikon ",      "sony ",    "fujifilm ",
    "panasonic ", "leica ",      "olympus ", "om digital solutions ",
    "pentax ",    "hasselblad ", "ricoh ",   "sigma ",
    "phase one "};

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Full Unicode lower-casing (root locale); text that is not UTF-8 is lowered for its
// ASCII letters only.
std::string lowercase(std::string_view text) {
    std::string ascii(text);
    for (char& c : ascii) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (is_ascii(text) || !base::is_valid_utf8(text) || text.size() > INT32_MAX / 4) {
        return ascii;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) return ascii;
    const auto length = static_cast<int32_t>(text.size());
    std::string out(text.size() + 16, '\0');
    int32_t written = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(written), '\0');
        written = ucasemap_utf8ToLower(map, out.data(), written, text.data(), length, &status);
    }
    ucasemap_close(map);
    if (U_FAILURE(status)) return ascii;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The words of `text` (split on Unicode white space) joined by single spaces.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = base::next_utf8_char(text, i);
        if (base::is_unicode_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<std::string> camera_key(const std::optional<std::string>& camera_serial,
                                      const std::optional<std::string>& camera_model) {
    if (camera_serial) {
        const std::string_view serial = base::trim_unicode_white_space(*camera_serial);
        if (!serial.empty()) return std::string(serial);
    }
    if (camera_model) {
        const std::string_view model = base::trim_unicode_white_space(*camera_model);
        if (!model.empty()) {
            const std::string lowered = lowercase(model);
            std::string_view rest = lowered;
            for (std::string_view prefix : kMakerPrefixes) {
                if (rest.starts_with(prefix)) {
                    rest.remove_prefix(prefix.size());
                    break;
                }
            }
            std::string key = collapse_white_space(rest);
            if (!key.empty()) return key;
        }
    }
    return std::nullopt;
}

}  // namespace tavo::ml::scene
