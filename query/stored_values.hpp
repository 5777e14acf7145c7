#pragma once
// Column readers for the stored enumerations, flag sets and JSON columns: each reads the
// stored integer or text and fails the row with the type's own message.

#include <optional>
#include <vector>

#include "data/asset.hpp"
#include "data/ingestion.hpp"
#include "data/pre_edit_style.hpp"
#include "data/project.hpp"
#include "query/sql.hpp"

namespace tavo::query {

Result<data::AssetStatus> read_asset_status(const Row& row, int i);
Result<data::ProjectStatus> read_project_status(const Row& row, int i);
Result<data::FileType> read_file_type(const Row& row, int i);
Result<std::optional<data::Rotation>> read_optional_rotation(const Row& row, int i);
Result<data::ProjectType> read_project_type(const Row& row, int i);
Result<std::optional<data::ShootTypeSource>> read_optional_shoot_type_source(const Row& row, int i);
Result<data::IngestStatus> read_ingest_status(const Row& row, int i);
Result<std::optional<data::PreEditStyle>> read_optional_style(const Row& row, int i);
Result<std::vector<data::PreEditStyle>> read_styles(const Row& row, int i);
Result<std::optional<data::Provenance>> read_optional_provenance(const Row& row, int i);

// A style as bound: its stored JSON text, or NULL for none.
Value style_value(const std::optional<data::PreEditStyle>& style);
// A rotation as bound: its code 1 to 8, or NULL for none.
Value rotation_value(const std::optional<data::Rotation>& rotation);

}  // namespace tavo::query
