#pragma once
// Which images of a catalog index a filter selects: the SQL condition built from a filter, a
// choice of folders and collections and an optional extra condition, and the two summaries
// of `filter_images`. The condition text is made only of fixed fragments and integers: no
// outside text ever reaches it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rurerizivo/lrcat_query/filtering_options.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;

// One folder or one collection of the catalog, by its local id.
struct LrcatImageContainer {
    enum class Kind { Folder, Collection };
    Kind kind = Kind::Folder;
    std::int64_t id = 0;

    static LrcatImageContainer folder(std::int64_t id) { return {Kind::Folder, id}; }
    static LrcatImageContainer collection(std::int64_t id) { return {Kind::Collection, id}; }
    bool operator==(const LrcatImageContainer&) const = default;
};

struct LrcatFilteredImages {
    std::int64_t unique_images_count = 0;
    // The latest develop-history time of the chosen folders' and collections' images, in the
    // editor's time base (seconds since 2001-01-01 UTC); absent when there is none.
    std::optional<double> last_history_step_cf_absolute_time;
};

// The extra conditions callers may put before the filter. A closed set of fixed fragments,
// so that no request text can become SQL.
enum class ExtraCondition {
    // "(file_exists == 1 OR smart_preview_exists == 1)": the image file or its smart preview
    // is present.
    FileOrSmartPreviewExists,
};
std::string_view condition_text(ExtraCondition condition);

// The label text the editor writes for an English colour name ("Red", "Yellow", "Green",
// "Blue", "Purple") in one of its fifteen locales (de-DE ... zh-TW); any other name or locale
// gives the name back unchanged.
std::string_view translate_color_label(std::string_view name, std::string_view locale);
// The fifteen locale codes, in the order the label tests are written.
const std::vector<std::string_view>& color_label_locales();

// "(folder_id == 3 OR collection_id == 7)"; absent for an empty list.
std::optional<std::string> container_clause(const std::vector<LrcatImageContainer>& containers);
// "(id == 4 OR id == 9)" for the column `column` (a fixed name chosen by the caller, never
// outside text); absent for an empty list.
std::optional<std::string> id_disjunction_clause(std::string_view column,
                                                 const std::vector<std::int64_t>& ids);
// The WHERE condition: the extra condition, the containers, then the filter groups (colours,
// stars, picks, history, file, colour type) joined with AND; "TRUE" when nothing restricts.
std::string build_where_clause(std::optional<ExtraCondition> extra,
                               const std::vector<LrcatImageContainer>& containers,
                               LrcatFilteringOptions filters);

// On a connection where the index tables are visible: how many distinct images in the chosen
// folders and collections pass the filter, and the latest history-step time of those folders
// and collections (which the filter does not restrict). Errors: "Failed to get image count",
// "Failed to get last history step time", over the database error.
base::Result<LrcatFilteredImages> filter_images(LrcatConnection& connection,
                                                const std::vector<LrcatImageContainer>& containers,
                                                const LrcatFilteringOptions& filters);

}  // namespace tavo::rurerizivo::lrcat_query
