#pragma once
// The one order in which the engine works through a project's photos: scans, preview
// generation and uploads all sort with these routines.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "data/asset.hpp"

namespace tavo::engine::util {

enum class SortField : std::uint8_t {
    Filename = 0,
    CaptureTime = 1,
    Color = 2,
    Rating = 3,
    Serial = 4,
};

enum class SortOrder : std::uint8_t {
    Ascending = 0,
    Descending = 1,
};

// "Filename", "CaptureTime", "Color", "Rating", "Serial".
std::string_view to_string(SortField field);
// "Ascending", "Descending".
std::string_view to_string(SortOrder order);

struct SortSetting {
    SortField field = SortField::Filename;
    SortOrder order = SortOrder::Ascending;
    friend bool operator==(const SortSetting&, const SortSetting&) = default;
};

// One sort key of the HTTP interface: "filename", "capture_time", "color", "rating" or
// "camera_serial", with a leading "-" for descending order. Anything else gives nothing.
std::optional<SortSetting> parse_sort_param(std::string_view key);

// Compares texts the way people read numbered file names: white space is ignored, runs
// of ASCII digits compare by value (IMG_2 before IMG_10), a run starting with 0 compares
// digit by digit from the left (001 before 01 before 1), and other characters compare
// by code point (case-sensitive). Invalid UTF-8 bytes compare after every character.
std::weak_ordering natural_compare(std::string_view x, std::string_view y);

// The last component of a path, or empty text when there is none (a path ending in "..").
std::string_view file_name_of(std::string_view path);

// purple 0, blue 1, green 2, yellow 3, red 4 (ASCII letters case-folded); other labels
// have no rank.
std::optional<int> color_label_rank(std::string_view label);

// Ascending comparators; each ends with the file-name comparison as its tie-break.
std::weak_ordering compare_by_filename(const data::Asset& a, const data::Asset& b);
std::weak_ordering compare_by_capture_time(const data::Asset& a, const data::Asset& b);
std::weak_ordering compare_by_color(const data::Asset& a, const data::Asset& b);
std::weak_ordering compare_by_rating(const data::Asset& a, const data::Asset& b);
std::weak_ordering compare_by_serial(const data::Asset& a, const data::Asset& b);

// The comparator for a field and order (descending swaps the operands).
std::weak_ordering compare_assets(const data::Asset& a, const data::Asset& b, SortField field,
                                  SortOrder order);

// Sort in place (not stable). Sorting is plain CPU work; a coroutine sorting a long list
// should do it through run_blocking so that the request pool is not held up.
void sort_assets(std::span<data::Asset> assets, SortField field, SortOrder order);
// Groups are ordered by their representative asset.
void sort_assets_groups(std::span<data::AssetGroup> groups, SortField field, SortOrder order);

}  // namespace tavo::engine::util
