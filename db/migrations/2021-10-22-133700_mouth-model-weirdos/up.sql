CREATE TABLE mouth_assessments_new (
    id BLOB NOT NULL PRIMARY KEY,
    face_id BLOB NOT NULL REFERENCES faces (id) ON DELETE CASCADE,
    closed_smile REAL NOT NULL,
    mouth_angled_down REAL NOT NULL,
    neutral_closed REAL NOT NULL,
    open_smile REAL NOT NULL,
    open_wide_smile REAL NOT NULL,
    open_smile_with_tongue REAL NOT NULL,
    open_wide_smile_with_tongue REAL NOT NULL,
    neutral_open REAL NOT NULL,
    open_not_smiling REAL NOT NULL,
    pursed_lips REAL NOT NULL,
    tongue_out REAL NOT NULL,
    kissing REAL NOT NULL,
    obscured_by_something REAL NOT NULL
);
INSERT INTO mouth_assessments_new
    (id, face_id, closed_smile, mouth_angled_down, neutral_closed, open_smile, open_wide_smile,
     open_smile_with_tongue, open_wide_smile_with_tongue, neutral_open, open_not_smiling,
     pursed_lips, tongue_out, kissing, obscured_by_something)
    SELECT id, face_id, closed_smile, frowning, neutral_closed, open_smile, open_wide_smile,
           0.0, 0.0, relaxed_open, talking, tight, tongue_out, 0.0, not_sure
    FROM mouth_assessments;
DROP TABLE mouth_assessments;
ALTER TABLE mouth_assessments_new RENAME TO mouth_assessments;
