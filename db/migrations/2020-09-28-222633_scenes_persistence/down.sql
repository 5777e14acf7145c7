ALTER TABLE projects_assets DROP COLUMN scene_id;
