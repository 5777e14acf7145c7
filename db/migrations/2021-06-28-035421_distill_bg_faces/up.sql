ALTER TABLE projects_assets ADD COLUMN distill_result_no_bg INTEGER;
ALTER TABLE projects_assets ADD COLUMN distill_rank_no_bg INTEGER;
INSERT INTO ml_versions (type_, project_id, version) SELECT 6, id, 1 FROM projects;
