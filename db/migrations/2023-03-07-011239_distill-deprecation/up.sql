ALTER TABLE scenes DROP COLUMN best_focus_in_scene;
ALTER TABLE scenes DROP COLUMN distill_result;
ALTER TABLE scenes DROP COLUMN distill_rank;
ALTER TABLE scenes RENAME COLUMN distill_result_no_bg TO distill_result;
ALTER TABLE scenes RENAME COLUMN distill_rank_no_bg TO distill_rank;
