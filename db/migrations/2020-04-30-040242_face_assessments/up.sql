CREATE TABLE faces (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    xmin REAL NOT NULL,
    xmax REAL NOT NULL,
    ymin REAL NOT NULL,
    ymax REAL NOT NULL,
    objness REAL NOT NULL,
    class REAL NOT NULL
);
INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class)
    SELECT id, asset_id, xmin, xmax, ymin, ymax, objness, class FROM asset_faces;
DROP TABLE asset_faces;

CREATE TABLE eye_assessments (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL REFERENCES faces (id) ON DELETE CASCADE,
    closed_eye REAL NOT NULL,
    covered_eye REAL NOT NULL,
    open_eye REAL NOT NULL,
    partially_open_eye REAL NOT NULL
);

CREATE TABLE focus_assessments (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL REFERENCES faces (id) ON DELETE CASCADE,
    in_focus REAL NOT NULL,
    kinda_in_focus REAL NOT NULL,
    kinda_out_focus REAL NOT NULL,
    out_focus REAL NOT NULL
);

CREATE TABLE mouth_assessments (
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
