CREATE TABLE looking_down_assessments (
    id BLOB NOT NULL PRIMARY KEY,
    face_id BLOB NOT NULL REFERENCES faces (id) ON DELETE CASCADE,
    looking_down BOOLEAN NOT NULL
);
CREATE INDEX looking_down_assessments_faces_index ON looking_down_assessments (face_id);
INSERT INTO ml_versions (type_, project_id, version) SELECT 8, id, 0 FROM projects;
