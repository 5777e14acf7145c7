CREATE TABLE projects_old (
    id BLOB PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    path TEXT NOT NULL
);
INSERT INTO projects_old (id, name, path) SELECT id, name, path FROM projects;
DROP TABLE projects;
ALTER TABLE projects_old RENAME TO projects;
