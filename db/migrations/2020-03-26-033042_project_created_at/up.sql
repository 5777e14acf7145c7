CREATE TABLE projects_new (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    created_at TIMESTAMP NOT NULL,
    name TEXT NOT NULL,
    path TEXT NOT NULL
);
INSERT INTO projects_new (id, status, created_at, name, path)
    SELECT id, status, datetime('now'), name, path FROM projects;
DROP TABLE projects;
ALTER TABLE projects_new RENAME TO projects;
