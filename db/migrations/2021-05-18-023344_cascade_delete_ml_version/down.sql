CREATE TABLE ml_versions_old (
    type_ INT DEFAULT 0 NOT NULL,
    project_id BLOB NOT NULL
        CONSTRAINT ml_version_projects_id_fk REFERENCES projects (id),
    version INT DEFAULT 0 NOT NULL,
    CONSTRAINT ml_version_pk PRIMARY KEY (type_, project_id)
);
INSERT INTO ml_versions_old (type_, project_id, version) SELECT type_, project_id, version FROM ml_versions;
DROP TABLE ml_versions;
ALTER TABLE ml_versions_old RENAME TO ml_versions;
