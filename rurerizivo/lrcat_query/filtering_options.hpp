#pragma once
// The catalog image filter every caller of the catalog reader uses to say which images it
// wants, with its fixed JSON form (stored beside each training catalog in a style's manifest
// and carried in request bodies), and the request to index one catalog.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::rurerizivo::lrcat_query {

enum class LrcatColorLabel { NoColor, Red, Yellow, Green, Blue, Purple };
enum class LrcatStarRating { NoStar, OneStar, TwoStars, ThreeStars, FourStars, FiveStars };
enum class LrcatPickedStatus { Unflagged, Flagged, Rejected };
enum class LrcatHistoryStepFilter { Edited, EditedAndExported };
// Written "bw" and "colour" in JSON.
enum class LrcatColourType { BW, Colour };

// The JSON text of each enumerator ("NoColor", "OneStar", "bw", ...).
std::string_view json_text(LrcatColorLabel value);
std::string_view json_text(LrcatStarRating value);
std::string_view json_text(LrcatPickedStatus value);
std::string_view json_text(LrcatHistoryStepFilter value);
std::string_view json_text(LrcatColourType value);
// The English label name of a colour ("Red" ...); NoColor has the empty name.
std::string_view english_name(LrcatColorLabel value);

// Lists select images matching any of their values (kept in the order and with the
// repetitions given); groups combine with AND. An empty list, an absent value and a false
// `file_or_smart_preview_exists` restrict nothing, so the default record selects every image.
struct LrcatFilteringOptions {
    std::vector<LrcatColorLabel> color_labels;
    std::vector<LrcatStarRating> star_ratings;
    std::vector<LrcatPickedStatus> picked_status;
    std::optional<LrcatHistoryStepFilter> history_steps;
    std::optional<bool> file_or_smart_preview_exists;
    std::optional<LrcatColourType> colour_type;

    // Reads the object form (members in any order, unknown members skipped, each known one at
    // most once) or the array form (up to six elements by position); missing members take
    // their defaults. An enumerator is its JSON text or an object {"<text>": null}. Failures
    // are the JSON reader's errors, naming the problem and its line and column.
    static base::Result<LrcatFilteringOptions> deserialize(std::string_view json);
    // Compact JSON: members in declaration order, only non-empty lists and present values,
    // "{}" when nothing is set.
    [[nodiscard]] std::string serialize() const;

    bool operator==(const LrcatFilteringOptions&) const = default;
};

// The request to build the index of one catalog; all four filter sets are full records.
struct LrcatIndexRequest {
    std::filesystem::path lrcat_path;
    std::string index_batch_id;
    std::string index_id;
    // The requester's number, reported back with the build's events.
    double requested_at = 0.0;
    LrcatFilteringOptions catalogs_image_count_filter_options;
    LrcatFilteringOptions catalogs_available_image_count_filter_options;
    LrcatFilteringOptions catalogs_edited_image_count_filter_options;
    LrcatFilteringOptions catalogs_exports_and_edited_image_count_filter_options;

    bool operator==(const LrcatIndexRequest&) const = default;
};

// Text forms for log lines: the record's name, then each member's name and value in order
// (absent values as None, present ones as Some(...), the colour type as BW or Colour).
std::string debug_text(const LrcatFilteringOptions& options);
std::string debug_text(const LrcatIndexRequest& request);

}  // namespace tavo::rurerizivo::lrcat_query
