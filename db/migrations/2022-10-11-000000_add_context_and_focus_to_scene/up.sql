ALTER TABLE scenes ADD COLUMN focus_score_calculation Integer NOT NULL default 0;
ALTER TABLE scenes ADD COLUMN focus_score Float NULLABLE;
ALTER TABLE scenes ADD COLUMN image_assessment_score Float NULLABLE;
ALTER TABLE scenes ADD COLUMN context_type Integer NOT NULL default 0;
