/*
 * Turns single columns of a row into typed values, and optional values back into bound ones. Each
 * reader fetches the column as an integer or text, then gives it to the type's own conversion or
 * to the stored JSON parser, and returns the error of whichever step fails. The optional readers
 * stop at NULL with an empty optional, so NULL is a success there.
 */
#include "query/stored_values.hpp"

#include "query/stored_json.hpp"

namespace tavo::query {

Result<data::AssetStatus> read_asset_status(const Row& row, int i) {
    TAVO_TRY(std::int64_t v, row.i64(i));
    return data::AssetStatus::try_from(v);
}

Result<data::ProjectStatus> read_project_status(const Row& row, int i) {
    TAVO_TRY(std::int64_t v, row.i64(i));
    return data::ProjectStatus::try_from(v);
}

Result<data::FileType> read_file_type(const Row& row, int i) {
    TAVO_TRY(std::int64_t v, row.i64(i));
    return data::FileType::try_from(v);
}

Result<std::optional<data::Rotation>> read_optional_rotation(const Row& row, int i) {
    TAVO_TRY(std::optional<std::int64_t> v, row.opt_i64(i));
    // NULL ends here, so try_from sees only codes that were really stored.
    if (!v) return std::optional<data::Rotation>{};
    TAVO_TRY(data::Rotation r, data::Rotation::try_from(*v));
    return std::optional<data::Rotation>(r);
}

Result<data::ProjectType> read_project_type(const Row& row, int i) {
    TAVO_TRY(std::int64_t v, row.i64(i));
    return data::from_code<data::ProjectType>(v);
}

Result<std::optional<data::ShootTypeSource>> read_optional_shoot_type_source(const Row& row,
                                                                             int i) {
    TAVO_TRY(std::optional<std::int64_t> v, row.opt_i64(i));
    if (!v) return std::optional<data::ShootTypeSource>{};
    TAVO_TRY(data::ShootTypeSource s, data::from_code<data::ShootTypeSource>(*v));
    return std::optional<data::ShootTypeSource>(s);
}

Result<data::IngestStatus> read_ingest_status(const Row& row, int i) {
    TAVO_TRY(std::int64_t v, row.i64(i));
    return data::from_code<data::IngestStatus>(v);
}

Result<std::optional<data::PreEditStyle>> read_optional_style(const Row& row, int i) {
    TAVO_TRY(std::optional<std::string> text, row.opt_text(i));
    // SQL NULL means no style and does not reach the parser. The JSON text null does reach it and
    // fails, as a style must be an object or an array.
    if (!text) return std::optional<data::PreEditStyle>{};
    TAVO_TRY(data::PreEditStyle style, style_from_stored(*text));
    return std::optional<data::PreEditStyle>(style);
}

Result<std::vector<data::PreEditStyle>> read_styles(const Row& row, int i) {
    // Read as required text: a list without styles is stored as "[]", not as NULL.
    TAVO_TRY(std::string text, row.text(i));
    return styles_from_stored(text);
}

Result<std::optional<data::Provenance>> read_optional_provenance(const Row& row, int i) {
    TAVO_TRY(std::optional<std::string> text, row.opt_text(i));
    if (!text) return std::optional<data::Provenance>{};
    TAVO_TRY(data::Provenance p, provenance_from_stored(*text));
    // Moved because a provenance owns strings.
    return std::optional<data::Provenance>(std::move(p));
}

Value style_value(const std::optional<data::PreEditStyle>& style) {
    // The default-constructed Value binds as NULL, which the optional readers above turn back into
    // an empty optional.
    if (!style) return Value();
    return Value(style_to_stored(*style));
}

Value rotation_value(const std::optional<data::Rotation>& rotation) {
    if (!rotation) return Value();
    return Value(rotation->code());
}

}  // namespace tavo::query
