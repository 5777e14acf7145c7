ALTER TABLE projects_assets ADD COLUMN distill_rank INTEGER;
