/*
 * Turns an ordered selection of photos into one output path each, before anything is copied or
 * rendered. plan_output_names takes the photos in turn: new_base_name fills the rename pattern
 * from the photo, its position and the folder, output_extension picks the ending, and
 * choose_free_output_path settles on a name that is free. The set of names handed out so far goes
 * through the whole run, because the planned files are not on disk yet and a look at the folder
 * alone could give two photos the same name.
 */
#include "desktop/export/rename_patterns.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::desktop {

namespace {

namespace fs = std::filesystem;

// The search resumes behind the inserted value, so a value that contains its own token is not
// expanded again. The token must not be empty, since an empty one is found at every position.
void replace_all(std::string& text, std::string_view token, std::string_view value) {
    std::size_t at = 0;
    while ((at = text.find(token, at)) != std::string::npos) {
        text.replace(at, token.size(), value);
        at += value.size();
    }
}

struct CalendarDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Years a date library with an 18-bit year field represents; beyond them the date tokens
// stay empty rather than showing a wrapped year.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

// Rounds towards negative infinity, where C++ division rounds towards zero. Times before 1970 need
// this: -1 ms becomes second -1 and day -1, which is 31 December 1969, while plain division would
// give day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The UTC calendar date of a millisecond timestamp (days-from-civil inverted).
std::optional<CalendarDate> utc_date(std::int64_t ms) {
    const std::int64_t days = floor_div(floor_div(ms, 1000), 86400);
    // Counts from 1 March of year 0, so that a leap day falls at the end of its year. Day 0 of
    // 1970 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and
    // year 369 + 1600 + 1 = 1970.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < kMinYear || year > kMaxYear) return std::nullopt;
    return CalendarDate{year, month, day};
}

// Years outside 0 to 9999 carry a sign: 12026 becomes "+12026" and -5 becomes "-0005".
std::string four_digit_year(std::int64_t year) {
    if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
    return fmt::format("{:+05}", year);
}

std::string project_name(std::string_view folder_key) {
    if (folder_key.empty()) return {};
    const fs::path name = fs::path(std::string(folder_key)).filename();
    const std::string text = name.string();
    if (text.empty() || text == "." || text == "..") return {};
    return base::utf8_lossy(text);
}

// The text after the last dot, when that dot is not the first character.
std::optional<std::string_view> pattern_file_extension(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return file_name.substr(dot + 1);
}

// Looks at the entry itself, so a link whose target is gone still occupies its name.
bool exists_without_following(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A path that cannot be checked counts as taken: a new name is always safe.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return true;
    return fs::exists(status);
}

}  // namespace

std::string new_base_name(const PhotoItemMetadata& photo, std::size_t position,
                          const WorkflowPipelineConfig& config, std::string_view folder_key) {
    const std::string& pattern = config.rename_pattern;
    if (base::trim_unicode_white_space(pattern).empty()) return photo.stem;

    // A minimum width, not a limit: with 3 digits, 7 prints as "007" and 12345 stays "12345".
    const std::size_t digits = std::clamp<std::size_t>(config.rename_seq_digits, 1, 8);
    const std::uint64_t seq = std::uint64_t{config.rename_seq_start} + position;
    const auto date = utc_date(photo.capture_timestamp_ms);

    std::string text = pattern;
    // Each call also searches what the earlier ones inserted, so the order of these lines is part
    // of the result.
    replace_all(text, "{stem}", photo.stem);
    replace_all(text, "{index}", fmt::format("{:03}", position + 1));
    replace_all(text, "{seq}", fmt::format("{:0{}}", seq, digits));
    replace_all(text, "{YYYY}", date ? four_digit_year(date->year) : "");
    // The second modulo keeps negative years in 0 to 99: -5 gives 95.
    replace_all(text, "{YY}", date ? fmt::format("{:02}", ((date->year % 100) + 100) % 100) : "");
    replace_all(text, "{MM}", date ? fmt::format("{:02}", date->month) : "");
    replace_all(text, "{DD}", date ? fmt::format("{:02}", date->day) : "");
    replace_all(text, "{project}", project_name(folder_key));

    // Runs after the tokens are filled, since a stem or project name can bring in such characters
    // too; a slash left here would turn the name into a folder path.
    for (char& c : text)
        if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
    std::string_view cut = base::trim_unicode_white_space(text);
    while (!cut.empty() && cut.front() == '.') cut.remove_prefix(1);
    if (cut.empty()) return photo.stem;
    return std::string(cut);
}

std::string output_extension(std::string_view format, bool extract_embedded_jpeg,
                             std::string_view source_file_name) {
    if (extract_embedded_jpeg) return "jpg";
    if (format == "PNG") return "png";
    if (format == "TIFF") return "tiff";
    if (format == "HEIC") return "heic";
    if (format == "ORIGINAL")
        return std::string(pattern_file_extension(source_file_name).value_or(""));
    return "jpg";
}

fs::path choose_free_output_path(const fs::path& folder, std::string_view base_name,
                                 std::string_view source_file_name, std::string_view extension,
                                 std::set<std::string>& chosen) {
    std::string alternative(base_name);
    if (const auto source_ext = pattern_file_extension(source_file_name)) {
        std::string upper(*source_ext);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // With jpg output, photos a.CR2 and a.JPG both named "Wed" become "Wed.jpg" and
        // "Wed_JPG.jpg"; a third one from a .JPG becomes "Wed_JPG-2.jpg".
        alternative = fmt::format("{}_{}", base_name, upper);
    }
    const auto with_extension = [&](const std::string& name) {
        return extension.empty() ? name : fmt::format("{}.{}", name, extension);
    };
    const auto take_if_free = [&](const std::string& name) -> std::optional<fs::path> {
        fs::path candidate = folder / with_extension(name);
        if (chosen.contains(candidate.string()) || exists_without_following(candidate))
            return std::nullopt;
        chosen.insert(candidate.string());
        return candidate;
    };
    if (auto p = take_if_free(std::string(base_name))) return *p;
    if (auto p = take_if_free(alternative)) return *p;
    for (std::uint64_t n = 2;; ++n)
        if (auto p = take_if_free(fmt::format("{}-{}", alternative, n))) return *p;
}

std::vector<ExportPlanEntry> plan_output_names(const std::vector<PhotoItemMetadata>& selection,
                                               const fs::path& dest_folder,
                                               const WorkflowPipelineConfig& config,
                                               std::string_view folder_key,
                                               bool extract_embedded_jpeg,
                                               std::string_view format) {
    std::vector<ExportPlanEntry> plan;
    plan.reserve(selection.size());
    std::set<std::string> chosen;
    for (std::size_t i = 0; i < selection.size(); ++i) {
        const PhotoItemMetadata& photo = selection[i];
        ExportPlanEntry entry;
        entry.output_path = choose_free_output_path(
            dest_folder, new_base_name(photo, i, config, folder_key), photo.file_name,
            output_extension(format, extract_embedded_jpeg, photo.file_name), chosen);
        if (!config.metadata_edits.empty()) {
            // Edits are keyed by path or by id, and the path wins when both are present.
            auto it = config.metadata_edits.find(photo.file_path);
            if (it == config.metadata_edits.end()) it = config.metadata_edits.find(photo.id);
            if (it != config.metadata_edits.end()) {
                auto shifted = shift_capture_times(photo, it->second);
                if (shifted.ok()) {
                    entry.export_metadata = std::move(*shifted);
                } else {
                    // The photo keeps its place and output name in the plan, so entry i still
                    // belongs to photo i.
                    entry.metadata_error = shifted.error().message();
                }
            }
        }
        plan.push_back(std::move(entry));
    }
    return plan;
}

}  // namespace tavo::desktop
