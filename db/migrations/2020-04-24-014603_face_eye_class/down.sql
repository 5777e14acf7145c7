CREATE TABLE asset_faces_old (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    xmin REAL NOT NULL,
    xmax REAL NOT NULL,
    ymin REAL NOT NULL,
    ymax REAL NOT NULL,
    objness REAL NOT NULL,
    class REAL NOT NULL
);
INSERT INTO asset_faces_old SELECT id, asset_id, xmin, xmax, ymin, ymax, objness, class FROM asset_faces;
DROP TABLE asset_faces;
ALTER TABLE asset_faces_old RENAME TO asset_faces;
CREATE INDEX index_asset_faces ON asset_faces (asset_id);
