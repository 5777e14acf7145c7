CREATE TABLE eye_assessments_new (
    id BLOB NOT NULL PRIMARY KEY,
    face_id BLOB NOT NULL REFERENCES faces (id) ON DELETE CASCADE,
    closed_eye REAL NOT NULL,
    glasses REAL NOT NULL,
    mid_blink REAL NOT NULL,
    open_eye REAL NOT NULL,
    partially_open_eye REAL NOT NULL,
    not_in_view REAL NOT NULL,
    barely_open REAL NOT NULL,
    appears_closed_side_face REAL NOT NULL,
    appears_open_side_face REAL NOT NULL
);
INSERT INTO eye_assessments_new
    (id, face_id, closed_eye, glasses, mid_blink, open_eye, partially_open_eye, not_in_view,
     barely_open, appears_closed_side_face, appears_open_side_face)
    SELECT id, face_id, closed_eye, glasses, mid_blink, open_eye, partially_open_eye, not_in_view,
           0, 0, 0
    FROM eye_assessments;
DROP TABLE eye_assessments;
ALTER TABLE eye_assessments_new RENAME TO eye_assessments;
CREATE INDEX eye_assessments_faces_index ON eye_assessments (face_id);
