ALTER TABLE assets DROP COLUMN crop_angle;
ALTER TABLE assets DROP COLUMN crop_bottom;
ALTER TABLE assets DROP COLUMN crop_right;
ALTER TABLE assets DROP COLUMN crop_top;
ALTER TABLE assets DROP COLUMN crop_left;
