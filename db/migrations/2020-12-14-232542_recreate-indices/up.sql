CREATE INDEX IF NOT EXISTS files_to_ingest_assets_index ON files_to_ingest (asset_id);
CREATE INDEX IF NOT EXISTS ingestions_assets_asset_index ON ingestions_assets (asset_id);
CREATE INDEX IF NOT EXISTS files_assets_index ON files (asset_id);
CREATE INDEX IF NOT EXISTS projects_assets_asset_index ON projects_assets (asset_id);
CREATE INDEX IF NOT EXISTS faces_assets_index ON faces (asset_id);
CREATE INDEX IF NOT EXISTS eye_assessments_faces_index ON eye_assessments (face_id);
CREATE INDEX IF NOT EXISTS focus_assessments_faces_index ON focus_assessments (face_id);
CREATE INDEX IF NOT EXISTS mouth_assessments_faces_index ON mouth_assessments (face_id);
