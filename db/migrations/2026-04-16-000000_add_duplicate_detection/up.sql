CREATE TABLE duplicate_group_assets (
    duplicate_group_id BLOB NOT NULL,
    project_id BLOB NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    asset_id BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    is_primary BOOLEAN NOT NULL DEFAULT 0,
    PRIMARY KEY (duplicate_group_id, asset_id)
);
-- A photo is in at most one duplicate group.
CREATE UNIQUE INDEX idx_duplicate_group_assets_asset ON duplicate_group_assets (asset_id);
CREATE INDEX idx_duplicate_group_assets_group ON duplicate_group_assets (duplicate_group_id);
CREATE INDEX idx_duplicate_group_assets_project ON duplicate_group_assets (project_id);
