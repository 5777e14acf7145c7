ALTER TABLE projects_assets DROP COLUMN best_focus_in_scene;
