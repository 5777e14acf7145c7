PRAGMA cache_size=-100000;

-- Assets that belong to no project go first, while foreign keys still cascade the
-- deletion into their files, faces and assessments.
DELETE FROM assets WHERE id NOT IN (
    SELECT pa.asset_id FROM projects_assets pa JOIN projects p ON p.id = pa.project_id);

COMMIT;
PRAGMA foreign_keys = OFF;
BEGIN TRANSACTION;

-- An asset linked to several projects stays in the one created last.
CREATE TEMP TABLE asset_owner AS
    SELECT a.id AS asset_id,
           (SELECT pa.project_id FROM projects_assets pa JOIN projects p ON p.id = pa.project_id
            WHERE pa.asset_id = a.id
            ORDER BY datetime(p.created_at) DESC, p.created_at DESC, p.rowid DESC
            LIMIT 1) AS project_id
    FROM assets a;

CREATE TABLE assets_new (
    id BLOB NOT NULL PRIMARY KEY,
    project_id BLOB NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    status INTEGER NOT NULL,
    path TEXT NOT NULL,
    capture_time TIMESTAMP,
    color TEXT,
    rating INTEGER,
    rotation INTEGER,
    tagged BOOLEAN DEFAULT 0,
    hide BOOLEAN DEFAULT 0,
    model TEXT,
    serial TEXT,
    lens TEXT
);
INSERT INTO assets_new
    (id, project_id, status, path, capture_time, color, rating, rotation, tagged, hide, model, serial, lens)
    SELECT a.id, o.project_id, a.status, a.path, a.capture_time, a.color, a.rating, a.rotation,
           a.tagged, a.hide, a.model, a.serial, a.lens
    FROM assets a JOIN asset_owner o ON o.asset_id = a.id;

CREATE TABLE scenes (
    asset_id BLOB NOT NULL PRIMARY KEY REFERENCES assets (id) ON DELETE CASCADE,
    scene_id INTEGER NOT NULL,
    distill_result INTEGER NOT NULL,
    distill_rank INTEGER,
    distill_result_no_bg INTEGER NOT NULL,
    distill_rank_no_bg INTEGER,
    best_focus_in_scene BOOLEAN
);
INSERT INTO scenes
    (asset_id, scene_id, distill_result, distill_rank, distill_result_no_bg, distill_rank_no_bg,
     best_focus_in_scene)
    SELECT pa.asset_id, pa.scene_id, pa.distill_result, pa.distill_rank, pa.distill_result_no_bg,
           pa.distill_rank_no_bg, pa.best_focus_in_scene
    FROM projects_assets pa
    WHERE pa.asset_id IN (SELECT id FROM assets_new)
      AND pa.rowid = (
          SELECT pa2.rowid FROM projects_assets pa2 JOIN projects p ON p.id = pa2.project_id
          WHERE pa2.asset_id = pa.asset_id
            AND pa2.scene_id IS NOT NULL
            AND pa2.distill_result IS NOT NULL
            AND pa2.distill_result_no_bg IS NOT NULL
          ORDER BY datetime(p.created_at) DESC, p.created_at DESC, p.rowid DESC
          LIMIT 1);

DROP TABLE projects_assets;
DROP TABLE assets;
ALTER TABLE assets_new RENAME TO assets;
CREATE INDEX assets_project_index ON assets (project_id);
DROP TABLE asset_owner;

PRAGMA foreign_key_check;
COMMIT;
PRAGMA foreign_keys = ON;
BEGIN TRANSACTION;
