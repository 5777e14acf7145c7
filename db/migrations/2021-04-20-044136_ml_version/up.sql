CREATE TABLE ml_versions (
    type_ INT DEFAULT 0 NOT NULL,
    project_id BLOB NOT NULL
        CONSTRAINT ml_version_projects_id_fk REFERENCES projects (id),
    version INT DEFAULT 0 NOT NULL,
    CONSTRAINT ml_version_pk PRIMARY KEY (type_, project_id)
);
-- Existing projects were processed with the first version of faces, eyes, mouth,
-- focus and scenes.
INSERT INTO ml_versions (type_, project_id, version)
    SELECT t.type_, p.id, 1
    FROM projects p,
         (SELECT 1 AS type_ UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4
          UNION ALL SELECT 5) t;
