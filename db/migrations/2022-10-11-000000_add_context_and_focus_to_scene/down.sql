ALTER TABLE scenes DROP COLUMN context_type;
ALTER TABLE scenes DROP COLUMN image_assessment_score;
ALTER TABLE scenes DROP COLUMN focus_score;
ALTER TABLE scenes DROP COLUMN focus_score_calculation;
