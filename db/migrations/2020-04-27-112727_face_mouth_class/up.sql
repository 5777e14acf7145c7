CREATE TABLE asset_faces_new (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    xmin REAL NOT NULL,
    xmax REAL NOT NULL,
    ymin REAL NOT NULL,
    ymax REAL NOT NULL,
    objness REAL NOT NULL,
    class REAL NOT NULL,
    eye_class INTEGER NOT NULL,
    eye_score REAL NOT NULL,
    focus_class INTEGER NOT NULL,
    focus_score REAL NOT NULL,
    mouth_class INTEGER NOT NULL,
    mouth_score REAL NOT NULL
);
INSERT INTO asset_faces_new
    SELECT id, asset_id, xmin, xmax, ymin, ymax, objness, class, eye_class, eye_score,
           focus_class, focus_score, -1, 0.0
    FROM asset_faces;
DROP TABLE asset_faces;
ALTER TABLE asset_faces_new RENAME TO asset_faces;
CREATE INDEX index_asset_faces ON asset_faces (asset_id);
