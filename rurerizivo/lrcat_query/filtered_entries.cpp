/*
 * Turns a filter and a choice of folders and collections into the text of a SQL condition, and
 * runs the two summary queries built on it. build_where_clause gathers fragments group by group,
 * with OR inside a group and AND between groups; container_clause and color_label_tests supply the
 * longer ones. filter_images calls it twice, with the filter for the image count and with a
 * default filter for the latest history time. The label tables are constants, and the one thing
 * kept between calls is the locale list built on first use.
 */
#include "rurerizivo/lrcat_query/filtered_entries.hpp"

#include <array>

#include <fmt/format.h>

#include "base/log.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query::filtered_entries";

// The position in `names` is the link to the English name: translate_color_label finds an index in
// kEnglishNames and reads the same index here, so a row in another order would yield the wrong
// colour.
struct LocaleLabels {
    std::string_view locale;
    std::array<std::string_view, 5> names;  // Red, Yellow, Green, Blue, Purple
};

// The colour label names the editor writes when it runs in each language.
constexpr std::array<LocaleLabels, 15> kLocaleLabels = {{
    {"de-DE", {"Rot", "Gelb", "Grün", "Blau", "Lila"}},
    {"es-ES", {"Roja", "Amarilla", "Verde", "Azul", "Púrpura"}},
    {"fr-FR", {"Rouge", "Jaune", "Vert", "Bleu", "Violet"}},
    {"it-IT", {"Rossa", "Gialla", "Verde", "Blu", "Viola"}},
    {"ja-JP", {"レッド", "イエロー", "グリーン", "ブルー", "パープル"}},
    {"ko-KR", {"빨강", "노랑", "초록", "파랑", "자주"}},
    {"nb-NO", {"Rød", "Gul", "Grønn", "Blå", "Lilla"}},
    {"nl-NL", {"Rood", "Geel", "Groen", "Blauw", "Paars"}},
    {"pl-PL", {"Czerwony", "Żółty", "Zielony", "Niebieski", "Fioletowy"}},
    {"pt-BR", {"Vermelho", "Amarelo", "Verde", "Azul", "Púrpura"}},
    {"ru-RU", {"Красный", "Желтый", "Зеленый", "Синий", "Фиолетовый"}},
    {"sv-SE", {"Röd", "Gul", "Grön", "Blå", "Lila"}},
    {"th-TH", {"สีแดง", "สีเหลือง", "สีเขียว", "สีน้ำเงิน", "สีม่วง"}},
    {"zh-CN", {"红色", "黄色", "绿色", "蓝色", "紫色"}},
    {"zh-TW", {"紅色", "黃色", "綠色", "藍色", "紫色"}},
}};

// NoColor has no entry, because color_label_tests deals with it before any name is looked up.
constexpr std::array<std::string_view, 5> kEnglishNames = {"Red", "Yellow", "Green", "Blue",
                                                           "Purple"};

// The separator goes between parts, so a single part comes back bare and an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// The parentheses keep the group whole once it is joined with AND, which binds tighter than OR in
// SQL. An empty list would give "()", which is no valid condition, so callers test for emptiness
// first.
std::string enclosed(const std::vector<std::string>& parts) {
    return "(" + join(parts, " OR ") + ")";
}

// The sixteen LIKE tests of one colour: its name in every locale, then in English.
std::string color_label_tests(LrcatColorLabel label) {
    // Must come before the name lookup: english_name is empty for NoColor, and the pattern built
    // from it, '%%', would match any label text that is not NULL.
    if (label == LrcatColorLabel::NoColor) return "color_labels == ''";
    const std::string_view name = english_name(label);
    std::vector<std::string> tests;
    tests.reserve(kLocaleLabels.size() + 1);
    for (const auto& locale : kLocaleLabels) {
        // The name may stand anywhere in the stored text. Locales that share a word repeat the
        // test (Green gives '%Verde%' for es-ES, it-IT and pt-BR), which leaves the result of the
        // OR unchanged.
        tests.push_back(
            fmt::format("color_labels LIKE '%{}%'", translate_color_label(name, locale.locale)));
    }
    tests.push_back(fmt::format("color_labels LIKE '%{}%'", name));
    // Returned without parentheses: build_where_clause puts it into an enclosed OR group, where
    // the tests of several colours can stand side by side.
    return join(tests, " OR ");
}

}  // namespace

// The switch has no default; a value outside the enumeration falls through to "FALSE" and so
// selects nothing instead of everything.
std::string_view condition_text(ExtraCondition condition) {
    switch (condition) {
        case ExtraCondition::FileOrSmartPreviewExists:
            return "(file_exists == 1 OR smart_preview_exists == 1)";
    }
    return "FALSE";
}

// For example "Green" has index 2, so with "fr-FR" the result is "Vert". On a match the view
// points into the constant table; otherwise it is the caller's own `name`, and lives only as long
// as that text does.
std::string_view translate_color_label(std::string_view name, std::string_view locale) {
    for (std::size_t n = 0; n < kEnglishNames.size(); ++n) {
        if (kEnglishNames[n] != name) continue;
        for (const auto& labels : kLocaleLabels) {
            if (labels.locale == locale) return labels.names[n];
        }
    }
    return name;
}

// The list is built on the first call and shared afterwards, so the reference stays valid. Its
// views point at string literals in the table.
const std::vector<std::string_view>& color_label_locales() {
    static const std::vector<std::string_view> locales = [] {
        std::vector<std::string_view> out;
        for (const auto& labels : kLocaleLabels) out.push_back(labels.locale);
        return out;
    }();
    return locales;
}

// The column names carry no table alias, which lets the same text serve both queries of
// filter_images although they alias their tables differently.
std::optional<std::string> container_clause(const std::vector<LrcatImageContainer>& containers) {
    if (containers.empty()) return std::nullopt;
    std::vector<std::string> parts;
    parts.reserve(containers.size());
    for (const auto& container : containers) {
        parts.push_back(fmt::format(
            "{} == {}",
            container.kind == LrcatImageContainer::Kind::Folder ? "folder_id" : "collection_id",
            container.id));
    }
    return enclosed(parts);
}

std::optional<std::string> id_disjunction_clause(std::string_view column,
                                                 const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::nullopt;
    std::vector<std::string> parts;
    parts.reserve(ids.size());
    for (const std::int64_t id : ids) parts.push_back(fmt::format("{} == {}", column, id));
    return enclosed(parts);
}

// With folder 3 and the ratings NoStar and ThreeStars the result is "(folder_id == 3) AND (rating
// IS NULL OR rating == 3)". Each fragment that holds an AND or OR brings its own parentheses, so
// the joins below need none.
std::string build_where_clause(std::optional<ExtraCondition> extra,
                               const std::vector<LrcatImageContainer>& containers,
                               LrcatFilteringOptions filters) {
    std::vector<std::string> outer;
    if (extra) outer.emplace_back(condition_text(*extra));
    if (auto clause = container_clause(containers)) outer.push_back(std::move(*clause));

    std::vector<std::string> conditions;
    if (!filters.color_labels.empty()) {
        std::vector<std::string> parts;
        for (const auto label : filters.color_labels) parts.push_back(color_label_tests(label));
        conditions.push_back(enclosed(parts));
    }
    if (!filters.star_ratings.empty()) {
        std::vector<std::string> parts;
        for (const auto rating : filters.star_ratings) {
            // The enumerator's number is the rating itself, OneStar being 1 and FiveStars 5, so
            // the order of LrcatStarRating matters here. NoStar is tested with IS NULL, since a
            // comparison with == is never true for NULL.
            parts.push_back(rating == LrcatStarRating::NoStar
                                ? std::string("rating IS NULL")
                                : fmt::format("rating == {}", static_cast<int>(rating)));
        }
        conditions.push_back(enclosed(parts));
    }
    if (!filters.picked_status.empty()) {
        std::vector<std::string> parts;
        for (const auto status : filters.picked_status) {
            const int value = status == LrcatPickedStatus::Flagged    ? 1
                              : status == LrcatPickedStatus::Rejected ? -1
                                                                      : 0;
            parts.push_back(fmt::format("pick_status == {}", value));
        }
        conditions.push_back(enclosed(parts));
    }
    if (filters.history_steps) {
        conditions.emplace_back(*filters.history_steps == LrcatHistoryStepFilter::Edited
                                    ? "(edit_count > 0)"
                                    : "(edit_count > 0 AND export_count > 0)");
    }
    // Absent and false are treated alike: neither adds a condition, and false does not ask for
    // images whose files are missing.
    if (filters.file_or_smart_preview_exists.value_or(false)) {
        conditions.emplace_back("(smart_preview_exists == 1 OR file_exists == 1)");
    }
    if (filters.colour_type) {
        conditions.emplace_back(*filters.colour_type == LrcatColourType::BW
                                    ? "(is_native_monochrome == 1 OR is_edited_monochrome == 1)"
                                    : "(is_native_monochrome != 1 AND is_edited_monochrome != 1)");
    }
    if (!conditions.empty()) outer.push_back(join(conditions, " AND "));
    // Keeps the text after WHERE a valid condition when there is nothing to restrict.
    if (outer.empty()) return "TRUE";
    return join(outer, " AND ");
}

base::Result<LrcatFilteredImages> filter_images(LrcatConnection& connection,
                                                const std::vector<LrcatImageContainer>& containers,
                                                const LrcatFilteringOptions& filters) {
    const base::log::Span span(base::log::Level::Info, kTarget, "filter_images");
    LrcatFilteredImages result;

    // The left join keeps images that are in no collection, but gives one row per membership: an
    // image in the chosen collections 7 and 9 appears twice. The inner DISTINCT reduces that to
    // one before counting.
    const std::string count_sql = fmt::format(
        "SELECT\n"
        "    COUNT(*) AS unique_images_count\n"
        "FROM (\n"
        "    SELECT DISTINCT\n"
        "        images.image_id\n"
        "    FROM\n"
        "        lrcat_images AS images\n"
        "    LEFT JOIN lrcat_collection_images AS collection_images ON images.image_id == "
        "collection_images.image_id\n"
        "    WHERE\n"
        "        {}\n"
        ")",
        build_where_clause(std::nullopt, containers, filters));
    auto count = query_once(connection, count_sql, {},
                            [](const Row& row) { return row.get_i64("unique_images_count"); });
    if (!count.ok()) return std::move(count).error().context("Failed to get image count");
    result.unique_images_count = *count;

    // The folder and collection choice alone: the latest edit of what the user looks at,
    // whatever the filter keeps.
    const std::string time_sql = fmt::format(
        "SELECT DISTINCT\n"
        "    MAX(last_history_step_timestamp) AS last_history_step_cf_absolute_time\n"
        "FROM\n"
        "    lrcat_images AS image\n"
        "LEFT JOIN lrcat_collection_images AS collection_image ON image.image_id == "
        "collection_image.image_id\n"
        "WHERE\n"
        "    {}",
        build_where_clause(std::nullopt, containers, LrcatFilteringOptions{}));
    // An aggregate without GROUP BY returns one row even when nothing matches, so an empty choice
    // still reaches this reader. Repeated rows from the join cannot change a maximum.
    auto time = query_once(connection, time_sql, {}, [](const Row& row) {
        // NULL when no image matched; a text or blob value is no time either.
        auto value = row.get_f64("last_history_step_cf_absolute_time");
        // An unreadable value becomes an absent time, not an error, so the count already obtained
        // is still returned; a failure of the query itself does end the call.
        return base::Result<std::optional<double>>(value.ok() ? std::optional<double>(*value)
                                                              : std::nullopt);
    });
    if (!time.ok()) return std::move(time).error().context("Failed to get last history step time");
    result.last_history_step_cf_absolute_time = *time;
    return result;
}

}  // namespace tavo::rurerizivo::lrcat_query
