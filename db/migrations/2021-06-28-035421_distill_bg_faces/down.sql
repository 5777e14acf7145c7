DELETE FROM ml_versions WHERE type_ = 6;
ALTER TABLE projects_assets DROP COLUMN distill_rank_no_bg;
ALTER TABLE projects_assets DROP COLUMN distill_result_no_bg;
