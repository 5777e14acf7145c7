/*
 * Produces the full record of one photo: file facts, names, embedded metadata, faces, sharpness
 * and scores. analyze_photo runs the steps in order, with metadata_facts and the small parsers
 * supplying the metadata part. When an earlier record is given, it refreshes the cheap facts and
 * returns before any decoding. The later steps build on each other: faces give the eye summary and
 * the main face, and these give the scores and the AF point. A photo that cannot be decoded still
 * yields a record with its file facts and default marks.
 */
#include "vision-cull/analysis/photo_analysis.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "vision-cull/analysis/face_analysis.hpp"
#include "vision-cull/analysis/photo_identity.hpp"
#include "vision-cull/analysis/sharpness.hpp"
#include "vision-cull/numbers.hpp"
#include "vision-cull/platform/files.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/text.hpp"

namespace tavo::vision_cull {

namespace pk = property_keys;

namespace {

// Makes a path absolute and removes "." and ".." by text alone. Links are not resolved and the
// file need not exist.
std::string standardized(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) abs = p;
    return abs.lexically_normal().string();
}

// Returns a view into the given name, which must outlive it. A leading dot does not start an
// extension.
std::string_view photo_extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Gives null when the dictionary or the key is missing. The pointer refers into props and is valid
// as long as that is.
const PropertyValue* dict_value(const ImageProperties& props, const char* dict, const char* key) {
    const PropertyDict* d = props.dict(dict);
    if (d == nullptr) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

// A missing value and one that is not text both become an empty string, so callers need no check.
std::string trimmed_text(const PropertyValue* value) {
    if (value == nullptr) return "";
    const auto* s = std::get_if<std::string>(value);
    return s == nullptr ? "" : trim_whitespace(*s);
}

bool is_digits(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Expects digits alone; is_digits has to be called first. The date parser passes at most four, so
// the value cannot overflow.
int to_int(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

}  // namespace

// The id is the path below the folder: "/p/wed" and "/p/wed/day1/a.jpg" give "day1/a.jpg". A photo
// outside the folder gets its bare file name.
std::string relative_photo_id(const std::filesystem::path& photo, std::string_view folder) {
    std::string base = standardized(std::filesystem::path(folder));
    // The closing slash keeps "/p/wed" from matching a neighbour such as "/p/wedding/a.jpg". The
    // root folder already ends in one.
    if (base.empty() || base.back() != '/') base.push_back('/');
    const std::string path = standardized(photo);
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0) {
        return path.substr(base.size());
    }
    return photo.filename().string();
}

std::string shutter_speed_text(std::optional<double> t) {
    // The negated comparison also turns away not-a-number.
    if (!t || !(*t > 0) || !std::isfinite(*t)) return "";
    if (*t < 1) {
        // Times under a second are shown as a fraction: 0.004 gives 1 / 0.004 = 250 and "1/250s".
        // Longer ones keep one decimal, such as "2.5s".
        std::int64_t n = round_half_away(1.0 / *t);
        if (n < 2) n = 1;
        return "1/" + std::to_string(n) + "s";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1fs", *t);
    return buf;
}

std::optional<std::int64_t> parse_exif_date_seconds(std::string_view text) {
    // yyyy:MM:dd HH:mm:ss
    if (text.size() != 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const std::string_view parts[] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                                      text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
    for (std::size_t i = 0; i < 6; ++i) {
        // Checking for digits rules out signs and blanks, which some cameras write in place of an
        // unset date.
        if (!is_digits(parts[i], i == 0 ? 4 : 2)) return std::nullopt;
    }
    const int year = to_int(parts[0]);
    const int month = to_int(parts[1]);
    const int day = to_int(parts[2]);
    const int hour = to_int(parts[3]);
    const int minute = to_int(parts[4]);
    const int second = to_int(parts[5]);
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The year 2000 is a leap year and 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days_in_month = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    // timegm would quietly carry an impossible day over, turning 31 April into 1 May, so such
    // dates are refused beforehand.
    if (day > days_in_month) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // The text is read as if it were UTC, so the result does not depend on the time zone of the
    // machine.
    return static_cast<std::int64_t>(timegm(&tm));
}

// Joins the date with its optional fraction of a second. Without a usable date there is no time at
// all, while an unusable fraction is ignored and the whole second stands.
std::optional<std::int64_t> capture_time_ms(const PropertyValue* date,
                                            const PropertyValue* subsec) {
    if (date == nullptr) return std::nullopt;
    const auto* text = std::get_if<std::string>(date);
    if (text == nullptr) return std::nullopt;
    auto seconds = parse_exif_date_seconds(*text);
    if (!seconds) return std::nullopt;
    std::int64_t ms = *seconds * 1000;
    if (subsec != nullptr) {
        if (const auto* s = std::get_if<std::string>(subsec)) {
            // The text holds the digits after the decimal point, so "25" means 250 ms and "7"
            // means 700 ms. The end check refuses text with anything left over.
            const std::string number = "0." + *s;
            char* end = nullptr;
            const double value = std::strtod(number.c_str(), &end);
            if (end == number.c_str() + number.size() && std::isfinite(value)) {
                // Truncating keeps the time within its second: "999999" adds 999 ms, not 1000.
                ms += static_cast<std::int64_t>(std::trunc(value * 1000.0));
            }
        }
    }
    return ms;
}

// Adds up to 0.65 for sharpness to a base set by the eyes, rounded to hundredths. With a sharpness
// of 80, open eyes give 0.336 + 0.52 = 0.856, so 0.86, and a blink gives 0.0875 + 0.52 = 0.6075,
// so 0.61. A sharpness that is zero, negative or not a number scores 0.
float overall_cull_score(float s, bool is_blink, float ear_min) {
    if (!(s > 0)) return 0.0f;
    float base;
    if (is_blink) {
        base = 0.0875f;
    } else if (ear_min > 0 && ear_min < 0.185f) {
        base = 0.27299997f;
    } else {
        base = 0.336f;
    }
    return std::round(100.0f * (base + (s / 100.0f) * 0.65f)) / 100.0f;
}

// Reads what the metadata states and leaves the default of MetadataFacts wherever a value is
// missing, of the wrong kind or out of range. Absent properties give all defaults.
MetadataFacts metadata_facts(const std::optional<ImageProperties>& properties) {
    MetadataFacts facts;
    if (!properties) return facts;
    const ImageProperties& props = *properties;
    const std::int64_t o = integer_value_of(props.find(pk::kOrientation)).value_or(1);
    // Only the plain rotations are recorded; the mirrored orientations 2, 4, 5 and 7 are stored as
    // 1.
    facts.rotation = (o == 3 || o == 6 || o == 8) ? static_cast<std::uint8_t>(o) : 1;
    const auto pw = integer_value_of(props.find(pk::kPixelWidth));
    const auto ph = integer_value_of(props.find(pk::kPixelHeight));
    constexpr std::int64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    // Sizes that do not fit the record's 32 bits count as not stated.
    if (pw && ph && *pw >= 1 && *ph >= 1 && *pw <= kMax32 && *ph <= kMax32) {
        // Tests the stated orientation, not the stored rotation, so the mirrored quarter turns 5
        // and 7 swap the sides too. A 6000 x 4000 image with orientation 6 is recorded as 4000 x
        // 6000.
        const bool swap = o >= 5 && o <= 8;
        facts.width = static_cast<std::uint32_t>(swap ? *ph : *pw);
        facts.height = static_cast<std::uint32_t>(swap ? *pw : *ph);
    }
    facts.camera_make = trimmed_text(dict_value(props, pk::kTIFFDictionary, pk::kTIFFMake));
    facts.camera_model = trimmed_text(dict_value(props, pk::kTIFFDictionary, pk::kTIFFModel));
    if (props.dict(pk::kExifDictionary) == nullptr) return facts;
    facts.lens_model = trimmed_text(dict_value(props, pk::kExifDictionary, pk::kExifLensModel));
    if (auto f = real_value_of(dict_value(props, pk::kExifDictionary, pk::kExifFNumber));
        f && *f > 0) {
        // Rounded to one decimal, so 2.83 becomes 2.8.
        facts.aperture = static_cast<float>(std::round(*f * 10.0) / 10.0);
    }
    if (auto f = real_value_of(dict_value(props, pk::kExifDictionary, pk::kExifFocalLength));
        f && *f > 0) {
        facts.focal_length_mm = static_cast<float>(std::round(*f));
    }
    if (const PropertyValue* iso =
            dict_value(props, pk::kExifDictionary, pk::kExifISOSpeedRatings)) {
        // The value is read as a list and its first entry is used. Any other form leaves the
        // default.
        if (const auto* list = std::get_if<std::vector<std::int64_t>>(iso)) {
            if (!list->empty() && list->front() >= 1 && list->front() <= kMax32) {
                facts.iso = static_cast<std::uint32_t>(list->front());
            }
        }
    }
    facts.shutter_speed = shutter_speed_text(
        real_value_of(dict_value(props, pk::kExifDictionary, pk::kExifExposureTime)));
    facts.capture_timestamp_ms =
        capture_time_ms(dict_value(props, pk::kExifDictionary, pk::kExifDateTimeOriginal),
                        dict_value(props, pk::kExifDictionary, pk::kExifSubsecTimeOriginal));
    return facts;
}

// Failures do not reach the caller as errors: unreadable parts keep defaults, and a failed decode
// is reported on the error stream of the context.
PhotoMetaOut analyze_photo(const std::filesystem::path& photo, std::string_view folder,
                           const std::optional<PhotoMetaOut>& earlier,
                           PhotoAnalysisContext& context) {
    // 1. File facts.
    const std::uint64_t size = file_size_of(photo);
    // Stays 0 when the time cannot be read. It later stands in for a missing capture time.
    std::int64_t modified_ms = 0;
    if (auto seconds = modification_seconds_of(photo)) {
        modified_ms = static_cast<std::int64_t>(std::trunc(*seconds * 1000.0));
    }

    // 2. Names.
    PhotoMetaOut record;
    const std::string name = photo.filename().string();
    // This view points into name, which therefore has to stay unchanged while ext is in use.
    const std::string_view ext = photo_extension_of(name);
    record.id = relative_photo_id(photo, folder);
    record.file_name = name;
    // Takes off the extension and its dot, so "a.b.jpg" has the stem "a.b".
    record.stem = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
    record.file_path = photo.string();
    std::string upper(ext);
    std::string lower(ext);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    record.ext = upper;
    // The check takes a path, so a short made-up name carries the lower-cased extension.
    record.is_raw = has_raw_extension(std::filesystem::path("x." + lower));
    record.file_size_bytes = size;
    if (record.ext == "JPG" || record.ext == "JPEG") {
        record.bytes_outside_xmp = jpeg_bytes_outside_xmp(photo).value_or(0);
    }

    // 3. Embedded metadata.
    const MetadataFacts facts = metadata_facts(read_image_properties(photo));
    record.camera_make = facts.camera_make;
    record.camera_model = facts.camera_model;
    record.lens_model = facts.lens_model;
    record.iso = facts.iso;
    record.aperture = facts.aperture;
    record.shutter_speed = facts.shutter_speed;
    record.focal_length_mm = facts.focal_length_mm;
    record.capture_timestamp_ms = facts.capture_timestamp_ms.value_or(modified_ms);
    record.rotation = facts.rotation;
    record.width = facts.width;
    record.height = facts.height;

    // 4. Reuse of an earlier record: no decoding.
    if (earlier) {
        // Starts from the earlier record, so faces, scores and marks such as stars survive, then
        // overwrites what was just read from the file. A new field filled in steps 1 to 3 has to
        // be copied here as well, or reused records keep its old value.
        PhotoMetaOut reused = *earlier;
        reused.id = record.id;
        reused.file_name = record.file_name;
        reused.stem = record.stem;
        reused.file_path = record.file_path;
        reused.ext = record.ext;
        reused.is_raw = record.is_raw;
        reused.file_size_bytes = record.file_size_bytes;
        reused.bytes_outside_xmp = record.bytes_outside_xmp;
        reused.camera_make = record.camera_make;
        reused.camera_model = record.camera_model;
        reused.lens_model = record.lens_model;
        reused.iso = record.iso;
        reused.aperture = record.aperture;
        reused.shutter_speed = record.shutter_speed;
        reused.focal_length_mm = record.focal_length_mm;
        reused.capture_timestamp_ms = record.capture_timestamp_ms;
        reused.rotation = record.rotation;
        // The earlier size may come from the full decode in step 6, so it is replaced only when
        // the metadata states one.
        if (record.width != 0 && record.height != 0) {
            reused.width = record.width;
            reused.height = record.height;
        }
        // Recomputed from the stored sharpness, so a change to focus_score_of also reaches reused
        // records.
        reused.focus_score = focus_score_of(earlier->green_sharpness);
        return reused;
    }

    // Set before decoding, so a photo that fails to decode carries these defaults too.
    record.preview_offset = 0;
    record.preview_length = 0;
    record.stars = 0;
    record.pick_flag = 0;
    record.color_label = "None";
    record.quick_bin = 1;
    record.burst_group_id = 1;
    record.is_burst_hero = false;
    record.af_point_x = 0.5f;
    record.af_point_y = 0.4f;

    // 5. The analysis thumbnail.
    std::string refusal;
    std::optional<Image> decoded =
        decode_thumbnail(photo, kAnalysisThumbnailMaxPixels, /*allow_float=*/false,
                         /*apply_orientation=*/true, &refusal);
    if (!decoded) {
        // A refused picture gets its reason on a line of its own, so the usual line stays
        // the same for every photo that is not analysed.
        if (!refusal.empty()) context.io.write_err(photo.string() + ": " + refusal + "\n");
        context.io.write_err("cannot decode " + photo.string() + "\n");
        record.focus_issue = "";
        return record;
    }
    const Image thumb = flatten_to_srgb8(*decoded);

    // 6. Pixel size from a full decode when the metadata did not state it.
    if (record.width == 0 || record.height == 0) {
        // Decoded without orientation, unlike the thumbnail, so the sides may be the other way
        // round.
        if (auto full = decode_thumbnail(photo, 0, false, /*apply_orientation=*/false)) {
            const int tw = thumb.width();
            const int th = thumb.height();
            const int fw = full->width();
            const int fh = full->height();
            // The thumbnail shows the true shape. If it is 800 x 1200 and the full image is 6000 x
            // 4000, the two disagree and the size is stored as 4000 x 6000.
            const bool disagree = (th >= tw && fh < fw) || (th < tw && fw < fh);
            record.width = static_cast<std::uint32_t>(disagree ? fh : fw);
            record.height = static_cast<std::uint32_t>(disagree ? fw : fh);
        }
    }

    // 7. Faces, with one more search on the centre when the frame gives none.
    std::vector<FaceBoxOut> faces =
        analyze_faces(context.detector, thumb, thumb, Placement{0, 0, 1, 1}, context.io);
    if (faces.empty()) {
        const int W = thumb.width();
        const int H = thumb.height();
        // For a thumbnail of 1600 x 1000 this is the area at (400, 220) of size 800 x 500. The
        // fractions must match the Placement passed below, or the faces land in the wrong place.
        const cv::Rect crop(static_cast<int>(W * 0.25), static_cast<int>(H * 0.22),
                            static_cast<int>(W * 0.5), static_cast<int>(H * 0.5));
        // On a tiny thumbnail the sides can round down to 0, which leaves nothing to search.
        if (crop.width > 0 && crop.height > 0) {
            Image centre;
            // An OpenCV region shares the pixels of thumb instead of copying them.
            centre.pixels = thumb.pixels(crop);
            // The search runs on the crop, but sharpness is still measured on the whole thumbnail,
            // as in the first attempt.
            faces = analyze_faces(context.detector, centre, thumb, Placement{0.25, 0.22, 0.5, 0.5},
                                  context.io);
        }
    }
    record.faces = std::move(faces);

    // 8. Eye summary.
    record.ear_min = 0;
    record.is_blink = false;
    for (const FaceBoxOut& f : record.faces) {
        // Finds the smallest score above 0; faces whose eyes were not judged have 0 and are passed
        // over.
        if (f.ear_score > 0 && (record.ear_min == 0 || f.ear_score < record.ear_min)) {
            record.ear_min = f.ear_score;
        }
        if (f.is_blink) record.is_blink = true;
    }

    // 9. Sharpness of the main face, else of the centre quarter.
    const FaceBoxOut* main_face = nullptr;
    for (const FaceBoxOut& f : record.faces) {
        if (f.is_main_bride) {
            // Points into record.faces, so that vector must not change until the AF point has been
            // set.
            main_face = &f;
            break;
        }
    }
    const float s = main_face != nullptr ? main_face->focus_sharpness
                                         : measure_sharpness(thumb, 0.25, 0.25, 0.5, 0.5);
    record.focus_sharpness = s;
    // Step 4 recomputes the focus score from this stored value.
    record.green_sharpness = s;

    // 10 to 12. Focus issue and scores.
    record.focus_issue = focus_issue_of(thumb, s);
    // Needs the eye summary from step 8, so it cannot move ahead of it.
    record.overall_cull_score = overall_cull_score(s, record.is_blink, record.ear_min);
    record.focus_score = focus_score_of(s);

    // 13. AF point between the main face's eyes.
    if (main_face != nullptr) {
        // Replaces the default point. The eye positions are already in frame coordinates, so a
        // plain average is enough.
        record.af_point_x = (main_face->left_eye_x + main_face->right_eye_x) / 2.0f;
        record.af_point_y = (main_face->left_eye_y + main_face->right_eye_y) / 2.0f;
    }
    return record;
}

}  // namespace tavo::vision_cull
