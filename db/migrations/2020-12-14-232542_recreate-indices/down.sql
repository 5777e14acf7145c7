DROP INDEX IF EXISTS files_to_ingest_assets_index;
DROP INDEX IF EXISTS ingestions_assets_asset_index;
DROP INDEX IF EXISTS files_assets_index;
DROP INDEX IF EXISTS projects_assets_asset_index;
DROP INDEX IF EXISTS faces_assets_index;
DROP INDEX IF EXISTS eye_assessments_faces_index;
DROP INDEX IF EXISTS focus_assessments_faces_index;
DROP INDEX IF EXISTS mouth_assessments_faces_index;
