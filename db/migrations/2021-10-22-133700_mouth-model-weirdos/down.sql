CREATE TABLE mouth_assessments_old (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL REFERENCES faces (id) ON DELETE CASCADE,
    closed_smile REAL NOT NULL,
    frowning REAL NOT NULL,
    neutral_closed REAL NOT NULL,
    open_smile REAL NOT NULL,
    open_wide_smile REAL NOT NULL,
    relaxed_open REAL NOT NULL,
    talking REAL NOT NULL,
    tight REAL NOT NULL,
    tongue_out REAL NOT NULL,
    not_sure REAL NOT NULL
);
INSERT INTO mouth_assessments_old
    SELECT id, face_id, closed_smile, mouth_angled_down, neutral_closed, open_smile, open_wide_smile,
           neutral_open, open_not_smiling, pursed_lips, tongue_out, obscured_by_something
    FROM mouth_assessments;
DROP TABLE mouth_assessments;
ALTER TABLE mouth_assessments_old RENAME TO mouth_assessments;
