ALTER TABLE projects_assets ADD COLUMN distill_result INTEGER;
UPDATE projects SET status = 3 WHERE status = 4;
