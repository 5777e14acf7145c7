CREATE TEMP TABLE keep_projects_assets AS SELECT * FROM projects_assets;
DELETE FROM projects_assets;
CREATE TABLE assets_old (
    id BLOB PRIMARY KEY NOT NULL,
    path TEXT NOT NULL
);
INSERT INTO assets_old (id, path) SELECT id, path FROM assets;
DROP TABLE assets;
ALTER TABLE assets_old RENAME TO assets;
INSERT INTO projects_assets SELECT * FROM keep_projects_assets;
DROP TABLE keep_projects_assets;
