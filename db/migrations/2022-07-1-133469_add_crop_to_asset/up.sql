ALTER TABLE assets ADD COLUMN crop_left REAL;
ALTER TABLE assets ADD COLUMN crop_top REAL;
ALTER TABLE assets ADD COLUMN crop_right REAL;
ALTER TABLE assets ADD COLUMN crop_bottom REAL;
ALTER TABLE assets ADD COLUMN crop_angle REAL;
