-- An asset becomes the shot (the path without the file name's extension) and each
-- of its former rows becomes one file of that shot. The extension is cut at the
-- last "." of the file name, so dots in folder names never merge shots.

-- 1. Photos waiting for ingestion.
CREATE TEMP TABLE split_ingest_paths AS
    SELECT id, path,
           CASE WHEN length(rtrim(name, replace(name, '.', ''))) > 1
                THEN dir || substr(name, 1, length(rtrim(name, replace(name, '.', ''))) - 1)
                ELSE path END AS cut
    FROM (SELECT id, path,
                 rtrim(path, replace(path, '/', '')) AS dir,
                 substr(path, length(rtrim(path, replace(path, '/', ''))) + 1) AS name
          FROM assets_to_ingest);

CREATE TABLE assets_to_ingest_new (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    path TEXT NOT NULL,
    capture_time TIMESTAMP,
    color TEXT,
    rating INTEGER,
    rotation INTEGER
);
INSERT INTO assets_to_ingest_new (id, status, path, capture_time, color, rating, rotation)
    SELECT a.id, a.status, c.cut, a.capture_time, a.color, a.rating, a.rotation
    FROM assets_to_ingest a JOIN split_ingest_paths c ON c.id = a.id;

-- 2. Their files.
CREATE TABLE files_to_ingest (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL,
    path TEXT NOT NULL,
    type INTEGER NOT NULL,
    hash BLOB,
    FOREIGN KEY (asset_id) REFERENCES assets_to_ingest_new (id) ON DELETE CASCADE
);
INSERT INTO files_to_ingest (id, asset_id, path, type, hash)
    SELECT id, id, path,
           CASE WHEN upper(path) LIKE '%.JPG' OR upper(path) LIKE '%.JPEG' THEN 2 ELSE 1 END,
           hash
    FROM assets_to_ingest;

-- 3. Their ingestion links.
CREATE TABLE ingestions_assets_new (
    ingestion_id BLOB NOT NULL REFERENCES ingestions (id) ON DELETE CASCADE,
    asset_id BLOB NOT NULL REFERENCES assets_to_ingest_new (id) ON DELETE CASCADE,
    PRIMARY KEY (ingestion_id, asset_id)
);
INSERT INTO ingestions_assets_new (ingestion_id, asset_id) SELECT ingestion_id, asset_id FROM ingestions_assets;

DROP TABLE ingestions_assets;
DROP TABLE assets_to_ingest;
ALTER TABLE assets_to_ingest_new RENAME TO assets_to_ingest;
ALTER TABLE ingestions_assets_new RENAME TO ingestions_assets;
CREATE INDEX files_to_ingest_assets_index ON files_to_ingest (asset_id);
CREATE INDEX ingestions_assets_asset_index ON ingestions_assets (asset_id);
DROP TABLE split_ingest_paths;

-- 4. One asset per shot, keeping the identifier and values of one former row.
CREATE TEMP TABLE split_paths AS
    SELECT id, path,
           CASE WHEN length(rtrim(name, replace(name, '.', ''))) > 1
                THEN dir || substr(name, 1, length(rtrim(name, replace(name, '.', ''))) - 1)
                ELSE path END AS cut
    FROM (SELECT id, path,
                 rtrim(path, replace(path, '/', '')) AS dir,
                 substr(path, length(rtrim(path, replace(path, '/', ''))) + 1) AS name
          FROM assets);
CREATE TEMP TABLE split_shots AS SELECT cut, MIN(id) AS id FROM split_paths GROUP BY cut;
CREATE TEMP TABLE split_asset_map AS
    SELECT p.id AS old_id, s.id AS new_id FROM split_paths p JOIN split_shots s ON s.cut = p.cut;

CREATE TABLE assets_new (
    id BLOB PRIMARY KEY NOT NULL,
    status INTEGER NOT NULL,
    path TEXT NOT NULL UNIQUE,
    capture_time TIMESTAMP,
    color TEXT,
    rating INTEGER,
    rotation INTEGER
);
INSERT INTO assets_new (id, status, path, capture_time, color, rating, rotation)
    SELECT a.id, a.status, s.cut, a.capture_time, a.color, a.rating, a.rotation
    FROM split_shots s JOIN assets a ON a.id = s.id;

-- 5. One file per former row (one per distinct path).
CREATE TABLE files (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL,
    path TEXT NOT NULL UNIQUE,
    type INTEGER NOT NULL,
    hash BLOB,
    FOREIGN KEY (asset_id) REFERENCES assets_new (id) ON DELETE CASCADE
);
INSERT INTO files (id, asset_id, path, type, hash)
    SELECT a.id, m.new_id, a.path,
           CASE WHEN upper(a.path) LIKE '%.JPG' OR upper(a.path) LIKE '%.JPEG' THEN 2 ELSE 1 END,
           a.hash
    FROM assets a JOIN split_asset_map m ON m.old_id = a.id
    WHERE a.id IN (SELECT MIN(id) FROM assets GROUP BY path);

-- 6. Project links move to the shots; a shot stays visible unless all its rows were hidden.
CREATE TABLE projects_assets_new (
    project_id BLOB NOT NULL,
    asset_id BLOB NOT NULL REFERENCES assets_new (id) ON DELETE CASCADE,
    hide BOOLEAN NOT NULL,
    PRIMARY KEY (project_id, asset_id)
);
INSERT INTO projects_assets_new (project_id, asset_id, hide)
    SELECT pa.project_id, m.new_id, MIN(a.deleted)
    FROM projects_assets pa
    JOIN assets a ON a.id = pa.asset_id
    JOIN split_asset_map m ON m.old_id = a.id
    GROUP BY pa.project_id, m.new_id;

-- 7. Faces of one former row per shot (the RAW and JPEG of a shot show the same faces).
CREATE TEMP TABLE split_face_source AS
    SELECT m.new_id AS new_id, MIN(m.old_id) AS old_id
    FROM split_asset_map m
    WHERE EXISTS (SELECT 1 FROM faces f WHERE f.asset_id = m.old_id)
    GROUP BY m.new_id;

CREATE TABLE faces_new (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id BLOB NOT NULL,
    xmin REAL NOT NULL,
    xmax REAL NOT NULL,
    ymin REAL NOT NULL,
    ymax REAL NOT NULL,
    objness REAL NOT NULL,
    class REAL NOT NULL,
    FOREIGN KEY (asset_id) REFERENCES assets_new (id) ON DELETE CASCADE
);
INSERT INTO faces_new (id, asset_id, xmin, xmax, ymin, ymax, objness, class)
    SELECT f.id, s.new_id, f.xmin, f.xmax, f.ymin, f.ymax, f.objness, f.class
    FROM faces f JOIN split_face_source s ON s.old_id = f.asset_id;

CREATE TABLE eye_assessments_new (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL,
    closed_eye REAL NOT NULL,
    covered_eye REAL NOT NULL,
    open_eye REAL NOT NULL,
    partially_open_eye REAL NOT NULL,
    FOREIGN KEY (face_id) REFERENCES faces_new (id) ON DELETE CASCADE
);
INSERT INTO eye_assessments_new
    SELECT id, face_id, closed_eye, covered_eye, open_eye, partially_open_eye
    FROM eye_assessments WHERE face_id IN (SELECT id FROM faces_new);

CREATE TABLE focus_assessments_new (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL,
    in_focus REAL NOT NULL,
    kinda_in_focus REAL NOT NULL,
    kinda_out_focus REAL NOT NULL,
    out_focus REAL NOT NULL,
    FOREIGN KEY (face_id) REFERENCES faces_new (id) ON DELETE CASCADE
);
INSERT INTO focus_assessments_new
    SELECT id, face_id, in_focus, kinda_in_focus, kinda_out_focus, out_focus
    FROM focus_assessments WHERE face_id IN (SELECT id FROM faces_new);

CREATE TABLE mouth_assessments_new (
    id BLOB PRIMARY KEY NOT NULL,
    face_id BLOB NOT NULL,
    closed_smile REAL NOT NULL,
    frowning REAL NOT NULL,
    neutral_closed REAL NOT NULL,
    open_smile REAL NOT NULL,
    open_wide_smile REAL NOT NULL,
    relaxed_open REAL NOT NULL,
    talking REAL NOT NULL,
    tight REAL NOT NULL,
    tongue_out REAL NOT NULL,
    not_sure REAL NOT NULL,
    FOREIGN KEY (face_id) REFERENCES faces_new (id) ON DELETE CASCADE
);
INSERT INTO mouth_assessments_new
    SELECT id, face_id, closed_smile, frowning, neutral_closed, open_smile, open_wide_smile,
           relaxed_open, talking, tight, tongue_out, not_sure
    FROM mouth_assessments WHERE face_id IN (SELECT id FROM faces_new);

-- 8. The old tables go, children first, and the new ones take their names.
DROP TABLE eye_assessments;
DROP TABLE focus_assessments;
DROP TABLE mouth_assessments;
DROP TABLE faces;
DROP TABLE projects_assets;
DROP TABLE assets;

ALTER TABLE assets_new RENAME TO assets;
ALTER TABLE faces_new RENAME TO faces;
ALTER TABLE projects_assets_new RENAME TO projects_assets;
ALTER TABLE eye_assessments_new RENAME TO eye_assessments;
ALTER TABLE focus_assessments_new RENAME TO focus_assessments;
ALTER TABLE mouth_assessments_new RENAME TO mouth_assessments;

CREATE INDEX files_assets_index ON files (asset_id);
CREATE INDEX projects_assets_asset_index ON projects_assets (asset_id);
CREATE INDEX faces_assets_index ON faces (asset_id);
CREATE INDEX eye_assessments_faces_index ON eye_assessments (face_id);
CREATE INDEX focus_assessments_faces_index ON focus_assessments (face_id);
CREATE INDEX mouth_assessments_faces_index ON mouth_assessments (face_id);

DROP TABLE split_face_source;
DROP TABLE split_asset_map;
DROP TABLE split_shots;
DROP TABLE split_paths;
