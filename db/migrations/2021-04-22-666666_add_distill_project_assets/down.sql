UPDATE projects SET status = 4 WHERE status = 3;
ALTER TABLE projects_assets DROP COLUMN distill_result;
