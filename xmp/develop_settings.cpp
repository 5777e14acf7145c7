/*
 * Stores a JSON record of edit parameters in an XMP packet in two forms: whole, as compressed
 * Base64 text in one property, and member by member as crs properties. apply_edit_parameters
 * drives both. It stores the encoded text first, then write_develop_setting walks the JSON
 * recursively, passing the property path down and collecting big table ids in one shared set that
 * goes to the packet at the end. Decoding uses the encoded text alone and undoes Base64, DEFLATE
 * and JSON in that order.
 */
#include "xmp/develop_settings.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {

namespace {

using nlohmann::json;

// A character's position is its 6-bit value. The encoder indexes this string and the decoder
// builds its reverse table from it, so the two cannot drift apart.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Compares the bare member name, without prefix or parent path, so a curve is recognised at any
// depth of the settings.
bool is_tone_curve_name(std::string_view name) {
    static constexpr std::array<std::string_view, 8> names = {
        "ToneCurve",       "ToneCurveRed",       "ToneCurveGreen",       "ToneCurveBlue",
        "ToneCurvePV2012", "ToneCurvePV2012Red", "ToneCurvePV2012Green", "ToneCurvePV2012Blue"};
    for (auto n : names)
        if (n == name) return true;
    return false;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The digits must be adjacent: any other character restarts the run, so an id split by dashes into
// groups of 8, 4, 4, 4 and 12 does not count. A run longer than 32 does.
bool has_32_hex_digits(std::string_view text) {
    std::size_t run = 0;
    for (char c : text) {
        run = is_hex(c) ? run + 1 : 0;
        if (run >= 32) return true;
    }
    return false;
}

std::string base64_unpadded(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The exact unpadded length, rounded up: 1 byte needs 2 characters, 2 bytes need 3 and 3 bytes
    // need 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // A single leftover byte fills one character and the top two bits of a second. The four bits
    // below are zero, as base64_decode_strict demands; with two leftover bytes, two zero bits
    // remain.
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out.push_back(kBase64[(v >> 18) & 63]);
        out.push_back(kBase64[(v >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(kBase64[(v >> 18) & 63]);
        out.push_back(kBase64[(v >> 12) & 63]);
        out.push_back(kBase64[(v >> 6) & 63]);
    }
    return out;
}

base::Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
    std::array<int, 256> value{};
    // -1 marks everything outside the alphabet, including '=' and white space, so padded or
    // wrapped text is refused.
    value.fill(-1);
    for (std::size_t i = 0; i < kBase64.size(); ++i)
        value[static_cast<unsigned char>(kBase64[i])] = static_cast<int>(i);
    // A lone last character carries 6 bits, too few for a byte, so no encoder produces this
    // length.
    if (text.size() % 4 == 1) return base::Error("Invalid Base64 length");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = value[static_cast<unsigned char>(text[i])];
        if (v < 0) return base::Error::format("Invalid Base64 character at offset {}", i);
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Old bits may shift out of the top of acc, since only the lowest `bits` are still
        // pending, at most 6 after this step. "TQ" is 19 and 16: acc becomes 1232, 1232 >> 4 gives
        // the byte 77, and the four bits left are zero. "TR" would leave a 1 there and fail below.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // The unused low bits of the last character must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return base::Error("Invalid Base64 trailing bits");
    return out;
}

base::Result<std::vector<std::uint8_t>> deflate_raw(std::string_view text) {
    z_stream z{};
    // Negative window bits select raw DEFLATE, with no zlib header and no checksum. inflate_raw
    // has to use the same setting to read the result.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return base::Error("Failed to start DEFLATE compression");
    // deflateBound gives the worst-case size, so one call with Z_FINISH can complete the stream;
    // any result but Z_STREAM_END is therefore an error. The buffer is cut to the real size
    // afterwards.
    std::vector<std::uint8_t> out(deflateBound(&z, text.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto size = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return base::Error("Failed to compress develop settings");
    out.resize(size);
    return out;
}

// Stops at `limit` bytes of output: a sidecar of 2 MiB could otherwise inflate to 2 GB.
// Develop settings are a few hundred parameters; a sidecar is read up to 2 MiB.
constexpr std::size_t kMaxSettingsBytes = 16u << 20;

base::Result<std::string> inflate_raw(std::span<const std::uint8_t> bytes, std::size_t limit) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return base::Error("Failed to start DEFLATE decompression");
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    std::array<char, 16384> chunk{};
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            return base::Error("corrupt deflate stream");
        }
        // avail_out is the room left in the chunk, so the difference is what this turn produced.
        out.append(chunk.data(), chunk.size() - z.avail_out);
        // Checked after each chunk, so the output exceeds the limit by at most one chunk of 16 KiB
        // before decompression stops.
        if (out.size() > limit) {
            inflateEnd(&z);
            return base::Error("develop settings inflate past " + std::to_string(limit >> 20) +
                               " MiB");
        }
        // With no input left, a full chunk may still have output waiting inside zlib, so the loop
        // goes round again. Only a partly filled chunk shows that the stream was cut off before
        // its end mark.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            inflateEnd(&z);
            return base::Error("corrupt deflate stream: unexpected end");
        }
    }
    inflateEnd(&z);
    return out;
}

// A top-level member keeps its bare name, because the packet call already names the crs namespace.
// A field inside a struct needs its own prefix in the path.
std::string member_path(std::optional<std::string_view> parent, std::string_view name) {
    if (!parent) return std::string(name);
    return compose_struct_field_path(*parent, "crs:" + std::string(name));
}

// Creates the parent array when missing and the element at `index` with `options`.
base::Result<std::string> create_element(XmpPacket& packet, std::string_view parent,
                                         std::size_t index, std::uint32_t options) {
    // Needed for arrays and structs that are themselves array elements: the parent array has to
    // exist before one of its items can be addressed. Simple items go through append_item instead.
    if (!packet.exists(ns::crs, parent)) {
        auto r = packet.set_text(ns::crs, parent, "", prop::ordered_array);
        if (!r.ok()) return std::move(r).error().context("Failed to create parent array");
    }
    auto path = compose_array_item_path(parent, static_cast<std::int64_t>(index));
    auto r = packet.set_text(ns::crs, path, "", options);
    if (!r.ok()) return std::move(r).error().context("Failed to create array element");
    return path;
}

base::Result<void> append_item(XmpPacket& packet, std::optional<std::string_view> parent,
                               std::string_view text) {
    // Reached only when a caller passes an index without a parent; apply_edit_parameters starts
    // from names, so its array elements have one.
    if (!parent) return base::Error("Parent path must exist for array items");
    return packet.append_array_item(ns::crs, *parent, prop::ordered_array, text);
}

base::Result<void> write_tone_curve(XmpPacket& packet, const std::string& path, const json& value) {
    // get_ref throws unless the value is an array, so the caller must have checked the type.
    const auto& items = value.get_ref<const json::array_t&>();
    auto as_i64 = [](const json& v) -> std::optional<std::int64_t> {
        // The unsigned case has to come first: nlohmann's is_number_integer is true for unsigned
        // values too, and a value above the int64 maximum would wrap to a negative number.
        // Floating-point coordinates yield nothing and fail the curve.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        if (v.is_number_integer()) return v.get<std::int64_t>();
        return std::nullopt;
    };
    // Coordinates lie flat in the JSON: [0, 0, 255, 255] becomes the two items "0, 0" and "255,
    // 255". An odd count fails only at the last element, after the earlier points have been
    // appended.
    for (std::size_t i = 0; i < items.size(); i += 2) {
        if (i + 1 >= items.size()) return base::Error("Invalid chunk");
        auto x = as_i64(items[i]);
        if (!x) return base::Error("Failed to read X for tone curve control points");
        auto y = as_i64(items[i + 1]);
        if (!y) return base::Error("Failed to read Y for tone curve control points");
        TAVO_TRY_VOID(packet.append_array_item(ns::crs, path, prop::ordered_array,
                                               fmt::format("{}, {}", *x, *y)));
    }
    return {};
}

}  // namespace

base::Result<void> write_develop_setting(XmpPacket& packet, std::set<std::string>& big_table_ids,
                                         std::optional<std::string_view> parent, SettingKey key,
                                         const json& value) {
    const auto* name = std::get_if<std::string_view>(&key);
    // The 0 is a filler for named values; index is used only on the paths where name is null.
    const std::size_t index = name ? 0 : std::get<std::size_t>(key);

    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            // A null leaves an existing property as it is; it does not delete it.
            return {};
        case json::value_t::boolean:
            if (name)
                return packet.set_bool(ns::crs, member_path(parent, *name), value.get<bool>());
            return append_item(packet, parent, value.get<bool>() ? "true" : "false");
        case json::value_t::number_float:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: {
            // Array items are stored as text, so the number keeps its JSON spelling.
            if (!name) return append_item(packet, parent, value.dump());
            const auto path = member_path(parent, *name);
            if (value.is_number_float()) return packet.set_f64(ns::crs, path, value.get<double>());
            // The JSON parser stores non-negative integers as unsigned, so 25 takes this branch
            // while -25 falls through to the signed call below.
            if (value.is_number_unsigned()) {
                const auto u = value.get<std::uint64_t>();
                // Too large for the toolkit's integers: written as a real number rather
                // than as a wrong integer.
                if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return packet.set_f64(ns::crs, path, static_cast<double>(u));
                return packet.set_i64(ns::crs, path, static_cast<std::int64_t>(u));
            }
            return packet.set_i64(ns::crs, path, value.get<std::int64_t>());
        }
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // The id is recorded in addition to being written as text. The same set is passed
            // through every level of recursion, so ids in nested objects and arrays are found too.
            if (has_32_hex_digits(text)) big_table_ids.insert(text);
            if (name) return packet.set_text(ns::crs, member_path(parent, *name), text);
            return append_item(packet, parent, text);
        }
        case json::value_t::binary:
            return base::Error("Binary values cannot be written to XMP");
        case json::value_t::array: {
            if (name && is_tone_curve_name(*name))
                return write_tone_curve(packet, member_path(parent, *name), value);
            std::string path;
            if (name) {
                path = member_path(parent, *name);
            } else {
                if (!parent) return base::Error("Parent path must exist for array items");
                TAVO_TRY(path, create_element(packet, *parent, index, prop::ordered_array));
            }
            // XMP array indices start at 1. A named array is not created here but by its first
            // written element, so an empty one writes nothing.
            std::size_t i = 1;
            for (const auto& element : value) {
                TAVO_TRY_VOID(
                    write_develop_setting(packet, big_table_ids, path, SettingKey(i), element));
                ++i;
            }
            return {};
        }
        case json::value_t::object: {
            std::string path;
            if (name) {
                path = member_path(parent, *name);
            } else {
                if (!parent) return base::Error("Parent path must exist for array items");
                TAVO_TRY(path, create_element(packet, *parent, index, prop::is_struct));
            }
            // This one member decides for the whole object: each member name is then taken as a
            // language, so {"x-default": "Soft", "de": "Weich"} writes two language entries. A
            // value that is not text is written in its JSON spelling.
            if (value.contains("x-default")) {
                for (const auto& [lang, text] : value.items()) {
                    const std::string v = text.is_string() ? text.get<std::string>() : text.dump();
                    TAVO_TRY_VOID(packet.set_localized_text(ns::crs, path, "", lang, v));
                }
                return {};
            }
            for (const auto& [member, element] : value.items())
                TAVO_TRY_VOID(write_develop_setting(packet, big_table_ids, path,
                                                    SettingKey(std::string_view(member)), element));
            return {};
        }
    }
    return {};
}

base::Result<std::string> encode_develop_settings(const json& parameters) {
    std::string text;
    try {
        // dump throws when a string is not valid UTF-8; the catch turns that into an error result
        // like the other failures.
        text = parameters.dump();
    } catch (const std::exception& e) {
        return base::Error(e.what()).context("Failed to serialise edit parameters");
    }
    TAVO_TRY(auto compressed, deflate_raw(text));
    return base64_unpadded(compressed);
}

base::Result<json> decode_develop_settings(std::string_view text) {
    TAVO_TRY(auto compressed, base64_decode_strict(text));
    // The cap applies while inflating, so a small text cannot expand without bound before the JSON
    // reader sees it.
    TAVO_TRY(auto inflated, inflate_raw(compressed, kMaxSettingsBytes));
    // Inflated from a sidecar or a photo's packet, which are bounded; so is the text.
    return base::json::read(inflated, {kMaxSettingsBytes});
}

base::Result<void> apply_edit_parameters(XmpPacket& packet, const json& parameters) {
    base::log::Span span("apply_edit_parameters");
    // Encoding comes before the first write, so a failure to serialise or compress leaves the
    // packet unchanged.
    TAVO_TRY(auto encoded, encode_develop_settings(parameters));
    TAVO_TRY_VOID(packet.set_text(ns::tavo_core, "DevelopSettings", encoded));
    {
        base::log::Span apply("apply_develop_settings");
        // items() would also walk an array, offering "0", "1" and so on as names; only an object
        // supplies real property names.
        if (!parameters.is_object())
            return base::Error(
                "Failed to convert edit parameters to XMP, the edit parameters must be a JSON "
                "object");
        std::set<std::string> ids;
        for (const auto& [member, value] : parameters.items())
            TAVO_TRY_VOID(
                write_develop_setting(packet, ids, std::nullopt, std::string_view(member), value));
        // Reached only after every member has been written; an earlier failure returns without
        // touching the packet's record of big tables.
        packet.set_referenced_big_tables(std::move(ids));
    }
    base::log::Span stamp("set_tool_build_version");
    auto r = packet.set_text(ns::tavo_core, "ToolBuildVersion", tool_build_version());
    if (!r.ok()) return std::move(r).error().context("Failed to set tool build version");
    return {};
}

}  // namespace tavo::xmp
