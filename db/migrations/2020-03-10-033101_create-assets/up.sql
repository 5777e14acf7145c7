CREATE TABLE assets (
    id BLOB PRIMARY KEY NOT NULL,
    path TEXT NOT NULL
);

CREATE TABLE projects_assets (
    project_id BLOB NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    PRIMARY KEY (project_id, asset_id)
);
