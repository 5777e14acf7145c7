/*
 * Reads a photo's identity and user marks out of one packet and writes them into another.
 * read_xmp_summary gathers them into an XmpSummary that owns its data, and set_image_and_style_ids
 * later replays the present ones onto a destination, mostly through the single-field writers
 * below. Reading turns each failure into an absent value, while writing stops at the first error.
 * Saved snapshots travel as a flat list of paths, values and options, so their order in the list
 * matters when they are written back.
 */
#include "xmp/summary.hpp"

#include <array>

#include "base/log.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {

namespace {

constexpr const char* kTarget = "tavo_ai_xmp";
constexpr std::string_view kSavedSettingsPrefix = "crss:SavedSettings[";

// Puts the toolkit's message in place of the {} in `text`. The format is checked only at run time
// because of fmt::runtime, so a text passed here must be a valid format string with no more than
// this one argument.
base::Error with_message(const char* text, const base::Error& toolkit) {
    return base::Error(fmt::format(fmt::runtime(text), toolkit.message()));
}

}  // namespace

XmpSummary read_xmp_summary(const XmpPacket& source) {
    XmpSummary summary;
    summary.image_id = source.get_text(ns::tavo_core, "ImageId");
    summary.style_id = source.get_text(ns::tavo_core, "StyleId");
    summary.label = source.get_text(ns::xmp, "Label");
    summary.rating = source.get_text(ns::xmp, "Rating");
    summary.orientation = source.get_i32(ns::tiff, "Orientation");
    summary.pick = xmp_pick_state(source);
    // Capture time and crop come back as results; an error is dropped here and the field stays
    // absent.
    if (auto t = xmp_capture_time(source); t.ok()) summary.capture_time = *t;
    if (auto c = read_crop_from_xmp(source); c.ok()) summary.crop = *c;

    // If the packet cannot be listed, the snapshot list stays empty and the rest of the summary
    // still stands.
    if (auto items = source.iterate(); items.ok()) {
        for (auto& item : *items) {
            if (item.schema != ns::crss || item.path.size() < kSavedSettingsPrefix.size() ||
                !item.path.starts_with(kSavedSettingsPrefix))
                continue;
            // Path and value are moved out of the list, which is local and not read again. The
            // array node itself does not match the prefix and is not kept, so the writer has to
            // create it anew.
            summary.snapshot_properties.push_back(
                {std::move(item.path), std::move(item.value), item.options});
        }
    }
    TAVO_TRACE(kTarget, "Read {} snapshot properties from source XMP",
               summary.snapshot_properties.size());
    summary.has_tool_build_version = source.exists(ns::tavo_core, "ToolBuildVersion");
    return summary;
}

// The destination is changed in place. After an error it keeps the fields written before the
// failing one, so a caller that needs all or nothing must discard it. has_tool_build_version is
// for the caller to read and is not written.
base::Result<void> set_image_and_style_ids(const XmpSummary& summary, XmpPacket& destination) {
    if (summary.image_id)
        TAVO_TRY_VOID(destination.set_text(ns::tavo_core, "ImageId", *summary.image_id));
    if (summary.style_id)
        TAVO_TRY_VOID(destination.set_text(ns::tavo_core, "StyleId", *summary.style_id));
    // A label that is present but empty or "None" still goes to write_label, which then deletes
    // the destination's label.
    if (summary.label) TAVO_TRY_VOID(write_label(destination, summary.label));
    if (summary.rating) TAVO_TRY_VOID(write_rating(destination, summary.rating));
    if (summary.orientation) TAVO_TRY_VOID(write_orientation(destination, summary.orientation));
    if (summary.pick) {
        auto r = destination.set_bool(ns::xmp_dm, "good", *summary.pick);
        if (!r.ok())
            return with_message("Error while writing tag/reject XMP property: {}", r.error());
    }
    if (summary.capture_time) TAVO_TRY_VOID(write_capture_time(destination, summary.capture_time));
    if (summary.crop) TAVO_TRY_VOID(write_crop_to_xmp(destination, summary.crop));
    if (!summary.snapshot_properties.empty()) {
        TAVO_TRACE(kTarget, "Writing {} snapshot properties to destination XMP",
                   summary.snapshot_properties.size());
        // The array must be there as an array before its items are written, as the collected paths
        // begin at the items, such as "crss:SavedSettings[1]".
        auto created = destination.set_text(ns::crss, "SavedSettings", "", prop::is_array);
        if (!created.ok())
            return std::move(created).error().context("Failed to create SavedSettings array");
        // The list is replayed in the order it was read, and the paths keep their indexes; nothing
        // is renumbered here.
        for (const auto& p : summary.snapshot_properties) {
            auto r =
                destination.set_text(ns::crss, p.path, p.value, p.options & ~prop::qualifier_bits);
            if (!r.ok())
                return std::move(r).error().context(
                    fmt::format("Failed to write snapshot property at path: {}", p.path));
        }
    }
    return {};
}

std::string append_via_suffix(std::string_view text) {
    if (text.ends_with(kSnapshotNameSuffix)) return std::string(text);
    return std::string(text) + std::string(kSnapshotNameSuffix);
}

base::Result<LocalDateTime> xmp_capture_time(const XmpPacket& packet) {
    const base::Error read_failure("Failed to read exif date time original value from XMP");
    if (!packet.raw()) return read_failure;
    // Read as text: the date form tells whether a date and a time were written, which
    // the toolkit's date structure does not.
    auto text = packet.get_text(ns::exif, "DateTimeOriginal");
    if (!text) return read_failure;
    auto parts = parse_xmp_date(*text);
    // Both halves are needed: "2024-05-01" has no time and fails here, rather than being taken as
    // midnight.
    if (!parts || !parts->has_date || !parts->has_time) return read_failure;
    auto t = make_local_date_time(parts->year, parts->month, parts->day, parts->hour, parts->minute,
                                  parts->second, parts->nanosecond);
    // The parts were all there but do not form a valid date and time, which gets a message of its
    // own.
    if (!t) return base::Error("Failed to parse date time original value from XMP");
    return *t;
}

// The first source that gives an answer wins: true is picked, false is rejected, absent is
// undecided. A `good` of false is an answer too and ends the search.
std::optional<bool> xmp_pick_state(const XmpPacket& packet) {
    if (auto good = packet.get_bool(ns::xmp_dm, "good")) return *good;
    auto tagged = packet.get_bool(ns::tavo_core, "Tagged");
    if (tagged == true) return true;
    // Tagged set to false means rejected only together with Hide. Without Hide the search goes on
    // to the photomechanic property, where only true counts and false leaves the state undecided.
    if (tagged == false && packet.get_bool(ns::tavo_core, "Hide") == true) return false;
    if (packet.get_bool(ns::photomechanic, "Tagged") == true) return true;
    return std::nullopt;
}

// The number is written as given, with no check that it is a valid orientation.
base::Result<void> write_orientation(XmpPacket& packet, std::optional<std::int32_t> value) {
    if (value) {
        auto r = packet.set_i32(ns::tiff, "Orientation", *value);
        if (!r.ok())
            return with_message("Error while writing orientation XMP property: {}", r.error());
    } else {
        auto r = packet.delete_property(ns::tiff, "Orientation");
        if (!r.ok())
            return with_message("Error while removing orientation XMP property: {}", r.error());
    }
    return {};
}

// Unlike the other field writers, this one returns the packet's error as it is, without a message
// of its own.
base::Result<void> write_capture_time(XmpPacket& packet, std::optional<LocalDateTime> value) {
    if (value) return packet.set_date(ns::exif, "DateTimeOriginal", *value);
    return packet.delete_property(ns::exif, "DateTimeOriginal");
}

std::optional<std::string> written_label(std::string_view value) {
    static constexpr std::array<std::string_view, 5> kColours = {"Red", "Yellow", "Green", "Blue",
                                                                 "Purple"};
    // Ignores case for ASCII letters only and does not depend on the locale; other bytes, such as
    // those of UTF-8 text, must match exactly. The length test comes first so that b[i] stays in
    // range.
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto lower = [](char c) {
                return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            };
            if (lower(a[i]) != lower(b[i])) return false;
        }
        return true;
    };
    if (value.empty() || same(value, "none")) return std::nullopt;
    // "pURPLE" gives "Purple". The text is not trimmed, so " Red" with its leading space matches
    // no colour and is returned unchanged.
    for (const auto colour : kColours)
        if (same(value, colour)) return std::string(colour);
    return std::string(value);
}

base::Result<void> write_label(XmpPacket& packet, const std::optional<std::string>& value) {
    // Another editor reads an empty label as a colour of its own: no label is no property.
    const auto label = value ? written_label(*value) : std::nullopt;
    if (label) {
        auto r = packet.set_text(ns::xmp, "Label", *label);
        if (!r.ok()) return with_message("Error while writing label XMP property: {}", r.error());
    } else {
        auto r = packet.delete_property(ns::xmp, "Label");
        if (!r.ok()) return with_message("Error while removing label XMP property: {}", r.error());
    }
    return {};
}

// The text is neither parsed nor checked against a range, so what read_xmp_summary took from the
// source goes back in the same form.
base::Result<void> write_rating(XmpPacket& packet, const std::optional<std::string>& value) {
    if (value) {
        auto r = packet.set_text(ns::xmp, "Rating", *value);
        if (!r.ok()) return with_message("Error while writing rating XMP property: {}", r.error());
    } else {
        auto r = packet.delete_property(ns::xmp, "Rating");
        if (!r.ok()) return with_message("Error while removing rating XMP property: {}", r.error());
    }
    return {};
}

}  // namespace tavo::xmp
