CREATE TABLE ml_versions_new (
    type_ INT DEFAULT 0 NOT NULL,
    project_id BLOB NOT NULL
        CONSTRAINT ml_version_projects_id_fk REFERENCES projects (id) ON DELETE CASCADE,
    version INT DEFAULT 0 NOT NULL,
    CONSTRAINT ml_version_pk PRIMARY KEY (type_, project_id)
);
INSERT INTO ml_versions_new (type_, project_id, version) SELECT type_, project_id, version FROM ml_versions;
DROP TABLE ml_versions;
ALTER TABLE ml_versions_new RENAME TO ml_versions;
