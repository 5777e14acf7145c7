CREATE TABLE head_directions (
    id BLOB NOT NULL PRIMARY KEY,
    face_id BLOB NOT NULL REFERENCES faces (id) ON DELETE CASCADE,
    pitch REAL NOT NULL,
    yaw REAL NOT NULL
);
CREATE INDEX head_directions_faces_index ON head_directions (face_id);
INSERT INTO ml_versions (type_, project_id, version) SELECT 7, id, 0 FROM projects;
