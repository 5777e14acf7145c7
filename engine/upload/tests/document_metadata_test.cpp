/*
 * Checks how a JSON metadata record is read and that the reader agrees with what serialize()
 * writes. Text goes through read, which parses it and hands the value to read_metadata; error_of
 * turns the same path into a plain string, so a refusal can be compared like a value. Expected
 * records are built with at, with and filled. Accepted and refused forms sit in two tables that
 * belong together, as a limit that passes in one is exceeded in the other. Refusals are compared
 * down to line and column, which makes wording and position part of what is held fixed.
 */
#include "engine/upload/document_metadata.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "base/time.hpp"

namespace tavo::engine::upload::document_metadata_test {
namespace {

using namespace std::chrono;

// Two stages can refuse the text: the JSON parser, and read_metadata on the parsed value. Both
// errors come back through the same Result, so the caller cannot tell from its type which stage
// failed. The parser's error is moved into a new Result because the two Results hold different
// value types.
base::Result<data::Metadata> read(std::string_view text) {
    auto value = json::parse_text(text);
    if (!value) return std::move(value).error();
    return read_metadata(*value);
}

// Gives <read> when the text was accepted, so a row that expects an error fails with a readable
// word instead of asking a successful result for its error.
std::string error_of(std::string_view text) {
    auto m = read(text);
    return m ? std::string("<read>") : m.error().message();
}

// Builds an expected instant by adding the clock time and the fraction to the start of the day,
// with no zone involved. The date is not validated: sys_days carries a day past the end of the
// month into the next one, so 29 February 2023 would turn into 1 March. Pass real dates.
base::Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s,
                   nanoseconds fraction = nanoseconds{0}) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + fraction;
}

// Starts from a record with no fields set and lets fill change some of them. Comparing against the
// result therefore also proves that the reader set nothing beyond those fields.
data::Metadata with(const std::function<void(data::Metadata&)>& fill) {
    data::Metadata m;
    fill(m);
    return m;
}

// Sets 29 fields, the same count the array form demands in the tests below. A field added to
// Metadata needs a value here too, or the round trip would cover just its absent state.
data::Metadata filled() {
    data::Metadata m;
    m.width = 6000;
    m.height = 4000;
    m.rotation = data::Rotation::CW90MirrorV;
    // The three times end in milliseconds, microseconds and nanoseconds, so a writer or reader
    // that drops digits fails the equality check. The last one also falls on a leap day.
    m.capture_time = at(2024, 5, 1, 10, 20, 30, milliseconds{120});
    m.created_at = at(2023, 12, 31, 23, 59, 59, microseconds{123456});
    m.modified_at = at(2024, 2, 29, 0, 0, 0, nanoseconds{7});
    // The quotes, the backslash, the newline and the non-ASCII letters each need correct escaping
    // or encoding to survive the trip.
    m.model = "Camera \"Mk II\"\\ \u00e9t\u00e9\n";
    m.camera_serial = "0123456789";
    // An empty string is a value and must not come back as an absent field.
    m.lens = "";
    m.iso = 100;
    m.aperture = 2.8F;
    // 0.000125 has no exact float, so the writer must give enough digits for the reader to arrive
    // at the same bits.
    m.shutter_speed = 1.0F / 8000;
    m.focal_length = 85.5F;
    m.location = std::pair{-33.8688F, 151.2093F};
    m.firmware = "1.0.1";
    m.exposure_mode = data::ExposureMode::AutoBracket;
    m.focus_mode = data::FocusMode::MovieServoAF;
    m.drive_mode = data::DriveMode::ContinuousSilent;
    m.metering_mode = data::MeteringMode::Other;
    m.rating = -1;
    m.color = "red";
    m.tag_reject = false;
    m.crop = data::Crop{0.1F, 0.2F, 0.9F, 0.8F, -1.5F};
    m.exposure_program = data::ExposureProgram::Bulb;
    m.flash = data::Flash::AutoFiredRedEyeReductionReturnDetected;
    m.color_space = data::ColorSpace::ProPhotoRGB;
    m.contrast = data::Contrast::High;
    m.sharpness = data::Sharpness::Soft;
    m.white_balance = data::WhiteBalance::Manual;
    return m;
}

// The blank record takes part as well as the filled one, because unset fields are written as null
// and have to read back as unset.
TEST(DocumentMetadataTest, WrittenRecordsReadBackEqual) {
    for (const data::Metadata& original : {filled(), data::Metadata{}}) {
        const std::string text = original.serialize();
        auto back = read(text);
        ASSERT_TRUE(back) << back.error().message() << "\n" << text;
        EXPECT_EQ(*back, original) << text;
    }
    // The writer's fraction rule the reader has to follow back.
    EXPECT_NE(filled().serialize().find("\"capture_time\":\"2024-05-01T10:20:30.120\""),
              std::string::npos);
    // With no fraction the seconds are followed directly by the closing quote, which the search
    // includes, so a written .000 would fail it.
    const std::string whole =
        with([](data::Metadata& m) { m.capture_time = at(2024, 5, 1, 10, 20, 30); }).serialize();
    EXPECT_NE(whole.find("\"capture_time\":\"2024-05-01T10:20:30\""), std::string::npos);
}

// NaN differs from itself, so a record still holding one could not equal any expected record. The
// comparison with a blank record works because these fields must come back with no value at all.
TEST(DocumentMetadataTest, NonFiniteFloatsReadBackAsNoValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto back = read(with([&](data::Metadata& m) {
                         m.iso = nan;
                         m.aperture = inf;
                         m.shutter_speed = -inf;
                         m.focal_length = nan;
                         // Written as absent: a null inside either would make the whole
                         // document unreadable.
                         m.crop = data::Crop{0, 0, 1, 1, nan};
                         // One bad half drops the whole pair: the finite 1.0 is not kept either.
                         m.location = std::pair{inf, 1.0F};
                     }).serialize());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data::Metadata{});

    // A null inside a crop or a location is still refused: no writer puts one there.
    for (const char* text : {R"({"crop":{"left":0,"top":0,"right":1,"bottom":1,"angle":null}})",
                             R"({"location":[null,1]})"}) {
        // Searches for the message up to the word column and leaves the number open, since the two
        // texts fail at different places.
        EXPECT_NE(error_of(text).find("invalid type: null, expected f32 at line 1 column"),
                  std::string::npos)
            << error_of(text);
    }
}

// Each row pairs a text with the complete record it must give. The rows cover the object and the
// array form of the record, the two spellings of an enumeration value, and how loosely times are
// read: even " 2024 - 5 - 1 T 1 : 2 : 3 " passes, with its spaces and single digits.
TEST(DocumentMetadataTest, AcceptedForms) {
    // The array form has one slot per field: 28 times null with a comma plus a last null makes 29.
    std::string array29 = "[";
    for (int i = 0; i < 28; ++i) array29 += "null,";
    array29 += "null]";
    // The first slot is width. 7 followed by 28 nulls is again 29 values.
    std::string array_width = "[7";
    for (int i = 0; i < 28; ++i) array_width += ",null";
    array_width += "]";

    struct Case {
        std::string text;
        data::Metadata expected;
    };
    const Case cases[] = {
        {"{}", data::Metadata{}},
        {array29, data::Metadata{}},
        {array_width, with([](data::Metadata& m) { m.width = 7; })},
        // Any key order; unknown keys skipped whatever they hold.
        {R"({"height":2,"extra":[1,{"a":[null]}],"width":1,"other":{"width":"x"}})",
         with([](data::Metadata& m) {
             // The width nested inside the unknown key must not reach the record, and the skipped
             // list must not disturb the keys after it.
             m.width = 1;
             m.height = 2;
         })},
        {R"({"width":4294967295,"rating":-2147483648})", with([](data::Metadata& m) {
             // The largest u32 still passes, while 4294967296 is refused in the next test. The
             // rating has no positive counterpart in i32, so its digits cannot be read as an i32
             // first and negated afterwards.
             m.width = 4294967295U;
             m.rating = std::numeric_limits<std::int32_t>::min();
         })},
        {R"({"iso":100,"aperture":-2.5e0,"shutter_speed":1E-3,"focal_length":null})",
         with([](data::Metadata& m) {
             // A whole number is fine for a float field, although a floating point number is
             // refused for an integer field. Exponents may use either letter case. focal_length is
             // null in the text and so stays unset.
             m.iso = 100.0F;
             m.aperture = -2.5F;
             m.shutter_speed = 0.001F;
         })},
        {R"({"model":"a\"b\\c\u00e9\n","color":"  Blue  ","firmware":""})",
         with([](data::Metadata& m) {
             // The raw string hands the parser backslash escapes, while this literal already holds
             // the finished characters, so equality shows that the escapes were decoded.
             m.model = "a\"b\\c\u00e9\n";
             // Surrounding spaces and letter case are kept; nothing trims or folds the text.
             m.color = "  Blue  ";
             m.firmware = "";
         })},
        {R"({"tag_reject":true})", with([](data::Metadata& m) { m.tag_reject = true; })},
        // "None" is a member (orientation 1), not the absence of one.
        {R"({"rotation":"None"})",
         with([](data::Metadata& m) { m.rotation = data::Rotation::None; })},
        {R"({"rotation":null})", data::Metadata{}},
        {R"({"rotation":{"CW270":null}})",
         with([](data::Metadata& m) { m.rotation = data::Rotation::CW270; })},
        {R"({"flash":"Fired"})", with([](data::Metadata& m) { m.flash = data::Flash::Fired; })},
        {R"({"flash":{ "Fired" : null }})",
         with([](data::Metadata& m) { m.flash = data::Flash::Fired; })},
        {R"({"metering_mode":"Other","focus_mode":"AFMF","drive_mode":"SingleSilent"})",
         with([](data::Metadata& m) {
             // Names are matched exactly, letter case included: the next test refuses Cw90 and
             // auto. The rows above also show the second spelling, an object with the name as its
             // one key and null as its value.
             m.metering_mode = data::MeteringMode::Other;
             m.focus_mode = data::FocusMode::AFMF;
             m.drive_mode = data::DriveMode::SingleSilent;
         })},
        {R"({"exposure_mode":"Manual","exposure_program":"ShutterSpeedPriority",)"
         R"("color_space":"SRGB","contrast":"Low","sharpness":"Hard","white_balance":"Auto"})",
         with([](data::Metadata& m) {
             // Manual is a member of WhiteBalance too, so the field decides in which enumeration a
             // name is looked up.
             m.exposure_mode = data::ExposureMode::Manual;
             m.exposure_program = data::ExposureProgram::ShutterSpeedPriority;
             m.color_space = data::ColorSpace::SRGB;
             m.contrast = data::Contrast::Low;
             m.sharpness = data::Sharpness::Hard;
             m.white_balance = data::WhiteBalance::Auto;
         })},
        {R"({"crop":[1,2,3,4,5]})",
         with([](data::Metadata& m) { m.crop = data::Crop{1, 2, 3, 4, 5}; })},
        {R"({"crop":{"angle":5,"bottom":4,"x":[1],"right":3,"top":2,"left":1}})",
         with([](data::Metadata& m) { m.crop = data::Crop{1, 2, 3, 4, 5}; })},
        {R"({"crop":null,"location":null})", data::Metadata{}},
        {R"({"location":[48.5,2.25]})",
         with([](data::Metadata& m) { m.location = std::pair{48.5F, 2.25F}; })},
        // Date and time without zone.
        {R"({"capture_time":"2024-05-01T10:20:30"})",
         with([](data::Metadata& m) { m.capture_time = at(2024, 5, 1, 10, 20, 30); })},
        {R"({"capture_time":"2024-05-01T10:20:30.5"})", with([](data::Metadata& m) {
             // The digits are a decimal fraction, not a count of milliseconds: .5 means 500 ms.
             m.capture_time = at(2024, 5, 1, 10, 20, 30, milliseconds{500});
         })},
        {R"({"capture_time":"2024-05-01T10:20:30.123456789987"})", with([](data::Metadata& m) {
             // Digits after the ninth are cut, not rounded: rounding .123456789987 would give
             // 123456790 ns.
             m.capture_time = at(2024, 5, 1, 10, 20, 30, nanoseconds{123456789});
         })},
        {R"({"capture_time":" 2024 - 5 - 1 T 1 : 2 : 3 "})",
         with([](data::Metadata& m) { m.capture_time = at(2024, 5, 1, 1, 2, 3); })},
        // Instants, turned to UTC.
        {R"({"created_at":"2024-05-01T10:20:30+02:00"})",
         with([](data::Metadata& m) { m.created_at = at(2024, 5, 1, 8, 20, 30); })},
        {R"({"created_at":"2024-05-01 10:20:30 UTC"})",
         with([](data::Metadata& m) { m.created_at = at(2024, 5, 1, 10, 20, 30); })},
        {R"({"created_at":"2024-05-01t10:20:30.25z","modified_at":"2024-05-01T10:20:30 uTc"})",
         with([](data::Metadata& m) {
             // Lower-case t and z pass, and so does a mixed-case uTc after a space. The time
             // without zone above is stricter and takes no zone at all.
             m.created_at = at(2024, 5, 1, 10, 20, 30, milliseconds{250});
             m.modified_at = at(2024, 5, 1, 10, 20, 30);
         })},
        {R"({"created_at":"2024-01-01T00:20:30-0130","modified_at":"2024-05-01T10:20:30+05 : 30"})",
         with([](data::Metadata& m) {
             // The offset is subtracted to reach UTC: 00:20:30 at -01:30 is 01:50:30, and 10:20:30
             // at +05:30 is 04:50:30. The colon may be missing or have spaces around it. In the
             // next row the subtraction crosses a month: midnight of 1 March at +23:59 is one
             // minute past midnight on 29 February.
             m.created_at = at(2024, 1, 1, 1, 50, 30);
             m.modified_at = at(2024, 5, 1, 4, 50, 30);
         })},
        {R"({"created_at":"2024-03-01T00:00:00+23:59 "})",
         with([](data::Metadata& m) { m.created_at = at(2024, 2, 29, 0, 1, 0); })},
    };
    for (const Case& c : cases) {
        auto m = read(c.text);
        // A refused row ends the test at once, since its result cannot be dereferenced. A row with
        // a wrong value just reports, and the loop goes on.
        ASSERT_TRUE(m) << c.text << ": " << m.error().message();
        EXPECT_EQ(*m, c.expected) << c.text << "\nread back as " << m->serialize();
    }
}

// Compares complete messages, positions included. Columns count from 1 and tell where the reader
// stood: in {"width":-1} the digit 1 is column 11, and a time with bad contents is reported at its
// closing quote, once the whole string has been read.
TEST(DocumentMetadataTest, RefusedForms) {
    // One value short. The shortage shows at the closing bracket, so the column equals the length
    // of the text: 1 + 27 * 5 + 5 = 141.
    std::string array28 = "[";
    for (int i = 0; i < 27; ++i) array28 += "null,";
    array28 += "null]";  // 141 bytes
    // The 29 nulls fill the available slots, and the error falls on the value after them: 1 + 29 *
    // 5 = 146 characters come first.
    std::string array30 = "[";
    for (int i = 0; i < 29; ++i) array30 += "null,";
    array30 += "1]";  // the 30th value ends at column 147

    // The names come in a fixed order, so reordering the reader's list breaks these rows. With
    // just two members the wording changes, as the white_balance row shows.
    const std::string rotations =
        "expected one of `None`, `MirrorH`, `CW180`, `MirrorV`, `CW270MirrorV`, `CW90`, "
        "`CW90MirrorV`, `CW270`";

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        // The record itself.
        {"null", "invalid type: null, expected struct Metadata at line 1 column 4"},
        {"\"meta\"", "invalid type: string \"meta\", expected struct Metadata at line 1 column 6"},
        {array28,
         "invalid length 28, expected struct Metadata with 29 elements at line 1 column 141"},
        {array30, "trailing characters at line 1 column 147"},
        {R"({"width":1,"lens":"a","width":2})", "duplicate field `width` at line 1 column 29"},
        {"{\"x\":1,\n\"x\":2,\"crop\":null,\n\"crop\":null}",
         "duplicate field `crop` at line 3 column 6"},
        // Integers.
        {R"({"width":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"({"width":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
        {R"({"height":6000.0})",
         "invalid type: floating point `6000.0`, expected u32 at line 1 column 16"},
        {R"({"width":"6000"})", "invalid type: string \"6000\", expected u32 at line 1 column 15"},
        {R"({"rating":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 20"},
        {R"({"rating":1.5})",
         "invalid type: floating point `1.5`, expected i32 at line 1 column 13"},
        // Floats, strings, booleans.
        {R"({"iso":"100"})", "invalid type: string \"100\", expected f32 at line 1 column 12"},
        {R"({"aperture":true})", "invalid type: boolean `true`, expected f32 at line 1 column 16"},
        {R"({"focal_length":[50]})", "invalid type: sequence, expected f32 at line 1 column 20"},
        {R"({"model":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"tag_reject":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 15"},
        {R"({"tag_reject":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 20"},
        // Enumerations.
        {R"({"rotation":"Cw90"})", "unknown variant `Cw90`, " + rotations + " at line 1 column 18"},
        {R"({"rotation":{"cw90":null}})",
         "unknown variant `cw90`, " + rotations + " at line 1 column 19"},
        {R"({"white_balance":"auto"})",
         "unknown variant `auto`, expected `Auto` or `Manual` at line 1 column 23"},
        {R"({"contrast":""})",
         "unknown variant ``, expected one of `Normal`, `Low`, `High` at line 1 column 14"},
        {R"({"flash":1})", "expected value at line 1 column 10"},
        {R"({"flash":false})", "expected value at line 1 column 14"},
        {R"({"flash":["Fired"]})", "expected value at line 1 column 18"},
        {R"({"flash":{}})", "expected value at line 1 column 11"},
        {R"({"flash":{"Fired":1}})",
         "invalid type: integer `1`, expected unit at line 1 column 19"},
        {R"({"flash":{"Fired":null,"NoFlash":null}})", "expected value at line 1 column 22"},
        // Crop.
        {R"({"crop":{"left":1,"top":2,"right":3,"bottom":4}})",
         "missing field `angle` at line 1 column 47"},
        {R"({"crop":{"angle":1,"bottom":4}})", "missing field `left` at line 1 column 30"},
        {R"({"crop":{"left":1,"top":2,"right":3,"bottom":4,"angle":5,"top":6}})",
         "duplicate field `top` at line 1 column 62"},
        {R"({"crop":[1,2,3,4]})",
         "invalid length 4, expected struct Crop with 5 elements at line 1 column 17"},
        {R"({"crop":[1,2,3,4,5,6]})", "trailing characters at line 1 column 20"},
        {R"({"crop":[1,2,null,4,5]})", "invalid type: null, expected f32 at line 1 column 17"},
        {R"({"crop":"full"})",
         "invalid type: string \"full\", expected struct Crop at line 1 column 14"},
        // Location.
        {R"({"location":[48.5]})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 18"},
        {R"({"location":[]})", "invalid length 0, expected a tuple of size 2 at line 1 column 14"},
        {R"({"location":[48.5,2.25,0]})", "trailing characters at line 1 column 24"},
        {R"({"location":["48.5",2]})",
         "invalid type: string \"48.5\", expected f32 at line 1 column 19"},
        {R"({"location":{"lat":1,"lon":2}})",
         "invalid type: map, expected a tuple of size 2 at line 1 column 29"},
        // Date and time without zone.
        {R"({"capture_time":"2024-05-01T10:20:30Z"})", "trailing input at line 1 column 38"},
        {R"({"capture_time":"2024-05-01T10:20:30+02:00"})", "trailing input at line 1 column 43"},
        {R"({"capture_time":"2024-05-01 10:20:30"})",
         "input contains invalid characters at line 1 column 37"},
        {R"({"capture_time":"2024-05-01T10:20"})", "premature end of input at line 1 column 34"},
        {R"({"capture_time":"2024-05-01T10:20:30."})",
         "premature end of input at line 1 column 38"},
        {R"({"capture_time":"2024-05-01T10:20:30.x"})",
         "input contains invalid characters at line 1 column 39"},
        {R"({"capture_time":"2023-02-29T10:20:30"})", "input is out of range at line 1 column 37"},
        {R"({"capture_time":"2024-13-01T10:20:30"})", "input is out of range at line 1 column 37"},
        {R"({"capture_time":"2024-05-01T24:00:00"})", "input is out of range at line 1 column 37"},
        {R"({"capture_time":"2024-05-01T10:60:00"})", "input is out of range at line 1 column 37"},
        {R"({"capture_time":"20240-05-01T10:20:30"})",
         "input contains invalid characters at line 1 column 38"},
        {R"({"capture_time":""})", "premature end of input at line 1 column 18"},
        {R"({"capture_time":1714558830})",
         "invalid type: integer `1714558830`, expected a formatted date and time string at line 1 "
         "column 26"},
        // Instants.
        {R"({"created_at":"2024-05-01T10:20:30"})", "premature end of input at line 1 column 35"},
        {R"({"created_at":"2024-05-01T10:20:30+02"})",
         "premature end of input at line 1 column 38"},
        {R"({"created_at":"2024-05-01T10:20:30+02:60"})",
         "input is out of range at line 1 column 41"},
        {R"({"created_at":"2024-05-01T10:20:30+24:00"})",
         "input is out of range at line 1 column 41"},
        {R"({"created_at":"2024-05-01T10:20:30 GMT"})",
         "input contains invalid characters at line 1 column 39"},
        {R"({"created_at":"2024-05-01T10:20:30Z x"})", "trailing input at line 1 column 38"},
        {R"({"created_at":"2024-05-01_10:20:30Z"})",
         "input contains invalid characters at line 1 column 36"},
        // Beyond what the engine's timestamps hold (1677 to 2262).
        {R"({"modified_at":"2263-01-01T00:00:00Z"})", "input is out of range at line 1 column 37"},
        {R"({"modified_at":"+10000-01-01T00:00:00Z"})",
         "input is out of range at line 1 column 39"},
        {R"({"modified_at":1714558830})",
         "invalid type: integer `1714558830`, expected a formatted date and time string or a unix "
         "timestamp at line 1 column 25"},
    };
    // Uses EXPECT, so one run lists every row whose message changed.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
    // A number past the double range fails in the JSON reader, whatever the key.
    EXPECT_NE(error_of(R"({"iso":1e400})"), "<read>");
}

}  // namespace
}  // namespace tavo::engine::upload::document_metadata_test
