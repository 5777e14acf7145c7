CREATE TABLE eye_assessments_old (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL REFERENCES faces (id) ON DELETE CASCADE,
    closed_eye REAL NOT NULL,
    covered_eye REAL NOT NULL,
    glasses REAL NOT NULL,
    mid_blink REAL NOT NULL,
    open_eye REAL NOT NULL,
    partially_open_eye REAL NOT NULL,
    not_in_view REAL NOT NULL
);
INSERT INTO eye_assessments_old
    SELECT id, face_id, closed_eye, 0.0, glasses, mid_blink, open_eye, partially_open_eye, not_in_view
    FROM eye_assessments;
DROP TABLE eye_assessments;
ALTER TABLE eye_assessments_old RENAME TO eye_assessments;
CREATE INDEX eye_assessments_faces_index ON eye_assessments (face_id);
