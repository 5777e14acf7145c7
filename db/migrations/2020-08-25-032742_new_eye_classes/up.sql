CREATE TABLE eye_assessments_new (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL,
    closed_eye REAL NOT NULL,
    covered_eye REAL NOT NULL,
    glasses REAL NOT NULL,
    mid_blink REAL NOT NULL,
    open_eye REAL NOT NULL,
    partially_open_eye REAL NOT NULL,
    FOREIGN KEY (face_id) REFERENCES faces (id) ON DELETE CASCADE
);
INSERT INTO eye_assessments_new
    SELECT id, face_id, closed_eye, covered_eye, 0.0, 0.0, open_eye, partially_open_eye
    FROM eye_assessments;
DROP TABLE eye_assessments;
ALTER TABLE eye_assessments_new RENAME TO eye_assessments;
