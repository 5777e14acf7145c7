CREATE TABLE projects_assets_new (
    project_id BLOB NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    hide BOOLEAN NOT NULL,
    scene_id INTEGER,
    PRIMARY KEY (project_id, asset_id)
);
INSERT INTO projects_assets_new (project_id, asset_id, hide, scene_id)
    SELECT project_id, asset_id, hide, NULL FROM projects_assets;
DROP TABLE projects_assets;
ALTER TABLE projects_assets_new RENAME TO projects_assets;
CREATE INDEX projects_assets_asset_index ON projects_assets (asset_id);
