CREATE TEMP TABLE keep_projects_assets AS SELECT * FROM projects_assets;
CREATE TEMP TABLE keep_asset_faces AS SELECT * FROM asset_faces;
DELETE FROM projects_assets;
DELETE FROM asset_faces;
CREATE TABLE assets_old (
    id BLOB PRIMARY KEY NOT NULL,
    path TEXT NOT NULL,
    deleted BOOLEAN NOT NULL
);
INSERT INTO assets_old (id, path, deleted) SELECT id, path, deleted FROM assets;
DROP TABLE assets;
ALTER TABLE assets_old RENAME TO assets;
INSERT INTO projects_assets SELECT * FROM keep_projects_assets;
INSERT INTO asset_faces SELECT * FROM keep_asset_faces;
DROP TABLE keep_projects_assets;
DROP TABLE keep_asset_faces;
