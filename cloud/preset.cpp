/*
 * Turns the service's JSON into preset records, and the two enums into their wire names and back.
 * Each record has a table whose rows tie a key and its other spellings to a presence rule and to a
 * function that decodes the value into one member. decode::read_record is given the value, that
 * table and the record's name. The readers for the two info records also serve as value readers in
 * the Preset table, so a nested object is decoded by the same means as a plain field.
 */
#include "cloud/preset.hpp"

#include <array>

#include "cloud/decode.hpp"

namespace tavo::cloud {
namespace {

using decode::Field;
using decode::Json;
using decode::Presence;

// The member name is pasted in as a token, so each row gets its own function with no captures, and
// a reader of the wrong type for its member fails to compile. The macro has room for one alias.
#define TAVO_PRESET_FIELD(R, wire, alias, presence, member, reader) \
    Field<R> {                                                      \
        wire, presence,                                             \
            [](R& r, const Json& v) -> base::Result<void> {         \
                TAVO_DECODE_INTO(r.member, reader(v));              \
                return {};                                          \
            },                                                      \
            alias                                                   \
    }

// The names and the variants are matched by position, and wire_name also indexes the names by enum
// value. All three orders must agree: a new enumerator needs an entry at the same place in both
// arrays.
constexpr std::array<std::string_view, 2> kTrainingNames = {"full", "correction"};
constexpr std::array<TrainingType, 2> kTrainingVariants = {TrainingType::Full,
                                                           TrainingType::Correction};
constexpr std::array<std::string_view, 2> kPresetTypeNames = {"bw", "colour"};
constexpr std::array<PresetType, 2> kPresetTypeVariants = {PresetType::Bw, PresetType::Colour};

}  // namespace

std::string_view wire_name(TrainingType type) {
    // The enum value is the index: Correction is 1 and gives "correction". The cast is unchecked,
    // so the type must be one of the declared enumerators.
    return kTrainingNames[static_cast<std::size_t>(type)];
}

std::string_view wire_name(PresetType type) {
    return kPresetTypeNames[static_cast<std::size_t>(type)];
}

base::Result<TrainingType> read_training_type(const Json& value) {
    return decode::named_variant(value, kTrainingNames, kTrainingVariants);
}

base::Result<PresetType> read_preset_type(const Json& value) {
    return decode::named_variant(value, kPresetTypeNames, kPresetTypeVariants);
}

base::Result<PresetSelectInfo> read_preset_select_info(const Json& value) {
    using S = PresetSelectInfo;
    // Built on the first call and shared by later ones; the rows hold no state of a single read,
    // so concurrent readers can use the same table.
    static const Field<S> kFields[] = {
        TAVO_PRESET_FIELD(S, "training_type", "training-type", Presence::Optional, training_type,
                          read_training_type),
        TAVO_PRESET_FIELD(S, "cluster_id", "cluster-id", Presence::Optional, cluster_id,
                          decode::uuid),
    };
    return decode::read_record(value, kFields, "PresetSelectInfo");
}

base::Result<PresetProjectInfo> read_preset_project_info(const Json& value) {
    using P = PresetProjectInfo;
    static const Field<P> kFields[] = {
        TAVO_PRESET_FIELD(P, "preset_type", "preset-type", Presence::Optional, preset_type,
                          read_preset_type),
        TAVO_PRESET_FIELD(P, "purchased_preset_slug", "purchased-preset-slug", Presence::Optional,
                          purchased_preset_slug, decode::string),
        TAVO_PRESET_FIELD(P, "purchased_preset_id", "purchased-preset-id", Presence::Optional,
                          purchased_preset_id, decode::string),
    };
    return decode::read_record(value, kFields, "PresetProjectInfo");
}

base::Result<Preset> read_preset(const Json& value) {
    using P = Preset;
    // Only the id is Defaulted: an object without one still reads, while a missing version_id,
    // creation time, name, lock or corrections flag is declared an error by Presence::Required.
    static const Field<P> kFields[] = {
        TAVO_PRESET_FIELD(P, "id", "", Presence::Defaulted, id, decode::uuid),
        TAVO_PRESET_FIELD(P, "version_id", "version-id", Presence::Required, version_id,
                          decode::uuid),
        // No "inserted_at": the service's creation time arrives as "created-at" or
        // "inserted-at" only.
        {"created_at", Presence::Required,
         [](P& p, const Json& v) -> base::Result<void> {
             // This row is written out by hand because it has two aliases.
             TAVO_DECODE_INTO(p.created_at, decode::date_time(v));
             return {};
         },
         "created-at", "inserted-at"},
        TAVO_PRESET_FIELD(P, "name", "", Presence::Required, name, decode::string),
        TAVO_PRESET_FIELD(P, "locked", "", Presence::Required, locked, decode::boolean),
        TAVO_PRESET_FIELD(P, "purchased", "", Presence::Optional, purchased, decode::boolean),
        TAVO_PRESET_FIELD(P, "allow_corrections", "allow-corrections", Presence::Required,
                          allow_corrections, decode::boolean),
        TAVO_PRESET_FIELD(P, "select_info", "select-info", Presence::Optional, select_info,
                          read_preset_select_info),
        TAVO_PRESET_FIELD(P, "project_info", "project-info", Presence::Optional, project_info,
                          read_preset_project_info),
    };
    return decode::read_record(value, kFields, "Preset");
}

}  // namespace tavo::cloud
