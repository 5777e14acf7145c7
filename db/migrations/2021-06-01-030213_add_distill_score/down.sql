ALTER TABLE projects_assets DROP COLUMN distill_rank;
