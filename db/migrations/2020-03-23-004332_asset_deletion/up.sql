-- Foreign keys are enforced here: dropping `assets` would cascade into its
-- children, so their rows are kept aside while the table is rebuilt.
CREATE TEMP TABLE keep_projects_assets AS SELECT * FROM projects_assets;
DELETE FROM projects_assets;

CREATE TABLE assets_new (
    id BLOB PRIMARY KEY NOT NULL,
    path TEXT NOT NULL,
    deleted BOOLEAN NOT NULL
);
INSERT INTO assets_new (id, path, deleted) SELECT id, path, 0 FROM assets;
DROP TABLE assets;
ALTER TABLE assets_new RENAME TO assets;

INSERT INTO projects_assets SELECT * FROM keep_projects_assets;
DROP TABLE keep_projects_assets;
