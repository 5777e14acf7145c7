CREATE TABLE people (
    id BLOB PRIMARY KEY NOT NULL,
    name TEXT,
    display_face_id BLOB
);
ALTER TABLE faces ADD COLUMN person_id BLOB REFERENCES people (id) ON DELETE SET NULL;
CREATE INDEX idx_faces_person_id ON faces (person_id);
