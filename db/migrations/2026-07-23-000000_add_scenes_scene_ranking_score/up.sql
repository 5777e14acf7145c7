ALTER TABLE scenes ADD COLUMN scene_ranking_score REAL;
