ALTER TABLE projects_assets ADD COLUMN best_focus_in_scene BOOLEAN;
