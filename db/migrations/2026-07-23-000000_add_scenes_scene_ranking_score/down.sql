ALTER TABLE scenes DROP COLUMN scene_ranking_score;
