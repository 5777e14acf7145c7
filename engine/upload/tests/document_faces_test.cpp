/*
 * Checks that read_face_entry and read_face_entries turn the JSON of an uploaded face back into
 * the same data, and that refused input gives the expected message and position. Tests start from
 * full_face or bare_face, write it with to_json_text, parse the text into a Node tree and read
 * that tree. Accepted and refused variations go through read_edited, which applies small Edit
 * functions to the parsed tree of full_face before reading it. Position tests change the text
 * instead, because a line and column only mean something when the whole entry was parsed from one
 * string. Expected values and messages are written out literally, so a change to a label, a key or
 * a wording in the reader needs a matching change here.
 */
#include "engine/upload/document_faces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "data/face_labels.hpp"

namespace tavo::engine::upload {
namespace {

using json::Node;

// Unwraps the parse result without testing it, so pass only literals known to be well-formed. The
// two constants below call it during static initialisation, before a test body runs.
base::Uuid uuid(std::string_view text) { return base::Uuid::parse(text).value(); }

// The face id is spelled out again as text in the id format cases and in ErrorPositions, so
// changing it here means changing those strings too. kPersonId also serves as the id of the second
// face in FacesArray.
const base::Uuid kFaceId = uuid("5f2b8c1e-0a4d-4e7b-9c3a-1d2e3f4a5b6c");
const base::Uuid kPersonId = uuid("a0b1c2d3-e4f5-4a6b-8c7d-8e9fa0b1c2d3");

// A face with every field given, as the producer writes it.
data::FaceUploadElement full_face() {
    // Fields are given distinct values where they can be, so that a reader storing one key's value
    // in another's field fails the comparison. asset_id is left at its default, since the round
    // trip expects it to come back nil.
    data::FaceUploadElement e;
    e.face.id = kFaceId;
    e.face.person_id = kPersonId;
    // 0.125 and 0.5 are exact in binary while 0.1 and 0.987654 are not. Comparison is exact, so
    // the written text must carry enough digits to give back the very same float.
    e.face.xmin = 0.125f;
    e.face.xmax = 0.5f;
    e.face.ymin = 0.1f;
    e.face.ymax = 0.75f;
    e.face.objness = 0.987654f;
    e.face.class_ = 1e-7f;
    e.face.background = true;
    e.face.tracking_id = -7;
    e.face.context = data::FaceContext::VeryClose;
    e.face.description = data::Description::EyesClosedProbablyOk;
    e.face.eye_icon = data::Icon::SmilingLaughingEyesClosed;
    e.face.eye_icon_color = data::Color::DarkGreen;
    e.face.assessment_rating = data::FaceAssessmentRating::Preferred;
    // Holds a non-ASCII letter, double quotes, a backslash and an apostrophe, so the round trip
    // also covers string escaping.
    e.person_name = "Zoë \"Z\" \\ O'Neil";
    // The first two members are the record's own id, left nil, and the face id. The nine scores
    // follow.
    e.eyes = {base::Uuid(), kFaceId, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
    // Six class scores come first, then the two optional ones: score as a float and
    // user_facing_score as the integer 87.
    e.focus = {base::Uuid(), kFaceId, 0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.85f, 0.333333f, 87};
    e.mouth.face_id = kFaceId;
    float v = 0.0f;
    for (float* f :
         {&e.mouth.closed_smile, &e.mouth.mouth_angled_down, &e.mouth.neutral_closed,
          &e.mouth.open_smile, &e.mouth.open_wide_smile, &e.mouth.open_smile_with_tongue,
          &e.mouth.open_wide_smile_with_tongue, &e.mouth.neutral_open, &e.mouth.open_not_smiling,
          &e.mouth.pursed_lips, &e.mouth.tongue_out, &e.mouth.kissing,
          &e.mouth.obscured_by_something, &e.mouth.one_kissing, &e.mouth.almost_kissing,
          &e.mouth.obscured_kissing, &e.mouth.intention_to_kiss}) {
        // Each class gets the next multiple of 0.0588, so the 17 values differ: 0.0588, 0.1176 and
        // so on up to about 0.9996, which stays below 1.
        v += 0.0588f;
        *f = v;
    }
    // ErrorPositions searches the written text for "yaw":33.25 and for -12.5, so these two numbers
    // must keep that spelling.
    e.head_direction = data::HeadDirection{base::Uuid(), kFaceId, -12.5f, 33.25f};
    e.looking_down = data::LookingDownAssessment{base::Uuid(), kFaceId, true};
    // This record has a face id but no id of its own. Its three main values may be negative or
    // above 1, unlike the three probabilities after them.
    e.subject_significance =
        data::MainSubjectAssessment{kFaceId, 2.5f, -1.0f, -3.75f, 0.9f, 0.08f, 0.02f};
    return e;
}

// A face whose optional values are all absent.
data::FaceUploadElement bare_face() {
    data::FaceUploadElement e;
    e.face.id = kFaceId;
    // The reader gives the nested records the entry's face_id, so the expected face must carry the
    // same id in each of them or expect_same would fail.
    e.eyes.face_id = kFaceId;
    e.focus.face_id = kFaceId;
    e.mouth.face_id = kFaceId;
    // The box edges test the limits of float text: the smallest positive value, the largest,
    // negative zero and the most negative. They form no sensible box (ymax lies below ymin), and
    // the entry must still read, so the reader does not compare edges.
    e.face.xmin = std::numeric_limits<float>::denorm_min();
    e.face.xmax = std::numeric_limits<float>::max();
    e.face.ymin = -0.0f;
    e.face.ymax = std::numeric_limits<float>::lowest();
    return e;
}

// Compares part by part, so a failure shows which record differs. It cannot be used where a value
// is NaN, because NaN is not equal to itself; those cases test with std::isnan.
void expect_same(const data::FaceUploadElement& got, const data::FaceUploadElement& want) {
    EXPECT_EQ(got.face, want.face);
    EXPECT_EQ(got.person_name, want.person_name);
    EXPECT_EQ(got.eyes, want.eyes);
    EXPECT_EQ(got.focus, want.focus);
    EXPECT_EQ(got.mouth, want.mouth);
    EXPECT_EQ(got.head_direction, want.head_direction);
    EXPECT_EQ(got.looking_down, want.looking_down);
    EXPECT_EQ(got.subject_significance, want.subject_significance);
}

Node parse(std::string_view text) {
    // A parse failure is recorded but does not stop the caller, which goes on with an empty Node.
    // ASSERT_TRUE is not possible here because it needs a function returning void.
    auto v = json::parse_text(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
    return v ? std::move(v).value() : Node{};
}

// The error's text without its " at line L column C".
std::string message_of(const base::Error& error) {
    const std::string& m = error.message();
    // Searching from the back cuts only the last " at line ", so the same words quoted from the
    // input earlier in the message would stay. A message without a position is returned whole.
    const auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

// ---- editing an entry ---------------------------------------------------------------

using Edit = std::function<void(Node&)>;

json::Member member_of(std::string key, Node value) {
    json::Member m;
    m.key = std::move(key);
    m.value = std::move(value);
    return m;
}

// Gives the first member with this key, or null when there is none. The pointer leads into the
// object's own member list, so use it before that list grows or shrinks.
Node* member(Node& object, std::string_view key) {
    for (auto& m : object.members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

// Sets `key` (of the entry, or of a record "record.key") to the JSON `value_text`,
// appending the key when it is not there.
Edit set(std::string path, std::string value_text) {
    // The strings are moved into the closure, so the Edit can be kept in a case table after the
    // arguments are gone. A failed ASSERT inside it leaves only this function; the calling test
    // continues and is marked as failed.
    return [path = std::move(path), value_text = std::move(value_text)](Node& entry) {
        Node* object = &entry;
        std::string key = path;
        // Splits at the first dot. For "eyes.extra" the object becomes the eyes record and the key
        // "extra"; for "xmin" the object stays the entry itself.
        if (const auto dot = path.find('.'); dot != std::string::npos) {
            object = member(entry, path.substr(0, dot));
            ASSERT_NE(object, nullptr) << path;
            key = path.substr(dot + 1);
        }
        // An existing key keeps its place and only its value changes, so the order of keys, and
        // with it which error is met first, stays as written.
        if (Node* v = member(*object, key)) {
            *v = parse(value_text);
        } else {
            object->members.push_back(member_of(key, parse(value_text)));
        }
    };
}

// Appends without looking for an existing key, which is how duplicates are made: add("xmin",
// "0.5") leaves two xmin members, the new one last. The key is taken as it is, with no
// "record.key" form, so it reaches only the entry's top level.
Edit add(std::string key, std::string value_text) {
    return [key = std::move(key), value_text = std::move(value_text)](Node& entry) {
        entry.members.push_back(member_of(key, parse(value_text)));
    };
}

Edit remove(std::string path) {
    return [path = std::move(path)](Node& entry) {
        Node* object = &entry;
        std::string key = path;
        if (const auto dot = path.find('.'); dot != std::string::npos) {
            object = member(entry, path.substr(0, dot));
            ASSERT_NE(object, nullptr) << path;
            key = path.substr(dot + 1);
        }
        // Drops all members with this key. A key that is not there is no error, so a misspelt name
        // would leave the entry unchanged.
        std::erase_if(object->members, [&](const json::Member& m) { return m.key == key; });
    };
}

Edit edits(std::vector<Edit> all) {
    return [all = std::move(all)](Node& entry) {
        // The edits run in order on the same tree, so a later one sees what an earlier one did.
        // Setting tracking_id to null and then adding it gives two null members; with the order
        // swapped, set would find and change the first of the two.
        for (const auto& e : all) e(entry);
    };
}

// Starts from a freshly written full face each time, so cases cannot affect each other. Values put
// in by an edit were parsed from their own short text, so positions in such a tree do not belong
// to one document. That is why the refused cases compare messages through message_of or by their
// beginning.
base::Result<data::FaceUploadElement> read_edited(const Edit& edit) {
    Node entry = parse(full_face().to_json_text());
    edit(entry);
    return read_face_entry(entry);
}

// ---- round trip ---------------------------------------------------------------------

TEST(DocumentFacesTest, WrittenEntriesReadBackUnchanged) {
    // Covers faces where only some optional values are empty: the two focus scores are cleared
    // while the rest stays set. tracking_id takes the lowest 32-bit value, -2147483648.
    auto with_nulls = full_face();
    with_nulls.focus.score.reset();
    with_nulls.focus.user_facing_score.reset();
    with_nulls.face.tracking_id = std::numeric_limits<std::int32_t>::min();
    for (const auto& want : {full_face(), bare_face(), with_nulls}) {
        const std::string text = want.to_json_text();
        auto got = read_face_entry(parse(text));
        ASSERT_TRUE(got) << got.error().message() << "\n" << text;
        expect_same(*got, want);
        // The entry gives no asset id and no ids for the records, so the reader must leave them
        // nil rather than reuse face_id.
        EXPECT_TRUE(got->face.asset_id.is_nil());
        EXPECT_TRUE(got->eyes.id.is_nil());
        EXPECT_TRUE(got->focus.id.is_nil());
        EXPECT_TRUE(got->mouth.id.is_nil());
    }
}

TEST(DocumentFacesTest, EveryLabelTextReadsAsItsIndex) {
    // Reads each label text through a whole entry and expects the enumerator whose number equals
    // the text's index, so the order of the text table must match the order of the enumeration.
    // For example, the text at index 2 must read as the enumerator with value 2.
    auto check = [](std::string_view key, auto label_of, auto texts, std::size_t count) {
        // The fixed count makes adding or dropping a label a visible failure. ASSERT leaves only
        // the lambda, so the checks for the other keys still run.
        ASSERT_EQ(texts.size(), count) << key;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // The text is quoted without escaping, which holds as long as no label contains a
            // double quote or a backslash.
            const std::string quoted = "\"" + std::string(texts[i]) + "\"";
            auto got = read_edited(set(std::string(key), quoted));
            ASSERT_TRUE(got) << key << " " << quoted << ": " << got.error().message();
            const auto label = label_of(got->face);
            ASSERT_TRUE(label.has_value()) << key << " " << quoted;
            EXPECT_EQ(static_cast<std::size_t>(*label), i) << key << " " << quoted;
        }
    };
    check(
        "context", [](const data::Face& f) { return f.context; },
        data::label_texts<data::FaceContext>(), 15);
    check(
        "description", [](const data::Face& f) { return f.description; },
        data::label_texts<data::Description>(), 62);
    check(
        "eye_icon", [](const data::Face& f) { return f.eye_icon; }, data::label_texts<data::Icon>(),
        19);
    check(
        "eye_icon_color", [](const data::Face& f) { return f.eye_icon_color; },
        data::label_texts<data::Color>(), 5);
    check(
        "assessment_rating", [](const data::Face& f) { return f.assessment_rating; },
        data::label_texts<data::FaceAssessmentRating>(), 5);
}

// ---- entries that read --------------------------------------------------------------

TEST(DocumentFacesTest, AcceptedVariations) {
    // Each case applies its edit to a full face, requires the result to read, and hands the face
    // to check. A check looks only at what the edit touches, apart from a few that also confirm a
    // neighbouring field was left alone.
    struct Case {
        const char* name;
        Edit edit;
        std::function<void(const data::FaceUploadElement&)> check;
    };
    const auto unchanged = [](const data::FaceUploadElement& got) {
        expect_same(got, full_face());
    };
    // The face's own keys moved behind the nine keys that are read at once.
    const Edit face_keys_last = [](Node& entry) {
        // The partition is stable, so both groups keep the writer's order inside themselves. The
        // check below needs that, since it expects the writer's last face key to be the last
        // member of the entry.
        std::stable_partition(
            entry.members.begin(), entry.members.end(), [](const json::Member& m) {
                return m.key == "face_id" || m.key == "person_id" || m.key == "person_name" ||
                       m.key == "eyes" || m.key == "focus" || m.key == "mouth" ||
                       m.key == "head_direction" || m.key == "looking_down" ||
                       m.key == "subject_significance";
            });
        // Confirms that the move took place; otherwise the case could pass without testing the new
        // order.
        ASSERT_EQ(entry.members.back().key, "assessment_rating");
    };
    // Reverses the entry's keys and also the keys inside its nested records, so reading must go by
    // name at both levels.
    const Edit reversed = [](Node& entry) {
        std::reverse(entry.members.begin(), entry.members.end());
        for (auto& m : entry.members) {
            if (m.value.is_object()) std::reverse(m.value.members.begin(), m.value.members.end());
        }
    };
    // Unknown keys must be skipped whatever their value holds, nested objects and arrays included,
    // both in the entry and in a record. An unknown "id" in the entry must not end up as the
    // face's id, which comes from face_id.
    const Case cases[] = {
        {"face keys after subject_significance", face_keys_last, unchanged},
        {"every key in reverse order", reversed, unchanged},
        {"unknown keys are ignored",
         edits({add("body_id", "\"b\""), add("area_px", "12"), add("id", "{\"x\":[1,{}]}"),
                set("eyes.extra", "{\"nested\":{\"deep\":[null]}}"), set("focus.extra", "null")}),
         unchanged},
        {"optional keys left out",
         edits({remove("person_id"), remove("person_name"), remove("tracking_id"),
                remove("context"), remove("description"), remove("eye_icon"),
                remove("eye_icon_color"), remove("assessment_rating"), remove("head_direction"),
                remove("looking_down"), remove("subject_significance")}),
         [](const data::FaceUploadElement& got) {
             // One check for each of the eleven removed keys: a missing optional key leaves its
             // value empty instead of failing.
             EXPECT_FALSE(got.face.person_id);
             EXPECT_FALSE(got.person_name);
             EXPECT_FALSE(got.face.tracking_id);
             EXPECT_FALSE(got.face.context);
             EXPECT_FALSE(got.face.description);
             EXPECT_FALSE(got.face.eye_icon);
             EXPECT_FALSE(got.face.eye_icon_color);
             EXPECT_FALSE(got.face.assessment_rating);
             EXPECT_FALSE(got.head_direction);
             EXPECT_FALSE(got.looking_down);
             EXPECT_FALSE(got.subject_significance);
         }},
        {"optional keys null",
         edits({set("person_id", "null"), set("person_name", "null"), set("tracking_id", "null"),
                set("eye_icon_color", "null"), set("head_direction", "null"),
                set("looking_down", "null"), set("subject_significance", "null")}),
         [](const data::FaceUploadElement& got) {
             // Null means the same as leaving the key out, for plain values and for whole records
             // alike.
             EXPECT_FALSE(got.face.person_id);
             EXPECT_FALSE(got.person_name);
             EXPECT_FALSE(got.face.tracking_id);
             EXPECT_FALSE(got.face.eye_icon_color);
             // eye_icon was not edited, so it must keep its value although eye_icon_color, whose
             // name begins the same way, was set to null.
             EXPECT_EQ(got.face.eye_icon, full_face().face.eye_icon);
             EXPECT_FALSE(got.head_direction);
             EXPECT_FALSE(got.looking_down);
             EXPECT_FALSE(got.subject_significance);
         }},
        {"label as a single-key object with null", set("context", "{\"Kissing\":null}"),
         [](const data::FaceUploadElement& got) {
             // A label may also be given as an object whose single key is the label text. Its
             // value must then be null or an empty object.
             EXPECT_EQ(got.face.context, data::FaceContext::Kissing);
         }},
        {"label as a single-key object with {}", set("context", "{\"Kissing\":{}}"),
         [](const data::FaceUploadElement& got) {
             EXPECT_EQ(got.face.context, data::FaceContext::Kissing);
         }},
        {"labels that differ only in case belong to different enumerations",
         edits({set("context", "\"Very close\""), set("description", "\"Very Close\"")}),
         [](const data::FaceUploadElement& got) {
             // Each key is matched against its own label table with case respected. "Very close"
             // is a context and "Very Close" a description; the refused cases show that
             // description does not take the first spelling.
             EXPECT_EQ(got.face.context, data::FaceContext::VeryClose);
             EXPECT_EQ(got.face.description, data::Description::VeryClose);
         }},
        {"tracking_id at the signed 32-bit edges", set("tracking_id", "2147483647"),
         [](const data::FaceUploadElement& got) { EXPECT_EQ(got.face.tracking_id, 2147483647); }},
        {"tracking_id negative", set("tracking_id", "-5"),
         [](const data::FaceUploadElement& got) { EXPECT_EQ(got.face.tracking_id, -5); }},
        {"background false", set("background", "false"),
         [](const data::FaceUploadElement& got) { EXPECT_FALSE(got.face.background); }},
        {"face_id upper case", set("face_id", "\"5F2B8C1E-0A4D-4E7B-9C3A-1D2E3F4A5B6C\""),
         [](const data::FaceUploadElement& got) { EXPECT_EQ(got.face.id, kFaceId); }},
        {"face_id in braces", set("face_id", "\"{5f2b8c1e-0a4d-4e7b-9c3a-1d2e3f4a5b6c}\""),
         [](const data::FaceUploadElement& got) {
             // The different spellings of a UUID must give the same id, and the nested records
             // must receive that parsed id as well.
             EXPECT_EQ(got.face.id, kFaceId);
             EXPECT_EQ(got.eyes.face_id, kFaceId);
             EXPECT_EQ(got.subject_significance->face_id, kFaceId);
         }},
        {"face_id without hyphens", set("face_id", "\"5f2b8c1e0a4d4e7b9c3a1d2e3f4a5b6c\""),
         [](const data::FaceUploadElement& got) { EXPECT_EQ(got.face.id, kFaceId); }},
        {"person_id as a URN",
         set("person_id", "\"urn:uuid:A0B1C2D3-E4F5-4A6B-8C7D-8E9FA0B1C2D3\""),
         [](const data::FaceUploadElement& got) { EXPECT_EQ(got.face.person_id, kPersonId); }},
        {"person_name escapes decoded", set("person_name", "\"A\\u00e9\\n\\\"\""),
         [](const data::FaceUploadElement& got) { EXPECT_EQ(got.person_name, "A\xc3\xa9\n\""); }},
        {"floats given as integers and exponents",
         edits({set("xmin", "0"), set("xmax", "-2"), set("class", "2.5e-1"),
                set("eyes.glasses", "1"), set("head_direction", "{\"pitch\":1,\"yaw\":-2.5}")}),
         [](const data::FaceUploadElement& got) {
             // xmin 0 with xmax -2 must be accepted, so neither the sign nor the order of box
             // edges is checked.
             EXPECT_EQ(got.face.xmin, 0.0f);
             EXPECT_EQ(got.face.xmax, -2.0f);
             // 2.5e-1 is 0.25, which a float holds exactly, so comparing with == is sound.
             EXPECT_EQ(got.face.class_, 0.25f);
             EXPECT_EQ(got.eyes.glasses, 1.0f);
             EXPECT_EQ(got.head_direction->pitch, 1.0f);
             EXPECT_EQ(got.head_direction->yaw, -2.5f);
         }},
        {"numbers rounded to single precision", set("objness", "0.1000000000000000055511151231"),
         [](const data::FaceUploadElement& got) { EXPECT_EQ(got.face.objness, 0.1f); }},
        {"focus without its two scores",
         edits({remove("focus.score"), remove("focus.user_facing_score")}),
         [](const data::FaceUploadElement& got) {
             // In object form these two keys may be missing. In array form their places must be
             // filled, with null if need be: the refused cases include a focus array of six
             // values.
             EXPECT_FALSE(got.focus.score);
             EXPECT_FALSE(got.focus.user_facing_score);
             EXPECT_EQ(got.focus.perfect, full_face().focus.perfect);
         }},
        // The writer puts null where a value was not finite; it reads back as NaN.
        {"null in box edges, detector scores and required assessment values",
         edits({set("xmin", "null"), set("class", "null"), set("eyes.mid_blink", "null"),
                set("focus.terrible", "null"), set("mouth.kissing", "null"),
                set("head_direction.pitch", "null"),
                set("subject_significance.prob_main", "null")}),
         [](const data::FaceUploadElement& got) {
             // NaN is unequal to everything, itself included, so these values need std::isnan
             // instead of EXPECT_EQ.
             EXPECT_TRUE(std::isnan(got.face.xmin));
             EXPECT_TRUE(std::isnan(got.face.class_));
             EXPECT_TRUE(std::isnan(got.eyes.mid_blink));
             EXPECT_TRUE(std::isnan(got.focus.terrible));
             EXPECT_TRUE(std::isnan(got.mouth.kissing));
             EXPECT_TRUE(std::isnan(got.head_direction->pitch));
             EXPECT_TRUE(std::isnan(got.subject_significance->prob_main));
             // A null in xmin must not spread to the edge beside it.
             EXPECT_EQ(got.face.xmax, full_face().face.xmax);
         }},
        {"focus score null, user-facing score -1",
         edits({set("focus.score", "null"), set("focus.user_facing_score", "-1")}),
         [](const data::FaceUploadElement& got) {
             // For the optional score null means no value, not NaN as it does for the required
             // focus values. The -1 must be kept as given, so negative scores are not refused.
             EXPECT_FALSE(got.focus.score);
             EXPECT_EQ(got.focus.user_facing_score, -1);
         }},
        {"looking_down false", set("looking_down", "{\"looking_down\":false}"),
         [](const data::FaceUploadElement& got) {
             // A present record holding false must not be taken for a missing one. The ASSERT
             // tests that the record is there, and the next line, which reaches into it, relies on
             // that.
             ASSERT_TRUE(got.looking_down);
             EXPECT_FALSE(got.looking_down->looking_down);
         }},
        {"subject significance without probabilities",
         set("subject_significance", "{\"main\":1,\"secondary\":2,\"not_important\":3}"),
         [](const data::FaceUploadElement& got) {
             // Left-out probabilities read as 0, whereas a null one reads as NaN.
             EXPECT_EQ(got.subject_significance,
                       (data::MainSubjectAssessment{kFaceId, 1, 2, 3, 0, 0, 0}));
         }},
        {"records in array form",
         edits({set("subject_significance", "[1,2,3]"), set("head_direction", "[0.5,-1]"),
                set("looking_down", "[true]"), set("focus", "[0.1,0.2,0.3,0.4,0.5,0.6,null,null]"),
                set("eyes", "[1,2,3,4,5,6,7,8,9]")}),
         [](const data::FaceUploadElement& got) {
             // In array form values are matched by position. The array carries no ids, so the face
             // id comes from the entry, and the three missing probabilities become 0.
             EXPECT_EQ(got.subject_significance,
                       (data::MainSubjectAssessment{kFaceId, 1, 2, 3, 0, 0, 0}));
             EXPECT_EQ(got.head_direction, (data::HeadDirection{{}, kFaceId, 0.5f, -1.0f}));
             EXPECT_EQ(got.looking_down, (data::LookingDownAssessment{{}, kFaceId, true}));
             // The six class scores fill the first six places, and the two nulls at the end leave
             // both optional scores empty.
             EXPECT_EQ(
                 got.focus,
                 (data::FocusAssessment{
                     {}, kFaceId, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, std::nullopt, std::nullopt}));
             EXPECT_EQ(got.eyes, (data::EyeAssessment{{}, kFaceId, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
         }},
        {"subject significance array of four and five",
         edits({set("subject_significance", "[1,2,3,0.5,0.25]")}),
         [](const data::FaceUploadElement& got) {
             // Of five values the fourth and fifth fill the first two probabilities, and the last
             // stays 0. Only the probabilities may be cut off: an array of two is refused.
             EXPECT_EQ(got.subject_significance,
                       (data::MainSubjectAssessment{kFaceId, 1, 2, 3, 0.5f, 0.25f, 0}));
         }},
    };
    for (const auto& c : cases) {
        auto got = read_edited(c.edit);
        // Stops the whole test at the first case that does not read, because the check below needs
        // a face to look at.
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        c.check(*got);
    }
}

// ---- entries that fail --------------------------------------------------------------

TEST(DocumentFacesTest, RefusedEntries) {
    struct Case {
        const char* name;
        Edit edit;
        std::string error;  // without the position
    };
    // The message lists the accepted labels in table order, so a new or renamed colour changes
    // this text. It is the same for a plain string and for the single-key object form.
    const std::string colors = "`DarkGreen`, `Green`, `Yellow`, `Orange`, `Red`";
    // Cases with two faults fix which one is reported. Among missing keys, face_id comes before
    // eyes, eyes before focus, and mouth before background; with ymax, class and xmax all gone,
    // xmax is named. A key with a null value still counts as seen, so a second one is a duplicate.
    // The second eyes value {} would also lack its keys, yet the duplicate is reported, so the key
    // is tested before its value.
    const Case cases[] = {
        // Duplicates: the nine keys read at once, and the face record's held keys.
        {"xmin twice", add("xmin", "0.5"), "duplicate field `xmin`"},
        {"tracking_id twice, first null",
         edits({set("tracking_id", "null"), add("tracking_id", "null")}),
         "duplicate field `tracking_id`"},
        {"eyes twice", add("eyes", "{}"), "duplicate field `eyes`"},
        {"person_id twice", edits({set("person_id", "null"), add("person_id", "null")}),
         "duplicate field `person_id`"},

        // Missing keys, in the order they are tested.
        {"no background", remove("background"), "missing field `background`"},
        {"no background, no mouth", edits({remove("background"), remove("mouth")}),
         "missing field `mouth`"},
        {"no mouth, no face_id", edits({remove("mouth"), remove("face_id")}),
         "missing field `face_id`"},
        {"no eyes, no face_id", edits({remove("eyes"), remove("face_id")}),
         "missing field `face_id`"},
        {"no focus, no eyes", edits({remove("focus"), remove("eyes")}), "missing field `eyes`"},
        {"no ymax, no xmax, no class", edits({remove("ymax"), remove("class"), remove("xmax")}),
         "missing field `xmax`"},
        {"no objness, no tracking_id", edits({remove("objness"), remove("tracking_id")}),
         "missing field `objness`"},
        {"head direction without yaw", set("head_direction", "{\"pitch\":1}"),
         "missing field `yaw`"},
        {"eyes without appears_open_side_face", remove("eyes.appears_open_side_face"),
         "missing field `appears_open_side_face`"},
        {"focus without perfect", remove("focus.perfect"), "missing field `perfect`"},
        {"mouth without its first key", remove("mouth.closed_smile"),
         "missing field `closed_smile`"},
        {"subject significance without main", remove("subject_significance.main"),
         "missing field `main`"},
        {"looking_down record empty", set("looking_down", "{}"), "missing field `looking_down`"},

        // Values read at once are reported before keys that turn out to be missing.
        {"bad eyes before a missing face_id", edits({remove("face_id"), set("eyes", "3")}),
         "invalid type: integer `3`, expected struct EyeAssessment"},
        {"a bad record value before a missing record key",
         edits({remove("eyes.closed_eye"), set("eyes.glasses", "\"x\"")}),
         "invalid type: string \"x\", expected f32"},
        {"a bad nested record before a bad face key",
         edits({set("xmin", "\"x\""), set("mouth", "[]")}),
         "invalid length 0, expected struct MouthAssessment with 17 elements"},

        // Kinds.
        {"face_id a number", set("face_id", "5"),
         "invalid type: integer `5`, expected a formatted UUID string"},
        {"person_name a number", set("person_name", "3"),
         "invalid type: integer `3`, expected a string"},
        {"ymax as a quoted number", set("ymax", "\"0.5\""),
         "invalid type: string \"0.5\", expected f32"},
        {"background 1", set("background", "1"), "invalid type: integer `1`, expected a boolean"},
        {"background null", set("background", "null"), "invalid type: null, expected a boolean"},
        {"tracking_id one past the largest", set("tracking_id", "2147483648"),
         "invalid value: integer `2147483648`, expected i32"},
        {"tracking_id one below the smallest", set("tracking_id", "-2147483649"),
         "invalid value: integer `-2147483649`, expected i32"},
        {"tracking_id fractional", set("tracking_id", "1.5"),
         "invalid type: floating point `1.5`, expected i32"},

        // Labels.
        {"eye_icon_color unknown", set("eye_icon_color", "\"Blue\""),
         "unknown variant `Blue`, expected one of " + colors},
        {"label object with an unknown key", set("eye_icon_color", "{\"green\":null}"),
         "unknown variant `green`, expected one of " + colors},
        {"label object with two keys", set("context", "{\"Kissing\":null,\"Hugging\":null}"),
         "invalid value: map, expected map with a single key"},
        {"label object with no key", set("context", "{}"),
         "invalid value: map, expected map with a single key"},
        {"label number", set("context", "11"),
         "invalid type: integer `11`, expected string or map"},
        {"label boolean", set("assessment_rating", "true"),
         "invalid type: boolean `true`, expected string or map"},
        {"label array", set("assessment_rating", "[\"Good\"]"),
         "invalid type: sequence, expected string or map"},
        {"label object holding a value", set("context", "{\"Kissing\":1}"),
         "invalid type: integer `1`, expected unit"},
        {"label object holding an object", set("context", "{\"Kissing\":{\"a\":null}}"),
         "invalid type: map, expected unit"},

        // Assessment records.
        {"user_facing_score 3.0", set("focus.user_facing_score", "3.0"),
         "invalid type: floating point `3.0`, expected i32"},
        {"user_facing_score one past the largest", set("focus.user_facing_score", "2147483648"),
         "invalid value: integer `2147483648`, expected i32"},
        {"looking_down 1", set("looking_down", "{\"looking_down\":1}"),
         "invalid type: integer `1`, expected a boolean"},
        {"looking_down as a string", set("looking_down", "{\"looking_down\":\"true\"}"),
         "invalid type: string \"true\", expected a boolean"},
        {"a quoted mouth class", set("mouth.tongue_out", "\"0\""),
         "invalid type: string \"0\", expected f32"},
        {"subject significance array of two", set("subject_significance", "[1,2]"),
         "invalid length 2, expected struct MainSubjectAssessment with 6 elements"},
        {"subject significance array of seven", set("subject_significance", "[1,2,3,4,5,6,7]"),
         "trailing characters"},
        {"focus array without its optional values", set("focus", "[1,2,3,4,5,6]"),
         "invalid length 6, expected struct FocusAssessment with 8 elements"},
        {"head direction array of one", set("head_direction", "[1]"),
         "invalid length 1, expected struct HeadDirection with 2 elements"},
        {"looking_down empty array", set("looking_down", "[]"),
         "invalid length 0, expected struct LookingDownAssessment with 1 element"},
        {"looking_down array of two", set("looking_down", "[true,false]"), "trailing characters"},
        {"eyes array of eight", set("eyes", "[1,2,3,4,5,6,7,8]"),
         "invalid length 8, expected struct EyeAssessment with 9 elements"},
        {"an array element read before the length is known", set("head_direction", "[\"a\"]"),
         "invalid type: string \"a\", expected f32"},
        {"a record given as a string", set("subject_significance", "\"main\""),
         "invalid type: string \"main\", expected struct MainSubjectAssessment"},
        {"a record given as null where it is required", set("focus", "null"),
         "invalid type: null, expected struct FocusAssessment"},
    };
    // Here the order is turned round: reading must fail, and the whole message must match once its
    // position is cut off.
    for (const auto& c : cases) {
        auto got = read_edited(c.edit);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(message_of(got.error()), c.error) << c.name;
    }

    // Errors whose tail is long or comes from the UUID parser: checked by their beginning.
    // An unknown label in a single-key object is reported before its value is looked at.
    struct Prefix {
        Edit edit;
        std::string begins;
    };
    const Prefix prefixes[] = {
        {set("face_id", "\"\""), "UUID parsing failed: "},
        {set("person_id", "\"abc\""), "UUID parsing failed: "},
        {set("context", "\"kissing\""),
         "unknown variant `kissing`, expected one of `Default`, `Level shot`, "},
        {set("context", "{\"kissing\":1}"), "unknown variant `kissing`, expected one of "},
        {set("description", "\"Very close\""),
         "unknown variant `Very close`, expected one of `Eyes Obscured`, `Glasses`, "},
    };
    for (const auto& p : prefixes) {
        auto got = read_edited(p.edit);
        ASSERT_FALSE(got) << p.begins;
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means the message begins with this text.
        EXPECT_EQ(got.error().message().rfind(p.begins, 0), 0u) << got.error().message();
    }

    // A record's key met twice.
    Node entry = parse(full_face().to_json_text());
    // Done by hand because set would overwrite the existing glasses and add works only on the
    // entry itself.
    member(entry, "eyes")->members.push_back(member_of("glasses", parse("0.5")));
    auto record_dup = read_face_entry(entry);
    ASSERT_FALSE(record_dup);
    EXPECT_EQ(message_of(record_dup.error()), "duplicate field `glasses`");
}

// These cases edit the written text and parse it again as a whole, so the positions in the tree
// are those of one document. The unedited text stands on a single line.
TEST(DocumentFacesTest, ErrorPositions) {
    const std::string text = full_face().to_json_text();
    const auto error_of = [](const std::string& t) {
        auto got = read_face_entry(parse(t));
        // The marker makes an entry that reads by mistake show up as a plain mismatch, without
        // asking a successful result for its error.
        return got ? std::string("<read>") : got.error().message();
    };
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string t = text;
        // Only the first occurrence is replaced. If the text is not found, the failure is recorded
        // and replace then throws std::out_of_range, which ends the test.
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    // n is the number of bytes up to and including the last one read. As columns start at 1, that
    // equals the column of that byte.
    const auto column = [](std::size_t n) { return " at line 1 column " + std::to_string(n); };

    // A value read at once: where the value ends.
    const std::string bad_id =
        replaced("\"face_id\":\"5f2b8c1e-0a4d-4e7b-9c3a-1d2e3f4a5b6c\"", "\"face_id\":12345");
    // find gives the zero-based index i of the first digit, so i + 5 is the column of the last
    // digit.
    EXPECT_EQ(error_of(bad_id), "invalid type: integer `12345`, expected a formatted UUID string" +
                                    column(bad_id.find("12345") + 5));

    // A key missing from a record: where the record ends.
    const std::string no_yaw = replaced(",\"yaw\":33.25", "");
    // The searched text has six characters, so adding 6 lands on the record's closing brace.
    EXPECT_EQ(error_of(no_yaw), "missing field `yaw`" + column(no_yaw.find("-12.5}") + 6));

    // A key met twice: just after the second key.
    const std::string two_eyes = replaced("\"focus\":", "\"eyes\":null,\"focus\":");
    // "eyes" with its quotes is six characters long, so the column is that of the key's closing
    // quote. The search includes :null to skip the first eyes key, whose value is an object.
    EXPECT_EQ(error_of(two_eyes),
              "duplicate field `eyes`" + column(two_eyes.find("\"eyes\":null") + 6));

    // The face record's own keys are only looked at once the entry has closed, so their
    // errors stand at the entry's end.
    const std::string bad_background = replaced("\"background\":true", "\"background\":1");
    // The entry is the whole text, so its length is the column of its closing brace, however early
    // the bad value stands.
    EXPECT_EQ(error_of(bad_background),
              "invalid type: integer `1`, expected a boolean" + column(bad_background.size()));
    // The trailing comma goes with the key, otherwise the text would no longer be valid JSON.
    const std::string no_background = replaced("\"background\":true,", "");
    EXPECT_EQ(error_of(no_background), "missing field `background`" + column(no_background.size()));
    const std::string two_xmin = replaced("\"xmax\":", "\"xmin\":1,\"xmax\":");
    EXPECT_EQ(error_of(two_xmin), "duplicate field `xmin`" + column(two_xmin.size()));
    // An array inside the single-key label is refused as a value, but since context is one of the
    // face's own keys the error still stands at the entry's end.
    const std::string bad_unit = replaced("\"Very close\"", "{\"Hugging\":[]}");
    EXPECT_EQ(error_of(bad_unit),
              "invalid type: sequence, expected unit" + column(bad_unit.size()));

    // Over several lines: the line and column of the entry's end.
    const std::string lines = replaced("\"xmin\":0.125,", "\n\"xmin\":\"x\",\n");
    EXPECT_EQ(error_of(lines), "invalid type: string \"x\", expected f32 at line 3 column " +
                                   std::to_string(lines.size() - lines.rfind('\n') - 1));
}

TEST(DocumentFacesTest, FacesArray) {
    auto second = bare_face();
    second.face.id = kPersonId;
    // The nested records must take the new id too, because the reader fills them from the second
    // entry's own face_id.
    second.eyes.face_id = second.focus.face_id = second.mouth.face_id = kPersonId;
    const std::string two = "[" + full_face().to_json_text() + "," + second.to_json_text() + "]";

    auto faces = read_face_entries(parse(two));
    ASSERT_TRUE(faces) << faces.error().message();
    ASSERT_EQ(faces->size(), 2u);
    // Faces come back in the order of the array, each with its own values; nothing from the full
    // first face may leak into the bare second one.
    expect_same((*faces)[0], full_face());
    expect_same((*faces)[1], second);

    // An empty array is a valid result with no faces, unlike null, which is refused below.
    auto none = read_face_entries(parse(" [ ] "));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // The outer value must be an array and each element an object: unlike the nested records, a
    // face has no array form, so [[]] fails. Columns are those where the refused value ends, for
    // example 7 for the closing quote in ["face"].
    const struct {
        const char* text;
        std::string error;
    } refused[] = {
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 2"},
        {"[[]]", "invalid type: sequence, expected struct FaceAssessments at line 1 column 3"},
        {"[\"face\"]",
         "invalid type: string \"face\", expected struct FaceAssessments at line 1 column 7"},
    };
    for (const auto& r : refused) {
        auto got = read_face_entries(parse(r.text));
        ASSERT_FALSE(got) << r.text;
        EXPECT_EQ(got.error().message(), r.error) << r.text;
    }

    // One bad entry ends the reading of the whole array.
    const std::string bad = "[" + full_face().to_json_text() + "," +
                            second.to_json_text().substr(0, second.to_json_text().size() - 1) +
                            ",\"xmin\":1}]";
    // The second entry was rebuilt by cutting its closing brace and appending another xmin, so it
    // holds that key twice. The good first entry is not returned; the caller gets only the error.
    auto got = read_face_entries(parse(bad));
    ASSERT_FALSE(got);
    EXPECT_EQ(message_of(got.error()), "duplicate field `xmin`");
}

}  // namespace
}  // namespace tavo::engine::upload
