CREATE TABLE focus_assessments_old (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL REFERENCES faces (id) ON DELETE CASCADE,
    in_focus REAL NOT NULL,
    kinda_in_focus REAL NOT NULL,
    kinda_out_focus REAL NOT NULL,
    out_focus REAL NOT NULL
);
INSERT INTO focus_assessments_old SELECT id, face_id, good, ok, soft, bad FROM focus_assessments;
DROP TABLE focus_assessments;
ALTER TABLE focus_assessments_old RENAME TO focus_assessments;
CREATE INDEX focus_assessments_faces_index ON focus_assessments (face_id);
