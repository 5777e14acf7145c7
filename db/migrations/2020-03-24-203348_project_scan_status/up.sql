CREATE TABLE projects_new (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    name TEXT NOT NULL,
    path TEXT NOT NULL
);
INSERT INTO projects_new (id, status, name, path) SELECT id, 2, name, path FROM projects;
DROP TABLE projects;
ALTER TABLE projects_new RENAME TO projects;
